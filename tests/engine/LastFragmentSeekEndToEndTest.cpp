// A seek ahead in a track, on every road (DASH segment lists, templates of a
// fixed duration and byte ranges, HLS MPEG-TS and fragmented MP4 segments,
// local AAC, FLAC, MP3 and Opus files, and files streamed over HTTPS): the
// host plays the track through the public Player API, seeks while the first
// fragment plays, and what the WAV device hears is the start of ffmpeg's
// decode up to the seek, then ffmpeg's decode from the very sample asked for
// to the source's last one. Noise, so that audio one sample off matches no
// sample of the decode.
//
// ffmpeg cuts segments at codec frames, so they start a little off the
// manifest's even 2 s: the targets near a segment's nominal start fall in the
// codec frame that begins the real segment, where the decoder needs the
// segment before, or between two packets whose times in whole ms round the
// same way as the target's.
#include "engine/DashSwitchSupport.h"
#include "engine/EngineTestSupport.h"
#include "formats/HlsServiceContent.h"
#include "http/HttpTestSupport.h"
#include "support/DispatcherFixture.h"
#include "support/MediaTool.h"
#include "support/PcmSamples.h"
#include "support/ServedFiles.h"
#include "support/TestService.h"

#include <plenkor/Player.h>

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace plenkor {
namespace {

constexpr int kSeekRate = 48000;
constexpr int kSeekSeconds = 6;
// Issued while the first fragment plays.
constexpr int64_t kSeekAtMs = 1000;
using test::kDashSwitchAacFrame;
using test::kDashSwitchCodecNoise;

struct SeekRoad {
  const char* name;
  bool dash;
  // The DASH service's mode ("list", "template" or "ranges"), or "mpegts" or
  // "fmp4" for HLS.
  const char* form;
  // The frames of the decode before the source's first sample that the
  // track plays too (the encoder's lead-in where nothing tells of it).
  size_t leadIn;
  // More of the HLS service's query.
  const char* hlsQuery = "";
  // A file played from disk, or served over HTTPS when progressive: made by
  // ffmpeg with these arguments, into a file of this extension.
  const char* extension = nullptr;
  std::vector<std::string> encode = {};
  bool progressive = false;
};

const SeekRoad kDashList{"dash-list", true, "list", 0};
const SeekRoad kDashTemplate{"dash-template", true, "template", 0};
const SeekRoad kDashRanges{"dash-ranges", true, "ranges", 0};
const SeekRoad kHlsTs{"hls-ts", false, "mpegts", kDashSwitchAacFrame};
const SeekRoad kHlsFmp4{"hls-fmp4", false, "fmp4", kDashSwitchAacFrame};
// Segments whose timestamps start between two whole ms, at 1421.33 ms (1.4 s
// and a codec frame), where the track's timeline starts at 0.
const SeekRoad kHlsTsOffClock{"hls-ts-off-clock", false, "mpegts", kDashSwitchAacFrame,
                              "&muxdelay=0.7106667"};
// Without noise substitution: a decoder fills such bands from its own
// random numbers, which a decode from the start has drawn differently.
const std::vector<std::string> kAacEncode = {"-c:a", "aac", "-aac_pns", "0", "-b:a", "128k"};
const std::vector<std::string> kMp3Encode = {"-c:a", "libmp3lame", "-b:a", "128k"};
const SeekRoad kLocalAac{"local-aac", false, "", 0, "", ".m4a", kAacEncode};
const SeekRoad kLocalFlac{"local-flac", false, "", 0, "", ".flac", {"-c:a", "flac"}};
const SeekRoad kLocalMp3{"local-mp3", false, "", 0, "", ".mp3", kMp3Encode};
const SeekRoad kLocalOpus{
    "local-opus", false, "", 0, "", ".opus", {"-c:a", "libopus", "-b:a", "96k"}};
const SeekRoad kProgressiveAac{"progressive-aac", false, "", 0, "", ".m4a", kAacEncode, true};
const SeekRoad kProgressiveMp3{"progressive-mp3", false, "", 0, "", ".mp3", kMp3Encode, true};

struct SeekCase {
  SeekRoad road;
  int64_t targetMs;
  int seconds = kSeekSeconds;
  // At most this much buffered ahead; the default settings' when 0.
  int64_t aheadMs = 0;
};

std::ostream& operator<<(std::ostream& out, const SeekCase& each) {
  return out << each.road.name << " to " << each.targetMs;
}

class LastFragmentSeekEndToEndTest : public test::LoopbackEngineFixture,
                                     public ::testing::WithParamInterface<SeekCase> {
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
  std::string makeTrack(const SeekRoad& road, int seconds, std::vector<float>& source) {
    const size_t frames = static_cast<size_t>(seconds) * kSeekRate;
    const std::string name = std::string("seek-") + road.name;
    const std::string port = std::to_string(mService->httpsPort());
    std::string url;
    if (road.extension != nullptr) {
      const std::string file = name + road.extension;
      const std::string path = mMedia->make(
          file,
          test::joinArgs({{"-f", "lavfi", "-i",
                           "anoisesrc=color=pink:amplitude=0.25:seed=7:sample_rate=" +
                               std::to_string(kSeekRate) + ":duration=" + std::to_string(seconds),
                           "-ac", "2"},
                          road.encode}));
      EXPECT_FALSE(path.empty()) << "ffmpeg could not make " << file;
      if (path.empty()) return {};
      source = test::stereoFloatDecode(path);
      if (!road.progressive) return test::fileUri(path);
      if (!mFiles) mFiles = std::make_unique<test::ServedFiles>(*mService);
      mFiles->add(file, path);
      return mFiles->httpsUrl(file);
    }
    if (road.dash) {
      const std::string answer = mService->fetch(
          "/_dash/make?name=" + name + "&base=" + test::percentEncode(mService->httpsUrl("")) +
          "&mode=" + road.form + "&bitrates=128k&rate=48000&seconds=" + std::to_string(seconds) +
          (std::string(road.form) == "ranges"
               ? std::string()
               : "&gapless_delay=0&gapless_samples=" + std::to_string(frames)) +
          "&signal=noise");
      rapidjson::Document json;
      json.Parse(answer.c_str());
      EXPECT_TRUE(json.IsObject() && json.HasMember("folder")) << answer;
      if (!json.IsObject() || !json.HasMember("folder")) return {};
      const std::string folder = json["folder"].GetString();
      if (std::string(road.form) == "ranges") {
        // One file: ffmpeg's decode of it, less the lead-in that the
        // initialisation section's edit list cuts and that decode keeps.
        source = test::stereoFloatDecode(folder + "/" + name + "-stream-0.mp4");
        source.erase(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                          source.size(), 2 * kDashSwitchAacFrame)));
      } else {
        source = test::dashSwitchRepresentationDecode(*mMedia, folder, name, "0", frames);
      }
      url = "dashurl://127.0.0.1:" + port + "/" + name + ".mpd";
    } else {
      const test::HlsContent content = test::makeHlsContent(
          *mService, name,
          "&signal=noise&bitrates=128k&rate=48000&seconds=" + std::to_string(seconds) +
              "&segment_type=" + road.form + road.hlsQuery);
      if (!content.made || content.variants.size() != 1u) return {};
      const std::string& variant = content.variants[0];
      const bool fragmented = content.init.count(variant) == 1u;
      std::string joined;
      if (fragmented) joined = test::readFileBytes(content.folder + content.init.at(variant));
      for (const std::string& file : content.media.at(variant))
        joined += test::readFileBytes(content.folder + file);
      const std::string whole = mMedia->path(name + (fragmented ? "-joined.mp4" : "-joined.ts"));
      EXPECT_TRUE(test::writeFileBytes(whole, joined));
      source = test::stereoFloatDecode(whole);
      url = "hlsurl://127.0.0.1:" + port + content.master;
    }
    return url;
  }

  std::unique_ptr<test::ServedFiles> mFiles;
};

// Heard: the source from its start up to where the seek cut in, then the
// source from the sample asked for to its end, each sample within codec
// noise of ffmpeg's decode at its place, and nothing between, missing or
// repeated.
TEST_P(LastFragmentSeekEndToEndTest, LandsOnTheSampleAskedForAndPlaysToTheEnd) {
  const SeekRoad& road = GetParam().road;
  std::vector<float> source;
  const size_t seekFrames = static_cast<size_t>(GetParam().seconds) * kSeekRate;
  const std::string url = makeTrack(road, GetParam().seconds, source);
  ASSERT_FALSE(url.empty());
  ASSERT_GE(source.size(), 2 * seekFrames);
  const int64_t seekToMs = GetParam().targetMs;
  const size_t seekToFrame = static_cast<size_t>(seekToMs) * kSeekRate / 1000;
  if (GetParam().aheadMs > 0) {
    const std::string ahead = std::to_string(GetParam().aheadMs);
    const std::string members = R"("prebuffer": {"default": {"initialTargetDurationMS": )" + ahead +
                                R"(, "maxTargetDurationMS": )" + ahead + "}},";
    initPlayer([&members](PlayerConfig& config) {
      std::ofstream(config.configFilePath, std::ios::binary | std::ios::trunc)
          << test::minimalSettings(members);
    });
  } else {
    initPlayer();
  }
  mPlayer->setProgressInterval(100);

  std::vector<SequenceEntry> entries;
  // The seek needs the entry play() answers: the step begins once it is known.
  test::PositionSteps steps(
      *mPlaybackListener, mPlayer,
      {{kSeekAtMs,
        [&entries, seekToMs](Player& player) { player.seek(entries.front(), seekToMs); }}},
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
  ASSERT_GT(wanted.size(), 2 * (seekFrames - seekToFrame));
  const size_t silentFrames = (source.size() - wanted.size()) / 2;
  ASSERT_LT(silentFrames, seekToFrame);
  const size_t seekTo = seekToFrame - silentFrames;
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
  EXPECT_GE(endHeard, road.leadIn + seekFrames - silentFrames)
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

std::string caseName(const ::testing::TestParamInfo<SeekCase>& info) {
  std::string name =
      std::string(info.param.road.name) + "_" + std::to_string(info.param.targetMs) + "ms";
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// Inside the last of the three 2 s fragments, away from a codec frame's
// edge: 247200 is 241 frames of 1024 and 416 samples.
INSTANTIATE_TEST_SUITE_P(Roads, LastFragmentSeekEndToEndTest,
                         ::testing::Values(SeekCase{kDashList, 5150}, SeekCase{kHlsTs, 5150},
                                           SeekCase{kHlsFmp4, 5150}),
                         caseName);

// ffmpeg lays a template's segments out on the media's timeline, which runs
// the encoder's lead-in (1024 samples) ahead of the presentation: the last
// codec frame of 6 s goes into a fourth segment, from 5994.67 ms, that the
// manifest's 6 s of 2 s segments do not count. 5150 ms is in the third
// segment, from which the track plays on into the fourth.
INSTANTIATE_TEST_SUITE_P(DashTemplate, LastFragmentSeekEndToEndTest,
                         ::testing::Values(SeekCase{kDashTemplate, 5150}), caseName);
// 5996 ms is in the track's last codec frame (from 5994.67 ms in DASH, the
// template's fourth segment), whose duration ffmpeg's fragments do not
// write: the last fragment's time ends where that frame starts.
INSTANTIATE_TEST_SUITE_P(IntoTheLastPacket, LastFragmentSeekEndToEndTest,
                         ::testing::Values(SeekCase{kDashList, 5996}, SeekCase{kDashTemplate, 5996},
                                           SeekCase{kDashRanges, 5996}, SeekCase{kHlsTs, 5996},
                                           SeekCase{kHlsFmp4, 5996}),
                         caseName);

// The second segment starts at 1984 ms, on a whole ms: 1984 ms is its first
// sample and 1985 ms lies in its first packet, which the seek may find
// while that segment is already being read, the first read through.
// Near the third segment's nominal start at 4 s: 4000 ms falls in the codec
// frame that begins the real segment (at 3989.33 ms), 4010 ms too, 32 samples
// before the second packet, whose time in whole ms is 4010 as well. In HLS
// the third segment starts at 4010.67 ms: 4000 ms is in the second's last
// packet. Suites of their own, so that their waits overlap.
INSTANTIATE_TEST_SUITE_P(DashNearNominalStart, LastFragmentSeekEndToEndTest,
                         ::testing::Values(SeekCase{kDashList, 1984}, SeekCase{kDashList, 1985},
                                           SeekCase{kDashList, 4000}, SeekCase{kDashList, 4010},
                                           SeekCase{kDashRanges, 4010}),
                         caseName);
INSTANTIATE_TEST_SUITE_P(HlsNearNominalStart, LastFragmentSeekEndToEndTest,
                         ::testing::Values(SeekCase{kHlsTs, 4000}, SeekCase{kHlsFmp4, 4010}),
                         caseName);

// 1983 ms, 1 ms before the second DASH segment's first sample at 1984 ms,
// lies in the first segment's last packet, though the first segment's times
// end before it when its lead-in is left out. On HLS segments off the whole
// ms, every position lies a third of a ms from where whole ms would put it.
INSTANTIATE_TEST_SUITE_P(JustBeforeASegment, LastFragmentSeekEndToEndTest,
                         ::testing::Values(SeekCase{kDashList, 1983, 3},
                                           SeekCase{kDashRanges, 1983, 3},
                                           SeekCase{kHlsTsOffClock, 1983, 3}),
                         caseName);

// Far ahead, with 2 s buffered at most: at the seek the track is read in its
// first or second 2 s segment, and neither the sixth segment nor the fifth
// before it is at hand. On HLS the target lies in the sixth's first packet
// (10005.33 to 10026.67 ms), which sounds as in a decode from the start only
// after the fifth's last packet. The sixth DASH segment starts at
// 10005.33 ms, after the manifest's 10000 ms: the target lies in the fifth's
// last packet.
INSTANTIATE_TEST_SUITE_P(FarIntoAFirstPacket, LastFragmentSeekEndToEndTest,
                         ::testing::Values(SeekCase{kDashList, 10003, 11, 2000},
                                           SeekCase{kHlsTs, 10010, 11, 2000}),
                         caseName);

// Files, from disk and over HTTPS: the demuxer's own seek lands on a packet
// near the target (a FLAC frame of 4608 samples, an MP3 placed by its bit
// rate); the target lies inside a codec frame.
INSTANTIATE_TEST_SUITE_P(
    Files, LastFragmentSeekEndToEndTest,
    ::testing::Values(SeekCase{kLocalAac, 2150, 3}, SeekCase{kLocalFlac, 2150, 3},
                      SeekCase{kLocalMp3, 2150, 3}, SeekCase{kLocalOpus, 2150, 3},
                      SeekCase{kProgressiveAac, 2150, 3}, SeekCase{kProgressiveMp3, 2150, 3}),
    caseName);

}  // namespace
}  // namespace plenkor
