// Small on-demand MPD texts for the DASH manifest tests: a document of
// periods, adaptation sets and representations in byte-range or URL form.
#pragma once

#include <cstdint>
#include <string>

namespace plenkor {
namespace test {

// Default attributes of onDemandMpd: ten seconds cut into segments of at most four need three of
// them (4 + 4 + 2), which is the default count of both representation builders.
inline const char kTenSecondsInFourSecondSegments[] =
    "mediaPresentationDuration=\"PT10S\" maxSegmentDuration=\"PT4S\"";

// The three strings go into the text unescaped. `attributes` lands inside the MPD start tag, while
// `programInformation` and `periods` land after it in that order, so a caller must pass markup
// that is well formed at its place.
inline std::string onDemandMpd(const std::string& periods,
                               const std::string& attributes = kTenSecondsInFourSecondSegments,
                               const std::string& programInformation = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" xmlns:cenc=\"urn:mpeg:cenc:2013\" "
         "xmlns:tvn-music=\"urn:example:music\" type=\"static\" " +
         attributes + ">\n" + programInformation + periods + "</MPD>\n";
}

inline std::string period(const std::string& adaptationSets) {
  return "<Period>" + adaptationSets + "</Period>\n";
}

inline std::string adaptationSet(const std::string& content) {
  return "<AdaptationSet mimeType=\"audio/mp4\">" + content + "</AdaptationSet>\n";
}

inline std::string property(const std::string& scheme, const std::string& value) {
  return "<SupplementalProperty schemeIdUri=\"" + scheme + "\" value=\"" + value + "\"/>";
}

// `count` contiguous media ranges of 1000 bytes after a 100-byte init range,
// all in the file at `url`.
inline const char kAacAttributes[] = "codecs=\"mp4a.40.2\" audioSamplingRate=\"44100\"";

// `inside` goes ahead of the BaseURL and the segment list, as extra children of the
// representation. The URL is pasted as written, so an `&` in it has to come in already escaped.
inline std::string rangeRepresentation(uint32_t bandwidth,
                                       const std::string& attributes = kAacAttributes,
                                       const std::string& url = "https://cdn.test/a.mp4",
                                       int count = 3, const std::string& inside = "") {
  std::string text = "<Representation bandwidth=\"" + std::to_string(bandwidth) + "\" " +
                     attributes + ">" + inside + "<BaseURL>" + url +
                     "</BaseURL><SegmentList><Initialization range=\"0-99\"/>";
  for (int i = 0; i < count; ++i) {
    // Both ends are inclusive: i = 0 gives 100-1099 and i = 1 gives 1100-2099, so each range
    // starts one byte after the one before it, and the first right after the init range 0-99.
    text += "<SegmentURL mediaRange=\"" + std::to_string(100 + 1000 * i) + "-" +
            std::to_string(1099 + 1000 * i) + "\"/>";
  }
  return text + "</SegmentList></Representation>\n";
}

// One file per segment: "<prefix>init.mp4", "<prefix>1.m4s", ...
inline std::string urlRepresentation(uint32_t bandwidth, const std::string& prefix, int count = 3,
                                     const std::string& listAttributes = "") {
  // `listAttributes` ends up in the SegmentList start tag, for example a timescale and a duration.
  std::string text = "<Representation bandwidth=\"" + std::to_string(bandwidth) +
                     "\" audioSamplingRate=\"48000\" codecs=\"mp4a.40.2\"><SegmentList " +
                     listAttributes + "><Initialization sourceURL=\"" + prefix + "init.mp4\"/>";
  // Numbering starts at 1 to match the file names, so the default count of 3 ends with "3.m4s". A
  // count of 0 leaves a list holding just its initialization.
  for (int i = 1; i <= count; ++i) {
    text += "<SegmentURL media=\"" + prefix + std::to_string(i) + ".m4s\"/>";
  }
  return text + "</SegmentList></Representation>\n";
}

}  // namespace test
}  // namespace plenkor
