// A seek into the last fragment of a streamed track, on every streamed road
// (DASH segments, HLS MPEG-TS segments, HLS fragmented MP4 segments): the
// host plays the track through the public Player API, seeks while the first
// fragment plays, and what the WAV device hears is the start of ffmpeg's
// decode up to the seek, then ffmpeg's decode from the very sample asked for
// to the source's last one. Noise, so that audio one sample off matches no
// sample of the decode.
#include "engine/DashSwitchSupport.h"
#include "engine/EngineTestSupport.h"
#include "formats/HlsServiceContent.h"
#include "http/HttpTestSupport.h"
#include "support/DispatcherFixture.h"
#include "support/MediaTool.h"
#include "support/PcmSamples.h"
#include "support/TestService.h"

#include <plenkor/Player.h>

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace plenkor {
namespace {

constexpr int kSeekRate = 48000;
constexpr int kSeekSeconds = 6;
constexpr size_t kSeekFrames = size_t{kSeekSeconds} * kSeekRate;
// In the last of the three 2 s fragments, and not at a codec frame's edge:
// 247200 is 241 frames of 1024 and 416 samples.
constexpr int64_t kSeekToMs = 5150;
constexpr size_t kSeekToFrame = size_t{kSeekToMs} * kSeekRate / 1000;
// Issued while the first fragment plays.
constexpr int64_t kSeekAtMs = 1000;
using test::kDashSwitchAacFrame;
using test::kDashSwitchCodecNoise;

struct SeekRoad {
  const char* name;
  bool dash;
  // "mpegts" or "fmp4" for HLS.
  const char* segmentType;
  // The frames of the decode before the source's first sample that the
  // track plays too (the encoder's lead-in where nothing tells of it).
  size_t leadIn;
};

std::ostream& operator<<(std::ostream& out, const SeekRoad& road) { return out << road.name; }

class LastFragmentSeekEndToEndTest : public test::LoopbackEngineFixture,
                                     public ::testing::WithParamInterface<SeekRoad> {
 protected:
  LastFragmentSeekEndToEndTest()
      : LoopbackEngineFixture({ServiceLife::kSuite, "plenkor-last-fragment-seek",
                               /*trustService=*/true, /*wavDevice=*/true}) {}

  // The track's address, and ffmpeg's decode of its segments joined as the
  // engine plays the track whole: for DASH without the encoder's lead-in
  // frame, which the initialisation segment's edit list cuts and ffmpeg's
  // decode of the joined fragments keeps, and up to the source's end, where
  // the manifest's durations end it; for HLS all of it, as nothing in a
  // playlist or its segments tells of either.
  std::string makeTrack(const SeekRoad& road, std::vector<float>& source) {
    const std::string name = std::string("last-fragment-seek-") + road.name;
    const std::string port = std::to_string(mService->httpsPort());
    std::string joined;
    if (road.dash) {
      const std::string answer = mService->fetch(
          "/_dash/make?name=" + name + "&base=" + test::percentEncode(mService->httpsUrl("")) +
          "&bitrates=128k&rate=48000&seconds=" + std::to_string(kSeekSeconds) +
          "&gapless_delay=0&gapless_samples=" + std::to_string(kSeekFrames) + "&signal=noise");
      rapidjson::Document json;
      json.Parse(answer.c_str());
      EXPECT_TRUE(json.IsObject() && json.HasMember("folder")) << answer;
      if (!json.IsObject() || !json.HasMember("folder")) return {};
      source = test::dashSwitchRepresentationDecode(*mMedia, json["folder"].GetString(), name, "0",
                                                    kSeekFrames);
      return "dashurl://127.0.0.1:" + port + "/" + name + ".mpd";
    }
    const test::HlsContent content = test::makeHlsContent(
        *mService, name,
        "&signal=noise&bitrates=128k&rate=48000&seconds=" + std::to_string(kSeekSeconds) +
            "&segment_type=" + road.segmentType);
    if (!content.made || content.variants.size() != 1u) return {};
    const std::string& variant = content.variants[0];
    const bool fragmented = content.init.count(variant) == 1u;
    if (fragmented) joined = test::readFileBytes(content.folder + content.init.at(variant));
    for (const std::string& file : content.media.at(variant))
      joined += test::readFileBytes(content.folder + file);
    const std::string whole = mMedia->path(name + (fragmented ? "-joined.mp4" : "-joined.ts"));
    EXPECT_TRUE(test::writeFileBytes(whole, joined));
    source = test::stereoFloatDecode(whole);
    return "hlsurl://127.0.0.1:" + port + content.master;
  }
};

// Heard: the source from its start up to where the seek cut in, then the
// source from the sample asked for to its end, each sample within codec
// noise of ffmpeg's decode at its place, and nothing between, missing or
// repeated.
TEST_P(LastFragmentSeekEndToEndTest, LandsOnTheSampleAskedForAndPlaysToTheEnd) {
  std::vector<float> source;
  const std::string url = makeTrack(GetParam(), source);
  ASSERT_FALSE(url.empty());
  ASSERT_GE(source.size(), 2 * kSeekFrames);
  initPlayer();
  mPlayer->setProgressInterval(100);

  std::vector<SequenceEntry> entries;
  // The seek needs the entry play() answers: the step begins once it is known.
  test::PositionSteps steps(
      *mPlaybackListener, mPlayer,
      {{kSeekAtMs, [&entries](Player& player) { player.seek(entries.front(), kSeekToMs); }}},
      /*begun=*/false);
  const TrackListResult played = mPlayer->play({url});
  ASSERT_EQ(played.error.code, EngineError::kNoError);
  entries = played.entries;
  ASSERT_FALSE(entries.empty());
  steps.begin();
  // Only a guard against a hung engine.
  ASSERT_TRUE(steps.waitForFinish(std::chrono::steady_clock::now() + test::kPoolTimeout));
  ASSERT_EQ(steps.taken(), 1u) << "the seek was not asked";
  EXPECT_TRUE(mPlaybackListener->failures().empty());
  EXPECT_FALSE(mPlaybackListener->log.starting("seekFinished").empty());
  closeWavDevice();

  // Lined up by the first sound: the WAV device may write silence before
  // the track starts, and the noise itself may begin at 0.
  const std::vector<float> heard = test::withoutLeadingSilentFrames(test::stereoFloatDecode(mWav));
  const std::vector<float> wanted = test::withoutLeadingSilentFrames(source);
  ASSERT_GT(wanted.size(), 2 * (kSeekFrames - kSeekToFrame));
  const size_t silentFrames = (source.size() - wanted.size()) / 2;
  ASSERT_LT(silentFrames, kSeekToFrame);
  const size_t seekTo = kSeekToFrame - silentFrames;
  const size_t wantedFrames = wanted.size() / 2;
  const size_t heardFrames = heard.size() / 2;

  // Where the heard audio leaves the source's own course: the seek's cut.
  size_t cut = 0;
  while (cut < heardFrames && cut < wantedFrames &&
         std::fabs(heard[2 * cut] - wanted[2 * cut]) < kDashSwitchCodecNoise &&
         std::fabs(heard[2 * cut + 1] - wanted[2 * cut + 1]) < kDashSwitchCodecNoise) {
    ++cut;
  }
  // The seek came while the first fragment played, well before the target.
  ASSERT_GT(cut, 0u) << "the start is not the source's";
  ASSERT_LT(cut, seekTo) << "the seek never cut in before its target";
  // To the source's last sample, and nothing past the decode's end.
  const size_t endHeard = seekTo + (heardFrames - cut);
  EXPECT_GE(endHeard, GetParam().leadIn + kSeekFrames - silentFrames)
      << "the source's end is not heard after the cut at " << cut;
  EXPECT_LE(endHeard, wantedFrames)
      << "more is heard after the cut at " << cut << " than the decode holds from frame " << seekTo;
  const std::vector<float> afterCut(heard.begin() + static_cast<std::ptrdiff_t>(2 * cut),
                                    heard.end());
  const std::vector<float> fromTarget(wanted.begin() + static_cast<std::ptrdiff_t>(2 * seekTo),
                                      wanted.end());
  const test::SampleDifference difference = test::largestDifference(afterCut, fromTarget);
  EXPECT_LT(difference.largest, kDashSwitchCodecNoise)
      << "at stereo sample " << difference.at / 2 << " after the seek";
}

INSTANTIATE_TEST_SUITE_P(Roads, LastFragmentSeekEndToEndTest,
                         ::testing::Values(SeekRoad{"dash", true, "", 0},
                                           SeekRoad{"hls-ts", false, "mpegts", kDashSwitchAacFrame},
                                           SeekRoad{"hls-fmp4", false, "fmp4",
                                                    kDashSwitchAacFrame}),
                         [](const ::testing::TestParamInfo<SeekRoad>& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace plenkor
