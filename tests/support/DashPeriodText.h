// The text of one DASH Period as the tests write manifests of separate
// encodes: one AdaptationSet ("eng") of one Representation whose
// SegmentList names an initialisation segment and its media segments.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace plenkor {
namespace test {

// `files` are the initialisation segment, then the media segments in play
// order, each named relative to the manifest after `folder` and a slash.
inline std::string dashSegmentListPeriod(size_t id, int seconds, const std::string& codecs,
                                         int rate, const std::string& folder,
                                         const std::vector<std::string>& files) {
  std::string period =
      "<Period id=\"" + std::to_string(id) + "\" duration=\"PT" + std::to_string(seconds) +
      "S\"><AdaptationSet mimeType=\"audio/mp4\" lang=\"eng\"><Representation "
      "id=\"0\" bandwidth=\"128000\" codecs=\"" +
      codecs + "\" audioSamplingRate=\"" + std::to_string(rate) + "\"><SegmentList>";
  for (size_t f = 0; f < files.size(); ++f) {
    period += std::string(f == 0 ? "<Initialization sourceURL=\"" : "<SegmentURL media=\"") +
              folder + "/" + files[f] + "\"/>";
  }
  return period + "</SegmentList></Representation></AdaptationSet></Period>\n";
}

}  // namespace test
}  // namespace plenkor
