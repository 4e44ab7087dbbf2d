// The texts of the download stores' keys: what a completed entry's key says
// about its track and quality, and the prefixes the stores are searched by.
#pragma once

#include <cstdint>
#include <string>

namespace plenkor {

class TrackURI;

// Pure text work, shared by the jobs of the download store manager; any
// thread may call it.
class DownloadStoreKeys {
 public:
  DownloadStoreKeys() = delete;

  // The quality named after the last "."; 0 without one. "Unknown" answers
  // High: such an entry records parts stored under High.
  static int32_t qualityFromCompletedKey(const std::string& key);
  // "zeln://" + the text between the first and the last "."; empty when
  // the key has fewer than two.
  static std::string trackUriFromCompletedKey(const std::string& key);
  // The text after "substitute."; empty for a key no longer than that.
  static std::string stripSubstitutePrefix(const std::string& key);
  // "completed.<id>." : the beginning of the track's completed keys alone.
  static std::string makeCompletedTrackPrefix(const TrackURI& uri);
};

}  // namespace plenkor
