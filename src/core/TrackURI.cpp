/*
 * Pairs a parsed address with a sequence number and answers questions about the address.
 * Construction from text draws a fresh number, while the private constructor takes a given one,
 * which is how queue entries and the empty address get theirs. Strings added in bulk have their
 * scheme lowered first, because the scheme predicates compare exactly; the text constructor does
 * no lowering of its own.
 */
#include "core/TrackURI.h"

#include "core/Log.h"
#include "core/TrackSchemes.h"

#include <plenkor/SequenceEntry.h>

#include <atomic>
#include <utility>

namespace plenkor {

namespace {

// Constant-initialised, so it is 0 before any code of the library runs.
std::atomic<int32_t> gSequenceCounter{0};

// fetch_add returns the previous value, so the first number drawn is 1 and the empty address's 0
// is not handed out at the start.
int32_t drawSequenceId() { return gSequenceCounter.fetch_add(1) + 1; }

}  // namespace

TrackURI::TrackURI(const std::string& text) : mUri(text), mSequenceId(drawSequenceId()) {}

TrackURI::TrackURI(URI uri, int32_t sequenceId) : mUri(std::move(uri)), mSequenceId(sequenceId) {}

TrackURI TrackURI::fromSequenceEntry(const SequenceEntry& entry) {
  return TrackURI(URI(entry.uri), entry.sequenceId);
}

TrackURI TrackURI::empty() { return TrackURI(URI(std::string()), 0); }

std::string TrackURI::withLowerCaseScheme(const std::string& text) {
  const size_t end = text.find("://");
  if (end == std::string::npos) return text;
  std::string lowered = text;
  for (size_t i = 0; i < end; ++i) {
    const char c = lowered[i];
    if (c >= 'A' && c <= 'Z') lowered[i] = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

void TrackURI::fromStrings(const std::vector<std::string>& strings, std::vector<TrackURI>& target) {
  // Elements already in target stay, and emplace_back grows the vector further if they use up this
  // room.
  if (target.capacity() < strings.size()) target.reserve(strings.size());
  for (const std::string& text : strings) target.emplace_back(withLowerCaseScheme(text));
}

std::string TrackURI::getDecodedPath() const {
  // The path is taken from the printed and re-parsed address, which is the
  // form every other component sees.
  std::string decoded = percentDecode(URI(mUri.toString()).getPath());
  // The check has to follow decoding, since an encoded NUL is plain "%00" text before it.
  if (decoded.find('\0') != std::string::npos) {
    ENGINE_LOG(warning) << "Refusing decoded path with an embedded NUL byte for track "
                        << mSequenceId;
    return std::string();
  }
  return decoded;
}

bool TrackURI::isValid() const {
  if (mUri.isEmpty()) return false;
  if (!isSupportedTrackScheme(mUri.getScheme())) return false;
  return !mUri.getHost().empty() || !mUri.getPath().empty();
}

bool TrackURI::hasCloudOrHlsScheme() const {
  const std::string& scheme = mUri.getScheme();
  // The zeln test is exact, so zeln_downloaded gives false here.
  return isCloudLibraryScheme(scheme) || isZelnScheme(scheme) || isHlsScheme(scheme);
}

}  // namespace plenkor
