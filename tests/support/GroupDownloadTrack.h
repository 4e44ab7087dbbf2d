// A catalogue track to download for tests that go from the service to
// offline playback: a 48000 Hz FLAC (or AAC) tone in ffmpeg's dash muxer as byte
// ranges of one served file, encrypted under kCencTestKeyHex, whose MPD
// carries a protection header of the TOLMIR content group (the content key
// wrapped under the group's entitlement key). The tag's locator answers the
// MPD for the id and its licence service holds only the group's entitlement
// key, with licences good for thirty days. Also: what the clear source sounds
// like, and the settings that point an engine at the tag or at nothing.
#pragma once

#include "drm/EntitlementSupport.h"
#include "support/CencDashContent.h"
#include "support/FakeLocator.h"
#include "support/MediaTool.h"
#include "support/PcmSamples.h"
#include "support/ProtectedZelnContent.h"
#include "support/StoredDownloadTrack.h"
#include "support/TestService.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace plenkor {
namespace test {

inline constexpr char kGroupDownloadTier[] = "TOLMIR_CONTENT";

struct GroupDownloadTrack {
  // The encrypted media as the service serves it, and the MPD the locator answers.
  StoredDashMedia media;
  std::string mpd;
  // ffmpeg's stereo float decode of the clear source, from its first sound.
  std::vector<float> clearSamples;
  bool made = false;
};

// `mediaQuery` is added to the media file's URL in the MPD ("?rate=N" has
// the service send it at about N bytes per second); `codec` is "flac" or "aac".
inline GroupDownloadTrack makeGroupDownloadTrack(const TestService& service,
                                                 const FakeLocator& locator,
                                                 const MediaFolder& folder, const std::string& name,
                                                 const std::string& contentId, int seconds,
                                                 const std::string& mediaQuery = "",
                                                 const std::string& codec = "flac") {
  GroupDownloadTrack track;
  track.media = makeRangedDash(service, name, seconds, true, codec);
  const StoredDashMedia clear = makeRangedDash(service, name + "-clear", seconds, false, codec);
  if (!track.media.made || !clear.made) return track;
  const std::string clearPath = folder.path(name + "-clear.mp4");
  if (!writeFileBytes(clearPath, clear.streamBytes)) return track;
  std::string raw = ffmpegDecodeRaw(clearPath, "f32le", 2);
  // The AAC encoder's 1024 samples of lead-in are not played.
  constexpr size_t kAacLeadInBytes = 2 * 1024 * sizeof(float);
  if (codec == "aac") {
    raw.erase(0, std::min(raw.size(), kAacLeadInBytes));
    // Up to the end the fragments state: the codec padding after the
    // source is not heard.
    const int64_t frames = ffprobeSampleCount(clearPath);
    if (frames > 0)
      raw.resize(std::min(raw.size(), 2 * static_cast<size_t>(frames) * sizeof(float)));
  }
  track.clearSamples = withoutLeadingSilence(pcmFloats(raw));

  const std::string tier = kGroupDownloadTier;
  track.mpd = entitlementtest::withGroupHeader(
      track.media.mpd, "urn:zarnel:group:" + tier + ":US",
      entitlementtest::headerText(tier, entitlementtest::hexBytes(kCencTestKeyIdHex),
                                  entitlementtest::hexBytes(kCencTestKeyHex)));
  if (!mediaQuery.empty()) {
    const size_t at = track.mpd.find(track.media.streamName + "</BaseURL>");
    if (at == std::string::npos) return track;
    track.mpd.insert(at + track.media.streamName.size(), mediaQuery);
  }
  locator.setManifest(contentId, track.mpd);
  const std::string control = "/_locator/" + locator.tag() + "/";
  service.fetch(control + "entitlement?group=" + tier +
                "&kid=" + cdm::ClearKeyFormats::toHex(entitlementtest::entitlementKeyId(tier)) +
                "&key=" + cdm::ClearKeyFormats::toHex(entitlementtest::entitlementKey(tier)));
  const int64_t thirtyDaysAhead = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count() +
                                  30LL * 24 * 3600 * 1000;
  service.fetch(control + "license_mode?mode=jwk&expiration=" + std::to_string(thirtyDaysAhead));
  track.made = !track.mpd.empty() && !track.clearSamples.empty();
  return track;
}

// Settings with every service endpoint of "MKT-US" on a closed loopback
// port, as an engine finds things with no network; the device certificate
// stays.
inline std::string unreachableServiceSettings(const std::string& certificatePath) {
  const std::string closed = "http://127.0.0.1:1/";
  return R"({"zarnel": {"belvo": {"endpoint": ")" + closed +
         R"("},)"
         R"("network": {"retryPolicy": {"streaming": {"maxTimeMS": 0}}},)"
         R"("endpoints": {"MKT-US": {"vexl": ")" +
         closed + R"(", "brivo": ")" + closed +
         R"("}},)"
         R"("drm": {"deviceCertificatePath": ")" +
         certificatePath + "\"}}}";
}

}  // namespace test
}  // namespace plenkor
