/*
 * Takes completed and substitute keys apart by separator position and builds the search prefix for
 * one track.
 */
#include "storage/DownloadStoreKeys.h"

#include "core/TrackURI.h"
#include "storage/CompletedIdentifier.h"
#include "storage/DownloadStoreManagerInternal.h"
#include "storage/LoadTimeValues.h"
#include "storage/PlayerAudioQualityNames.h"

#include <optional>

namespace plenkor {

using namespace store_manager;

namespace {

constexpr char kStoredTrackScheme[] = "zeln";

}  // namespace

// "completed.abc.High" has its last separator at 13, so the name starts at 14. An unrecognised
// name gives 0, unlike a recognised "Unknown".
int32_t DownloadStoreKeys::qualityFromCompletedKey(const std::string& key) {
  const std::string::size_type last = key.rfind(kKeySeparator);
  if (last == std::string::npos) return 0;
  const std::optional<PlayerAudioQuality> quality =
      playerAudioQualityFromString(key.substr(last + 1));
  if (quality == PlayerAudioQuality::Unknown) return kHighQuality;
  return quality ? static_cast<int32_t>(*quality) : 0;
}

std::string DownloadStoreKeys::trackUriFromCompletedKey(const std::string& key) {
  const std::string::size_type first = key.find(kKeySeparator);
  const std::string::size_type last = key.rfind(kKeySeparator);
  // Equal positions mean a single separator, hence no closed-off id.
  if (first == std::string::npos || last == first) return std::string();
  return std::string(kStoredTrackScheme) + "://" + key.substr(first + 1, last - first - 1);
}

// The prefix is not checked, so pass only substitute keys: "substitute.abc" loses 11 characters
// and gives "abc".
std::string DownloadStoreKeys::stripSubstitutePrefix(const std::string& key) {
  const std::string::size_type skip = std::string(kSubstituteKeyWord).size() + 1;
  return key.size() > skip ? key.substr(skip) : std::string();
}

// The closing separator keeps id "ab" from matching "abc".
std::string DownloadStoreKeys::makeCompletedTrackPrefix(const TrackURI& uri) {
  return CompletedIdentifier::prefixFor(uri) + kKeySeparator;
}

}  // namespace plenkor
