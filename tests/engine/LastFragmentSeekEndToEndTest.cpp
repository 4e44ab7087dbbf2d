// The seek table: a seek on every road (DASH segment lists, templates of a
// fixed duration and byte ranges, HLS MPEG-TS and fragmented MP4 segments,
// local AAC, FLAC, MP3 and Opus files, and files streamed over HTTPS) to
// every kind of position (back near the start, into the track's first
// packet, the middle, far ahead, into a fragment's first or last packet, and
// across the start of audio that starts afresh: DASH Periods of separate
// encodes, an HLS discontinuity to another rate). The host plays the track
// through the public Player API and seeks at a position it reports; what
// the WAV device hears is the start of ffmpeg's decode up to the seek, then
// ffmpeg's decode from the very sample asked for to the source's last one.
// Noise, so that audio one sample off matches no sample of the decode.
//
// A fault that shows only now and then (a stray codec frame before the
// landing) is looked for by running the table many times:
//   build/dev/tests/test_engine --gtest_repeat=20
//     --gtest_filter='*LastFragmentSeekEndToEndTest*' --gtest_break_on_failure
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
#include "support/DashPeriodText.h"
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
#include <filesystem>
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
  // Audio that starts afresh inside the track: "periods" (DASH Periods of
  // separate encodes, AAC then FLAC then AAC) or "discontinuity" (an HLS
  // discontinuity from a 48 kHz encode to a 44.1 kHz one).
  const char* boundary = nullptr;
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
const SeekRoad kProgressiveFlac{"progressive-flac", false, "", 0, "", ".flac",
                                {"-c:a", "flac"},   true};
const SeekRoad kDashPeriods{"dash-periods", true, "", 0, "", nullptr, {}, false, "periods"};
const SeekRoad kHlsDiscontinuity{
    "hls-discontinuity", false, "", kDashSwitchAacFrame, "", nullptr, {}, false, "discontinuity"};

// The parts of a track whose audio starts afresh: each one's start on the
// track's timeline (ms) and in ffmpeg's decode of the whole (frames).
struct SeekPart {
  double startMs;
  size_t frame;
};

struct SeekCase {
  SeekRoad road;
  int64_t targetMs;
  int seconds = kSeekSeconds;
  // At most this much buffered ahead; the default settings' when 0.
  int64_t aheadMs = 0;
  // Where the seek is asked: ahead of its target or behind it.
  int64_t askedAtMs = kSeekAtMs;
};

std::ostream& operator<<(std::ostream& out, const SeekCase& each) {
  return out << each.road.name << " to " << each.targetMs;
}

// For a failure's message: where the heard audio after the landing first
// leaves the decode from the target, and how far from its place in the
// decode the heard audio from there lies, if it lies within 8192 frames.
std::string whereHeardLies(const std::vector<float>& heard, const std::vector<float>& wanted) {
  const size_t frames = std::min(heard.size(), wanted.size()) / 2;
  auto same = [&](size_t heardFrame, size_t wantedFrame) {
    return std::fabs(heard[2 * heardFrame] - wanted[2 * wantedFrame]) < kDashSwitchCodecNoise &&
           std::fabs(heard[2 * heardFrame + 1] - wanted[2 * wantedFrame + 1]) <
               kDashSwitchCodecNoise;
  };
  size_t first = 0;
  while (first < frames && same(first, first)) ++first;
  if (first == frames) return "the same throughout";
  constexpr size_t kRun = 256;
  constexpr int64_t kReach = 8192;
  for (size_t from = first; from < std::min(frames, first + size_t{8192}); from += 64) {
    for (int64_t shift = -kReach; shift <= kReach; ++shift) {
      const int64_t at = static_cast<int64_t>(from) + shift;
      if (at < 0 || static_cast<size_t>(at) + kRun > frames || from + kRun > frames) continue;
      size_t run = 0;
      while (run < kRun && same(from + run, static_cast<size_t>(at) + run)) ++run;
      if (run == kRun) {
        return "heard from frame " + std::to_string(first) + " on leaves the decode; from frame " +
               std::to_string(from) + " it is the decode " + std::to_string(shift) +
               " frames off its place";
      }
    }
  }
  return "heard from frame " + std::to_string(first) + " on is no nearby audio of the decode";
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
    if (road.boundary != nullptr) return makeBoundaryTrack(road, seconds, source);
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

  // A track of separate encodes of noise, each `seconds` divided by their
  // number long, served from one folder: DASH Periods (AAC, FLAC, AAC, all
  // at 48 kHz) or an HLS playlist of MPEG-TS segments (48 kHz, then an
  // #EXT-X-DISCONTINUITY and 44.1 kHz). The source is each part as ffmpeg
  // decodes it alone at the device's rate, joined as the track plays them
  // (the DASH parts without the encoder's lead-in that their edit lists
  // cut, the last one ending with the presentation); mParts tells where
  // each part starts.
  std::string makeBoundaryTrack(const SeekRoad& road, int seconds, std::vector<float>& source) {
    const std::string name = std::string("seek-") + road.name;
    const std::string folder = mMedia->path(name);
    const bool dash = std::string(road.boundary) == "periods";
    struct Part {
      const char* codec;
      int rate;
    };
    const std::vector<Part> parts =
        dash ? std::vector<Part>{{"aac", 48000}, {"flac", 48000}, {"aac", 48000}}
             : std::vector<Part>{{"aac", 48000}, {"aac", 44100}};
    const int partSeconds = seconds / static_cast<int>(parts.size());
    std::string body;
    double startMs = 0;
    mParts.clear();
    source.clear();
    for (size_t p = 0; p < parts.size(); ++p) {
      const Part& part = parts[p];
      const bool aac = part.codec == std::string("aac");
      const std::string sub = "p" + std::to_string(p);
      std::filesystem::create_directories(folder + "/" + sub);
      std::vector<std::string> encode = {
          "-f",
          "lavfi",
          "-i",
          "anoisesrc=color=pink:amplitude=0.25:seed=" + std::to_string(7 + p) + ":sample_rate=" +
              std::to_string(part.rate) + ":duration=" + std::to_string(partSeconds),
          "-ac",
          "2"};
      const std::vector<std::string> codec =
          aac ? kAacEncode : std::vector<std::string>{"-c:a", "flac"};
      encode.insert(encode.end(), codec.begin(), codec.end());
      if (dash) {
        encode.insert(encode.end(),
                      {"-strict", "-2", "-f", "dash", "-use_template", "0", "-use_timeline", "0",
                       "-seg_duration", "2", folder + "/" + sub + "/m.mpd"});
      } else {
        encode.insert(encode.end(),
                      {"-f", "hls", "-hls_time", "2", "-hls_playlist_type", "vod",
                       "-hls_segment_type", "mpegts", folder + "/" + sub + "/index.m3u8"});
      }
      EXPECT_TRUE(test::runFfmpeg(encode).succeeded()) << sub;
      std::vector<std::string> files;
      if (dash) {
        files.push_back("init-stream0.m4s");
        for (int chunk = 1; std::filesystem::exists(folder + "/" + sub + "/" + dashChunk(chunk));
             ++chunk) {
          files.push_back(dashChunk(chunk));
        }
        body += test::dashSegmentListPeriod(p, partSeconds, aac ? "mp4a.40.2" : "flac", part.rate,
                                            sub, files);
      } else {
        if (p > 0) body += "#EXT-X-DISCONTINUITY\n";
        const std::string own = test::readFileBytes(folder + "/" + sub + "/index.m3u8");
        size_t at = 0;
        double partMs = 0;
        while (at < own.size()) {
          const size_t end = std::min(own.find('\n', at), own.size());
          const std::string line = own.substr(at, end - at);
          if (line.rfind("#EXTINF:", 0) == 0) {
            body += line + "\n";
            partMs += 1000 * std::stod(line.substr(8));
          }
          if (!line.empty() && line[0] != '#') {
            body += sub + "/" + line + "\n";
            files.push_back(line);
          }
          at = end + 1;
        }
        // The playlist's durations place the next part.
        mParts.push_back({startMs, source.size() / 2});
        startMs += partMs;
      }
      if (dash) {
        mParts.push_back({startMs, source.size() / 2});
        startMs += 1000.0 * partSeconds;
      }
      std::string joined;
      for (const std::string& file : files)
        joined += test::readFileBytes(folder + "/" + sub + "/" + file);
      const std::string whole = folder + "/" + sub + (dash ? "-joined.mp4" : "-joined.ts");
      EXPECT_TRUE(test::writeFileBytes(whole, joined));
      const bool last = p + 1 == parts.size();
      const std::vector<float> decoded = test::stereoFloatDecodeAt(
          whole, kSeekRate, dash && aac ? int64_t{kDashSwitchAacFrame} : 0,
          dash && last ? int64_t{partSeconds} * part.rate : 0);
      EXPECT_FALSE(decoded.empty()) << sub;
      if (decoded.empty()) return {};
      source.insert(source.end(), decoded.begin(), decoded.end());
    }
    const std::string manifest =
        dash ? "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MPD "
               "xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
               "mediaPresentationDuration=\"PT" +
                   std::to_string(partSeconds * parts.size()) +
                   "S\" maxSegmentDuration=\"PT2S\">\n" + body + "</MPD>\n"
             : "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n" +
                   body + "#EXT-X-ENDLIST\n";
    const std::string index = dash ? "m.mpd" : "index.m3u8";
    EXPECT_TRUE(test::writeFileBytes(folder + "/" + index, manifest));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      test::ServedFiles(*mService).add(
          name + "/" + std::filesystem::relative(entry.path(), folder).string(), entry.path());
    }
    return std::string(dash ? "dashurl" : "hlsurl") +
           "://127.0.0.1:" + std::to_string(mService->httpsPort()) + "/" + name + "/" + index;
  }

  static std::string dashChunk(int number) {
    std::string digits = std::to_string(number);
    return "chunk-stream0-" + std::string(5 - std::min<size_t>(5, digits.size()), '0') + digits +
           ".m4s";
  }

  // The source frame that plays at `ms` on the track's timeline.
  size_t sourceFrameAt(int64_t ms) const {
    if (mParts.empty()) return static_cast<size_t>(ms) * kSeekRate / 1000;
    size_t p = 0;
    while (p + 1 < mParts.size() && mParts[p + 1].startMs <= static_cast<double>(ms)) ++p;
    return mParts[p].frame + static_cast<size_t>(std::llround(
                                 (static_cast<double>(ms) - mParts[p].startMs) * kSeekRate / 1000));
  }

  std::unique_ptr<test::ServedFiles> mFiles;
  std::vector<SeekPart> mParts;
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
  const size_t seekToFrame = sourceFrameAt(seekToMs);
  const bool ahead = seekToMs > GetParam().askedAtMs;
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
      {{GetParam().askedAtMs,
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
  // The seek came well before the target, or well after it.
  ASSERT_GT(cut, 0u) << "the start is not the source's";
  if (ahead) {
    ASSERT_LT(cut, seekTo) << "the seek never cut in before its target";
  } else {
    ASSERT_GT(cut, seekTo) << "the seek cut in before the position it was asked at";
  }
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
      << "at stereo sample " << difference.at / 2 << " after the seek; "
      << whereHeardLies(afterCut, fromTarget);
}

std::string caseName(const ::testing::TestParamInfo<SeekCase>& info) {
  std::string name =
      std::string(info.param.road.name) + "_" + std::to_string(info.param.targetMs) + "ms";
  if (info.param.askedAtMs != kSeekAtMs)
    name += "_from_" + std::to_string(info.param.askedAtMs) + "ms";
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
                      SeekCase{kProgressiveAac, 2150, 3}, SeekCase{kProgressiveMp3, 2150, 3},
                      SeekCase{kProgressiveFlac, 2150, 3}),
    caseName);

// Back near the start, asked a second in: inside the track's first
// fragment (or file), which has been read past. Into the track's first
// packet: 10 ms, which files and DASH start at the encoder's first audible
// sample; the first 1024 samples of HLS are the encoder's lead-in, silent,
// and 30 ms lies in the packet after it.
INSTANTIATE_TEST_SUITE_P(
    FilesBackToTheStart, LastFragmentSeekEndToEndTest,
    ::testing::Values(SeekCase{kLocalAac, 150, 3}, SeekCase{kLocalFlac, 150, 3},
                      SeekCase{kLocalMp3, 150, 3}, SeekCase{kLocalOpus, 150, 3},
                      SeekCase{kProgressiveAac, 150, 3}, SeekCase{kProgressiveMp3, 150, 3},
                      SeekCase{kProgressiveFlac, 150, 3}, SeekCase{kLocalAac, 10, 3},
                      SeekCase{kLocalFlac, 10, 3}, SeekCase{kLocalMp3, 10, 3},
                      SeekCase{kLocalOpus, 10, 3}, SeekCase{kProgressiveAac, 10, 3},
                      SeekCase{kProgressiveMp3, 10, 3}, SeekCase{kProgressiveFlac, 10, 3}),
    caseName);
INSTANTIATE_TEST_SUITE_P(StreamsBackToTheStart, LastFragmentSeekEndToEndTest,
                         ::testing::Values(SeekCase{kDashList, 150, 3}, SeekCase{kHlsTs, 150, 3},
                                           SeekCase{kHlsFmp4, 150, 3}, SeekCase{kDashList, 10, 3},
                                           SeekCase{kHlsTs, 30, 3}, SeekCase{kHlsFmp4, 30, 3}),
                         caseName);

// Far ahead: 9 s past the position asked at, with 2 s buffered at most
// where the track is streamed.
INSTANTIATE_TEST_SUITE_P(FarAhead, LastFragmentSeekEndToEndTest,
                         ::testing::Values(SeekCase{kLocalAac, 10010, 11},
                                           SeekCase{kLocalFlac, 10010, 11},
                                           SeekCase{kLocalMp3, 10010, 11},
                                           SeekCase{kLocalOpus, 10010, 11},
                                           SeekCase{kProgressiveAac, 10010, 11, 2000},
                                           SeekCase{kProgressiveMp3, 10010, 11, 2000},
                                           SeekCase{kProgressiveFlac, 10010, 11, 2000},
                                           SeekCase{kHlsFmp4, 10010, 11, 2000}),
                         caseName);

// Far into a file streamed over HTTPS with 2 s buffered at most, near the
// start of its fourth fragment (of 2, 2.8, 3.92 s and the rest, each ending
// with the codec frame that reaches its length): AAC frames of 1024 samples
// put it at 8746.67 ms, 8750 ms in its first packet and 8730 ms in the last
// of the third; FLAC frames of 4608 samples at 8832 ms, 8840 ms in its first
// packet; MP3 frames of 1152 samples, after the encoder's delay, put 8765 ms
// in its second packet, where the fragment's own first packet is too little
// warm-up for a frame that takes its bits from the frames before it, and
// 8745 ms in the last of the third. The whole file may be buffered by then,
// or the download may still be on its way (the FLAC file is larger).
INSTANTIATE_TEST_SUITE_P(ProgressiveIntoAFirstPacket, LastFragmentSeekEndToEndTest,
                         ::testing::Values(SeekCase{kProgressiveAac, 8750, 11, 2000},
                                           SeekCase{kProgressiveAac, 8730, 11, 2000},
                                           SeekCase{kProgressiveFlac, 8840, 11, 2000},
                                           SeekCase{kProgressiveMp3, 8765, 11, 2000},
                                           SeekCase{kProgressiveMp3, 8745, 11, 2000}),
                         caseName);

// Across the start of audio that starts afresh: from the first DASH Period
// (AAC) into the second (FLAC) and into the third's first packet, and back
// from the third into the first; back from the 44.1 kHz part of an HLS
// playlist after its discontinuity into the 48 kHz part before it. Each
// part is heard as ffmpeg decodes it alone, at the device's rate.
INSTANTIATE_TEST_SUITE_P(AcrossABoundary, LastFragmentSeekEndToEndTest,
                         ::testing::Values(SeekCase{kDashPeriods, 3150, 6},
                                           SeekCase{kDashPeriods, 4010, 6},
                                           SeekCase{kDashPeriods, 1150, 6, 0, 4500},
                                           SeekCase{kHlsDiscontinuity, 1150, 6, 0, 4500}),
                         caseName);

}  // namespace
}  // namespace plenkor
