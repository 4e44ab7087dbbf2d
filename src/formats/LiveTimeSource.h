// The places a live stream's server time may be read from, as the MPD's
// UTCTiming elements name them: the time written in the manifest itself, the
// Date header of a HEAD answer, a time text or an NTP timestamp in a GET
// answer's body, or an NTP server asked over UDP. The synchronizer tries
// them in the order the manifest lists them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace plenkor {

struct LiveTimeSource {
  enum class Kind {
    kDirect,    // value: the server's time as an ISO 8601 text
    kHttpHead,  // value: a URL; the Date header of its HEAD answer
    kHttpIso,   // value: a URL; its GET answer's body is an ISO 8601 time
    kHttpNtp,   // value: a URL; its GET answer's body is a 64-bit NTP timestamp
    kNtp,       // value: an NTP server, "host" or "host:port" ("[v6]:port")
  };
  Kind kind = Kind::kHttpIso;
  std::string value;

  bool operator==(const LiveTimeSource& other) const {
    return kind == other.kind && value == other.value;
  }
};

// The sources one UTCTiming element names. A URL or server scheme may list
// several values separated by white space; a UTCTiming without a scheme is
// one URL whose body is a time text. An unknown scheme names none.
std::vector<LiveTimeSource> liveTimeSourcesOf(const std::string& schemeIdUri,
                                              const std::string& value);

// The sources of every UTCTiming element of the MPD, in document order;
// nothing when the text cannot be read as XML with an MPD root.
std::optional<std::vector<LiveTimeSource>> readLiveTimeSources(const std::string& text);

}  // namespace plenkor
