#include "formats/M3U8Parser.h"

#include "core/AbsoluteUri.h"
#include "core/Log.h"
#include "core/UriResolution.h"
#include "network/LogRedaction.h"

#include <boost/lexical_cast.hpp>

#include <cmath>
#include <type_traits>
#include <limits>

namespace plenkor {
namespace {

constexpr char kM3U8VersionTag[] = "#EXT-X-VERSION:";
constexpr char kM3U8TargetDurationTag[] = "#EXT-X-TARGETDURATION:";
constexpr char kM3U8StreamInfTag[] = "#EXT-X-STREAM-INF:";
constexpr char kM3U8InfTag[] = "#EXTINF:";
constexpr char kM3U8ByteRangeTag[] = "#EXT-X-BYTERANGE:";
constexpr char kM3U8BandwidthAttribute[] = "BANDWIDTH=";
constexpr char kM3U8KeyTag[] = "#EXT-X-KEY:";
constexpr char kM3U8MapTag[] = "#EXT-X-MAP:";
constexpr char kM3U8MethodAttribute[] = "METHOD=";

bool lineStartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

std::string textAfterTag(const std::string& text, const char* prefix) {
  return text.substr(std::char_traits<char>::length(prefix));
}

// The whole text as a number, or false: no blanks, nothing left over.
template <typename T>
bool convertPlaylistNumber(const std::string& text, T& value) {
  // The conversion takes "-1" for the unsigned maximum; a byte position
  // never has a sign.
  if (std::is_unsigned<T>::value && !text.empty() && text[0] == '-') return false;
  try {
    value = boost::lexical_cast<T>(text);
    return true;
  } catch (const boost::bad_lexical_cast&) {
    return false;
  }
}

// A duration that every later sum and conversion can take: "nan" and "inf"
// convert as numbers but name no time.
bool convertPlaylistDuration(const std::string& text, double& seconds) {
  return convertPlaylistNumber(text, seconds) && std::isfinite(seconds);
}

std::string trimPlaylistText(const std::string& text) {
  const char* const blanks = " \t\r\n\f\v";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

}  // namespace

void MediaPlaylist::addEntry(const PlaylistEntry& entry) {
  entries.push_back(entry);
  entries.back().startTime = totalDuration;
  totalDuration += entry.duration;
}

void M3U8Parser::parse(const std::string& body) {
  const size_t lastLineFeed = body.rfind('\n');
  if (lastLineFeed == std::string::npos) {
    mPendingLine = body;
    return;
  }
  mPendingLine = body.substr(lastLineFeed + 1);
  size_t start = 0;
  while (start <= lastLineFeed) {
    const size_t end = body.find('\n', start);
    std::string line = body.substr(start, end - start);
    // A playlist written with CR LF line ends would otherwise give URIs
    // ending in a carriage return.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!parseLine(line)) {
      mFailed = true;
      return;
    }
    start = end + 1;
  }
}

bool M3U8Parser::parseLine(const std::string& line) {
  if (line.empty() || line == "#EXTM3U" || line == "#EXT-X-ENDLIST") return true;
  if (lineStartsWith(line, kM3U8VersionTag)) {
    int32_t version = 0;
    if (!convertPlaylistNumber(textAfterTag(line, kM3U8VersionTag), version)) {
      ENGINE_LOG(error) << "M3U8Parser::parseLine: Bad lexical cast parsing #EXT-X-VERSION";
      return false;
    }
    mPlaylist.version = version;
    return true;
  }
  if (lineStartsWith(line, kM3U8TargetDurationTag)) {
    double targetDuration = 0.0;
    if (!convertPlaylistNumber(textAfterTag(line, kM3U8TargetDurationTag), targetDuration)) {
      ENGINE_LOG(error) << "M3U8Parser::parseLine: Bad lexical cast parsing #EXT-X-TARGETDURATION";
      return false;
    }
    mPlaylist.targetDuration = targetDuration;
    return true;
  }
  if (lineStartsWith(line, kM3U8StreamInfTag)) return parseStreamINFTag(textAfterTag(line, kM3U8StreamInfTag));
  if (lineStartsWith(line, kM3U8InfTag)) return parseINFTag(textAfterTag(line, kM3U8InfTag));
  if (lineStartsWith(line, kM3U8ByteRangeTag)) return parseByteRangeTag(textAfterTag(line, kM3U8ByteRangeTag));
  if (lineStartsWith(line, kM3U8KeyTag)) return parseKeyTag(textAfterTag(line, kM3U8KeyTag));
  // Segments in fragmented MP4 need an initialisation section, which the
  // engine does not fetch: they would all fail to build.
  if (lineStartsWith(line, kM3U8MapTag)) {
    ENGINE_LOG(error) << "M3U8Parser::parseLine: #EXT-X-MAP (fragmented MP4 segments) is not supported";
    return false;
  }
  if (line[0] == '#') return true;

  if (!mAwaitingUri) {
    ENGINE_LOG(error) << "M3U8Parser::parseLine: no EXT-X-STREAM-INF or EXTINF tag related to uri: "
                      << line;
    return false;
  }
  const URI uri(resolveUriReference(mBaseUrl, line));
  if (!isAbsoluteUri(uri)) {
    ENGINE_LOG(error) << "M3U8Parser::parseLine: the uri is not absolute: " << Http::loggableUrl(line);
    return false;
  }
  mCurrentEntry.uri = uri;
  mPlaylist.addEntry(mCurrentEntry);
  mAwaitingUri = false;
  return true;
}

bool M3U8Parser::parseINFTag(const std::string& value) {
  if (mAwaitingUri) {
    ENGINE_LOG(error) << "M3U8Parser::parseINFTag: uri required";
    return false;
  }
  const size_t comma = value.find(',');
  double duration = 0.0;
  if (!convertPlaylistDuration(value.substr(0, comma), duration)) return false;
  if (duration < 0.0) {
    ENGINE_LOG(error) << "M3U8Parser::parseINFTag: negative duration in #EXTINF:" << value;
    return false;
  }
  mCurrentEntry.duration = duration;
  mCurrentEntry.title = trimPlaylistText(comma == std::string::npos ? value : value.substr(comma + 1));
  mAwaitingUri = true;
  return true;
}

bool M3U8Parser::parseKeyTag(const std::string& value) {
  // Attributes are separated by commas; quotes are not looked at.
  std::string method;
  for (size_t start = 0; start != std::string::npos;) {
    const size_t comma = value.find(',', start);
    const std::string piece = trimPlaylistText(value.substr(start, comma - start));
    if (lineStartsWith(piece, kM3U8MethodAttribute)) method = textAfterTag(piece, kM3U8MethodAttribute);
    start = comma == std::string::npos ? comma : comma + 1;
  }
  if (method == "NONE") return true;
  // Encrypted segments would reach the decoder as they are.
  ENGINE_LOG(error) << "M3U8Parser::parseKeyTag: #EXT-X-KEY with METHOD=" << method << " is not supported";
  return false;
}

bool M3U8Parser::parseByteRangeTag(const std::string& value) {
  const size_t at = value.find('@');
  uint32_t length = 0;
  if (!convertPlaylistNumber(value.substr(0, at), length)) return false;
  uint64_t offset = 0;
  if (at == std::string::npos) {
    if (mCurrentEntry.byteRangeLength == 0) {
      ENGINE_LOG(error) << "M3U8Parser::parseByteRangeTag: no previous segment exists";
      return false;
    }
    offset = uint64_t{mCurrentEntry.byteRangeOffset} + mCurrentEntry.byteRangeLength;
  } else {
    uint32_t given = 0;
    if (!convertPlaylistNumber(value.substr(at + 1), given)) return false;
    offset = given;
  }
  // Positions are 32-bit: a range reaching past them would wrap and name
  // other bytes of the resource.
  if (offset + length > std::numeric_limits<uint32_t>::max()) {
    ENGINE_LOG(error) << "M3U8Parser::parseByteRangeTag: byte range " << length << "@" << offset
                      << " reaches past 32-bit positions";
    return false;
  }
  mCurrentEntry.byteRangeLength = length;
  mCurrentEntry.byteRangeOffset = static_cast<uint32_t>(offset);
  return true;
}

bool M3U8Parser::parseStreamINFTag(const std::string& value) {
  if (mAwaitingUri) {
    ENGINE_LOG(error) << "M3U8Parser::parseStreamINFTag: URI is required";
    return false;
  }
  if (value.find(kM3U8BandwidthAttribute) == std::string::npos) {
    ENGINE_LOG(error)
        << "M3U8Parser::parseStreamINFTag: BANDWIDTH is a required attribute for #EXT-X-STREAM-INF";
    return false;
  }
  // Quotes are not looked at: a comma inside a quoted value splits it too.
  std::optional<std::string> bandwidthText;
  size_t start = 0;
  while (!bandwidthText) {
    const size_t comma = value.find(',', start);
    const std::string piece = value.substr(start, comma - start);
    if (lineStartsWith(piece, kM3U8BandwidthAttribute)) bandwidthText = textAfterTag(piece, kM3U8BandwidthAttribute);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (!bandwidthText) {
    ENGINE_LOG(error) << "M3U8Parser::parseStreamINFTag: malformed m3u8";
    return false;
  }
  int32_t bandwidth = 0;
  if (!convertPlaylistNumber(*bandwidthText, bandwidth)) return false;
  // A negative rate would reach the bitrate selection as a huge unsigned one.
  if (bandwidth <= 0) {
    ENGINE_LOG(error) << "M3U8Parser::parseStreamINFTag: malformed m3u8";
    return false;
  }
  mPlaylist.type = MediaPlaylist::kMasterPlaylist;
  mCurrentEntry.bandwidth = bandwidth;
  mAwaitingUri = true;
  return true;
}

}  // namespace plenkor
