// Media and a manifest for the streaming controller tests: the same 440 Hz
// tone encoded by the ffmpeg program at four AAC bitrates, cut into 2 s
// fragments, and a manifest whose quality index q addresses the q-th
// bitrate. makeFragment builds the Fragment a locator stands for, as a
// loader would after demuxing the response.
#pragma once

#include "decode/Fragment.h"
#include "formats/TrackManifest.h"

#include <cstdint>
#include <memory>
#include <vector>

extern "C" {
struct AVCodecContext;
struct AVPacket;
}

namespace plenkor {
namespace test {

inline constexpr int64_t kControllerFragmentMs = 2000;

// Variants of the given bitrates (kbps), `fragmentCount` locators of 2 s per
// variant; the locator's quality code is its variant index + 1.
class LadderManifest : public TrackManifest {
 public:
  LadderManifest(const std::vector<uint32_t>& kbps, int32_t fragmentCount);

  // Throws std::out_of_range outside the lists, as the DASH manifest does.
  FragmentLocator getFragment(int32_t fragmentIndex, int32_t qualityIndex) const override;
  std::shared_ptr<TrackManifestFetcher> createFetcher(const URI&, ManifestCallback,
                                                      FailureCallback) override {
    return nullptr;
  }

 private:
  std::vector<std::vector<FragmentLocator>> mLadder;
};

struct LadderMedia {
  struct Packet {
    int64_t timestampMs;
    std::shared_ptr<AVPacket> packet;
  };
  struct Rendition {
    std::shared_ptr<AVCodecContext> codec;
    std::vector<std::vector<Packet>> fragments;  // by fragment index
  };
  std::vector<uint32_t> kbps;
  std::vector<Rendition> renditions;  // by quality index

  int32_t fragmentCount() const;
  // The fragment of the locator's index at its representation index.
  Fragment::Ptr makeFragment(const FragmentLocator& locator) const;
};

// Made once per test program (40 s at 48, 96, 160 and 256 kbps); empty
// renditions (and a test failure) when ffmpeg failed.
const LadderMedia& ladderMedia();

}  // namespace test
}  // namespace plenkor
