// The demo host plays a master playlist of three variants made by ffmpeg from
// one noise source, so that each variant decodes to samples of its own: the
// network chooses the variant at each segment. Unlimited, the track climbs to
// the highest variant within its first segments; under a rate limit set once
// the highest is playing, it comes down without a stall. Either way every
// rendered sample is one variant's own, as ffmpeg decodes that variant, and
// the output is as long as the source.
#include "formats/HlsServiceContent.h"
#include "http/HttpTestSupport.h"
#include "support/HealthyRunOutput.h"
#include "support/MediaTool.h"
#include "support/PcmSamples.h"
#include "support/PlayProgramFixture.h"
#include "support/ServedFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace plenkor {
namespace {

constexpr int kVariantRate = 48000;
constexpr int kVariantSegmentSeconds = 2;
constexpr size_t kVariantFrame = 1024;
// The same decoder on the same packets: only float rounding differs. The
// variants of the noise differ by far more.
constexpr float kVariantNoise = 1e-4f;

// Which variant a run of rendered stereo frames is, from which frame.
struct VariantRun {
  int variant;
  size_t from;
};

class HLSVariantSwitchEndToEndTest : public test::PlayProgramFixture {
 protected:
  std::string hlsUrl(const std::string& path) const {
    return "hlsurl://127.0.0.1:" + std::to_string(service().httpsPort()) + path;
  }

  // The segment format of the variants: "mpegts" or "fmp4".
  explicit HLSVariantSwitchEndToEndTest(std::string segmentType = "mpegts")
      : mSegmentType(std::move(segmentType)) {}

  // Three AAC variants of `seconds` of noise at the device's rate, and each
  // one as ffmpeg decodes its segments joined in playlist order (after its
  // initialisation section, for fragmented MP4).
  void makeContent(const std::string& name, int seconds) {
    mContent = test::makeHlsContent(
        service(), name,
        "&signal=noise&bitrates=64k,128k,256k&rate=" + std::to_string(kVariantRate) +
            "&seconds=" + std::to_string(seconds) + "&segment_type=" + mSegmentType);
    ASSERT_TRUE(mContent.made);
    ASSERT_EQ(mContent.variants.size(), 3u);
    const bool fragmented = mSegmentType == "fmp4";
    for (const std::string& variant : mContent.variants) {
      std::string joined;
      if (fragmented) {
        ASSERT_EQ(mContent.init.count(variant), 1u) << variant;
        joined = test::readFileBytes(mContent.folder + mContent.init.at(variant));
      }
      for (const std::string& file : mContent.media.at(variant))
        joined += test::readFileBytes(mContent.folder + file);
      const std::string whole = mMedia.path(name + "-joined" + (fragmented ? ".mp4" : ".ts"));
      ASSERT_TRUE(test::writeFileBytes(whole, joined));
      const std::string raw = mMedia.path(name + "-joined.f32");
      ASSERT_TRUE(test::runFfmpeg({"-i", whole, "-ac", "2", "-f", "f32le", raw}).succeeded());
      mDecodes.push_back(
          test::withoutLeadingSilentFrames(test::pcmFloats(test::readFileBytes(raw))));
      ASSERT_FALSE(mDecodes.back().empty()) << variant;
    }
    // One segment count for all: each variant's files are its segments.
    for (const std::string& variant : mContent.variants) {
      ASSERT_EQ(mContent.media.at(variant).size(), mContent.media.at(mContent.variants[0]).size());
    }
  }

  std::string settingsFile(const std::string& name, const std::string& members) {
    const std::string path = mMedia.path(name + ".settings.json");
    std::ofstream(path) << test::withoutConfigurationQuery(
        R"({"zarnel": {"belvo": {"endpoint": "http://127.0.0.1:1/"}, )" + members + "}}");
    return path;
  }

  // The variants whose segment `number` the engine has asked for.
  std::vector<int> askedFor(size_t number) const {
    std::vector<int> asked;
    const test::ServedFiles files(service());
    for (size_t v = 0; v < mContent.variants.size(); ++v) {
      const std::vector<std::string>& segments = mContent.media.at(mContent.variants[v]);
      if (number < segments.size() && !files.requests(segments[number].substr(1)).empty()) {
        asked.push_back(static_cast<int>(v));
      }
    }
    return asked;
  }

  // From the server's log: no segment file was asked for twice. A switch
  // loads the segment before it at the new variant to warm the decoder,
  // which is another file; the same file again is a fetch for nothing.
  void expectNoSegmentAskedTwice() const {
    const test::ServedFiles files(service());
    for (const std::string& variant : mContent.variants) {
      for (const std::string& segment : mContent.media.at(variant)) {
        EXPECT_LE(files.requests(segment.substr(1)).size(), 1u) << segment;
      }
    }
  }

  // The largest difference between heard and a decode over the stereo
  // frames [from, to); infinite where the decode is shorter.
  float difference(const std::vector<float>& heard, int variant, size_t from, size_t to) const {
    const std::vector<float>& decode = mDecodes[static_cast<size_t>(variant)];
    if (2 * to > decode.size() || 2 * to > heard.size()) return INFINITY;
    float largest = 0.0f;
    for (size_t i = 2 * from; i < 2 * to; ++i)
      largest = std::max(largest, std::abs(heard[i] - decode[i]));
    return largest;
  }

  // The heard output, 1024 frames at a time, as runs of one variant; a
  // block that no variant fits whole may change variant once inside it.
  // Fails where any frame is no variant's own.
  std::vector<VariantRun> runsOf(const std::vector<float>& heard) {
    std::vector<VariantRun> runs;
    const auto add = [&runs](int variant, size_t from) {
      if (runs.empty() || runs.back().variant != variant) runs.push_back({variant, from});
    };
    const size_t frames = heard.size() / 2;
    const int count = static_cast<int>(mDecodes.size());
    for (size_t from = 0; from < frames; from += kVariantFrame) {
      const size_t to = std::min(frames, from + kVariantFrame);
      // The variant playing so far first: a run goes on where both fit.
      int whole = -1;
      if (!runs.empty() && difference(heard, runs.back().variant, from, to) < kVariantNoise)
        whole = runs.back().variant;
      for (int v = 0; v < count && whole < 0; ++v) {
        if (difference(heard, v, from, to) < kVariantNoise) whole = v;
      }
      if (whole >= 0) {
        add(whole, from);
        continue;
      }
      // Where each variant stops fitting from the block's start, and from
      // where on it fits to the block's end.
      bool split = false;
      for (int a = 0; a < count && !split; ++a) {
        size_t fitsUntil = from;
        while (fitsUntil < to && difference(heard, a, fitsUntil, fitsUntil + 1) < kVariantNoise)
          ++fitsUntil;
        for (int b = 0; b < count && !split; ++b) {
          if (b == a) continue;
          size_t fitsFrom = to;
          while (fitsFrom > from && difference(heard, b, fitsFrom - 1, fitsFrom) < kVariantNoise)
            --fitsFrom;
          if (fitsFrom <= fitsUntil && fitsUntil > from && fitsFrom < to) {
            add(a, from);
            add(b, fitsFrom);
            split = true;
          }
        }
      }
      if (!split) {
        ADD_FAILURE() << "frames " << from << " to " << to << " are no variant's own";
        return runs;
      }
    }
    return runs;
  }

  static std::string runsText(const std::vector<VariantRun>& runs) {
    std::string text;
    for (const VariantRun& run : runs)
      text += " v" + std::to_string(run.variant) + "@" + std::to_string(run.from);
    return text;
  }

  // What every run must show: the track finished without a failure and is
  // as long as each variant's decode; in real time (`realTime`), without a
  // stall once it started (a device faster than real time waits for every
  // segment).
  std::vector<float> heardOf(const test::ProgramResult& run, const std::string& wav,
                             bool realTime) {
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_NE(run.output.find("finishedPlayback("), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Failed("), std::string::npos) << run.output;
    // The wait for the first audio is reported as a stall too; none after it.
    const size_t started = run.output.find("startedPlayback(");
    EXPECT_NE(started, std::string::npos) << run.output;
    if (realTime && started != std::string::npos) {
      EXPECT_EQ(run.output.find("playbackStalled(true", started), std::string::npos) << run.output;
    }
    std::vector<float> heard = test::withoutLeadingSilentFrames(test::stereoFloatDecode(wav));
    for (const std::vector<float>& decode : mDecodes) {
      EXPECT_NEAR(static_cast<double>(heard.size() / 2), static_cast<double>(decode.size() / 2),
                  static_cast<double>(kVariantFrame));
    }
    return heard;
  }

  // Unlimited: the first segment comes at the lowest variant, as nothing is
  // known of the network yet; the transfers it has seen take the track to the
  // highest within five segments, counted by the segments asked for and by
  // where the highest is heard, and it stays there.
  void expectClimbsToTheHighestWithinFiveSegments() {
    const std::string name = "hls-variants-up-" + mSegmentType;
    makeContent(name, 14);
    if (HasFatalFailure()) return;
    const std::string wav = mMedia.path(name + ".wav");
    const test::ProgramResult run = play(hlsUrl(mContent.master), wav, "60");
    const std::vector<float> heard = heardOf(run, wav, false);
    if (HasFailure()) return;
    expectNoSegmentAskedTwice();

    size_t firstHighest = mContent.media.at(mContent.variants[2]).size();
    for (size_t number = 0; number < firstHighest; ++number) {
      const std::vector<int> asked = askedFor(number);
      if (std::find(asked.begin(), asked.end(), 2) != asked.end()) firstHighest = number;
    }
    EXPECT_LT(firstHighest, 5u) << "the highest variant was first asked for at segment "
                                << firstHighest;

    const std::vector<VariantRun> runs = runsOf(heard);
    SCOPED_TRACE("heard:" + runsText(runs));
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.back().variant, 2);
    const auto highest = std::find_if(runs.begin(), runs.end(),
                                      [](const VariantRun& each) { return each.variant == 2; });
    ASSERT_NE(highest, runs.end());
    EXPECT_LT(highest->from, static_cast<size_t>(5 * kVariantSegmentSeconds * kVariantRate));
    // Once up, it stays up.
    EXPECT_EQ(highest + 1, runs.end());
  }

  // In real time with a few seconds buffered: once the highest variant has
  // been asked for a few segments in, the segments are held to a rate below
  // its bitrate, and the track comes down to a lower variant with no stall
  // and nothing lost or repeated.
  //
  // The highest is asked for only with the cushion (8 s) in hand, and one
  // segment of it takes about 3.4 s under the limit: the margin is several
  // seconds, more than a loaded machine delays the engine, and the server
  // keeps its rate by a schedule rather than by how soon it wakes.
  void expectComesDownUnderARateLimitWithoutAStall() {
    const std::string name = "hls-variants-down-" + mSegmentType;
    constexpr int kSeconds = 20;
    makeContent(name, kSeconds);
    if (HasFatalFailure()) return;
    const std::string settings = settingsFile(
        name,
        R"("prebuffer": {"default": {"initialTargetDurationMS": 10000, "maxTargetDurationMS": 10000}}, )"
        R"("autoBitrate": {"reservoirMS": 3000, "cushionMS": 8000})");
    const std::string wav = mMedia.path(name + ".wav");
    const std::string throttle = "/_throttle?prefix=" + test::percentEncode("/" + name + "-v");
    auto running = std::async(std::launch::async, [&] {
      return playWithSettings(hlsUrl(mContent.master), wav, settings, "90", "wav:");
    });
    const size_t segments = mContent.media.at(mContent.variants[0]).size();
    // The watchdog of the waits; the program's own ends a hung engine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    const auto waitForAsked = [&](size_t fromSegment, bool highest) {
      while (std::chrono::steady_clock::now() < deadline &&
             running.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        for (size_t number = fromSegment; number < segments; ++number) {
          for (const int variant : askedFor(number)) {
            if ((variant == 2) == highest) return number;
          }
        }
      }
      return segments;
    };
    // 20 kB/s, 160 kbit/s: the highest variant arrives slower than it plays,
    // the lowest faster.
    const size_t throttledFrom = waitForAsked(3, true);
    service().fetch(throttle + "&rate=20000");
    const size_t lowerFrom =
        throttledFrom < segments ? waitForAsked(throttledFrom + 1, false) : segments;
    const test::ProgramResult run = running.get();
    service().fetch(throttle + "&rate=0");
    ASSERT_LT(throttledFrom, segments)
        << "the highest variant was never asked for a few segments in";
    EXPECT_LT(lowerFrom, segments) << "no lower variant was asked for under the limit";
    const std::vector<float> heard = heardOf(run, wav, true);
    if (HasFailure()) return;
    expectNoSegmentAskedTwice();
    const std::vector<VariantRun> runs = runsOf(heard);
    SCOPED_TRACE("heard:" + runsText(runs));
    const auto highest = std::find_if(runs.begin(), runs.end(),
                                      [](const VariantRun& each) { return each.variant == 2; });
    ASSERT_NE(highest, runs.end());
    EXPECT_NE(
        std::find_if(highest, runs.end(), [](const VariantRun& each) { return each.variant < 2; }),
        runs.end())
        << "never heard below the highest after it";
  }

  const std::string mSegmentType;
  test::MediaFolder mMedia{"plenkor-hls-variants-e2e"};
  test::HlsContent mContent;
  std::vector<std::vector<float>> mDecodes;
};

// The same with fragmented MP4 segments, each variant's after its own
// initialisation section: a switch joins two variants' fragments as exactly.
// The limited run climbs to the highest before it comes down, so it crosses
// a join each way; how fast the climb goes is the selector's, whatever the
// segments hold, and the plain run above shows it.
class HLSFmp4VariantSwitchEndToEndTest : public HLSVariantSwitchEndToEndTest {
 protected:
  HLSFmp4VariantSwitchEndToEndTest() : HLSVariantSwitchEndToEndTest("fmp4") {}
};

TEST_F(HLSVariantSwitchEndToEndTest, UnlimitedReachesTheHighestVariantWithinFiveSegments) {
  expectClimbsToTheHighestWithinFiveSegments();
}

TEST_F(HLSVariantSwitchEndToEndTest, ARateLimitBringsItDownWithoutAStall) {
  expectComesDownUnderARateLimitWithoutAStall();
}

TEST_F(HLSFmp4VariantSwitchEndToEndTest, ARateLimitBringsItDownWithoutAStall) {
  expectComesDownUnderARateLimitWithoutAStall();
}

}  // namespace
}  // namespace plenkor
