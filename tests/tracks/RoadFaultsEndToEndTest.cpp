// Every road a track can arrive by, met by the same bad day: a table of roads
// (progressive HTTPS, DASH templates, DASH byte ranges of one file, HLS of TS
// and of fragmented MP4 segments), each made by ffmpeg from one tone and
// played by the demo host from the loopback service, and a table of faults
// that every road meets. What was rendered is compared with ffmpeg's decode of
// what was served, sample for sample, and the service's record of requests
// shows that no byte was fetched twice. A new fault is one more row.
#include "http/HttpTestSupport.h"
#include "support/MediaTool.h"
#include "support/PcmSamples.h"
#include "support/PlayProgramFixture.h"
#include "support/ServedFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace plenkor {
namespace {

constexpr int kRate = 48000;
constexpr int kSeconds = 12;
constexpr int64_t kCodecFrame = 1024;

// How one road's media is made, served and played.
struct Road {
  const char* name;
  // ffmpeg's muxer arguments and the file it writes into the road's folder.
  std::vector<std::string> muxer;
  std::string written;
  // The file the track's URI names, and the scheme it is played with
  // ("https" for a plain file).
  std::string entry;
  std::string scheme;
  // The media files, by extension: joined in play order (the initialisation
  // section first), as ffmpeg decodes them less `leadIn` frames, they are
  // what the track must sound like.
  std::vector<std::string> media;
  int64_t leadIn;
};

const std::vector<Road>& roads() {
  static const std::vector<Road> kRoads = {
      {"progressive", {"-movflags", "+faststart"}, "track.m4a", "track.m4a", "https", {".m4a"}, 0},
      {"dash-template",
       {"-f", "dash", "-seg_duration", "2"},
       "m.mpd",
       "m.mpd",
       "dashurl",
       {".m4s"},
       kCodecFrame},
      {"dash-byte-ranges",
       {"-f", "dash", "-seg_duration", "2", "-single_file", "1"},
       "m.mpd",
       "m.mpd",
       "dashurl",
       {".mp4"},
       kCodecFrame},
      {"hls-ts",
       {"-f", "hls", "-hls_time", "2", "-hls_playlist_type", "vod", "-master_pl_name",
        "master.m3u8"},
       "index.m3u8",
       "master.m3u8",
       "hlsurl",
       {".ts"},
       0},
      {"hls-fmp4",
       {"-f", "hls", "-hls_time", "2", "-hls_playlist_type", "vod", "-hls_segment_type", "fmp4",
        "-master_pl_name", "master.m3u8"},
       "index.m3u8",
       "master.m3u8",
       "hlsurl",
       {".mp4", ".m4s"},
       0},
  };
  return kRoads;
}

// One "bytes=a-b" value as [a, b]; false for anything else.
bool parseRange(const std::string& value, uint64_t& first, uint64_t& last) {
  const std::string prefix = "bytes=";
  if (value.rfind(prefix, 0) != 0) return false;
  const size_t dash = value.find('-', prefix.size());
  if (dash == std::string::npos || dash + 1 >= value.size()) return false;
  try {
    first = std::stoull(value.substr(prefix.size(), dash - prefix.size()));
    last = std::stoull(value.substr(dash + 1));
  } catch (const std::exception&) {
    return false;
  }
  return first <= last;
}

class RoadFaultsEndToEndTest : public test::PlayProgramFixture {
 protected:
  // The road's media in a folder of its own, every file served at
  // "/<road>/<file>"; the names served.
  std::vector<std::string> makeRoad(const Road& road) {
    const std::string folder = mMedia.path(road.name);
    std::filesystem::create_directories(folder);
    std::vector<std::string> arguments = {
        "-f",   "lavfi",
        "-i",   "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(kSeconds),
        "-ac",  "2",
        "-c:a", "aac",
        "-b:a", "128k"};
    arguments.insert(arguments.end(), road.muxer.begin(), road.muxer.end());
    arguments.push_back(folder + "/" + road.written);
    EXPECT_TRUE(test::runFfmpeg(arguments).succeeded()) << road.name;
    mDecoded = test::withoutLeadingSilentFrames(decodeOfMedia(road, folder));
    mMediaBytes = 0;
    std::vector<std::string> served;
    const test::ServedFiles files(service());
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = std::string(road.name) + "/" + entry.path().filename().string();
      files.add(name, entry.path());
      served.push_back(name);
      mMediaBytes += std::filesystem::file_size(entry.path());
    }
    return served;
  }

  static std::vector<float> decodeOfMedia(const Road& road, const std::string& folder) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string extension = entry.path().extension().string();
      if (std::find(road.media.begin(), road.media.end(), extension) != road.media.end()) {
        files.push_back(entry.path().filename().string());
      }
    }
    // The initialisation section first, then the segments by their numbers.
    std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
      const bool aInit = a.rfind("init", 0) == 0;
      const bool bInit = b.rfind("init", 0) == 0;
      if (aInit != bInit) return aInit;
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    std::string joined;
    for (const std::string& file : files) joined += test::readFileBytes(folder + "/" + file);
    const std::string whole = folder + ".joined" + (road.media.front() == ".ts" ? ".ts" : ".mp4");
    EXPECT_TRUE(test::writeFileBytes(whole, joined));
    std::vector<float> decoded = test::stereoFloatDecode(whole);
    decoded.erase(decoded.begin(),
                  decoded.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(
                                        decoded.size(), static_cast<size_t>(2 * road.leadIn))));
    return decoded;
  }

  std::string trackUri(const Road& road) const {
    const std::string path =
        "127.0.0.1:" + std::to_string(service().httpsPort()) + "/" + road.name + "/" + road.entry;
    return road.scheme + "://" + path;
  }

  // Every byte of every served file was asked for once at most: a file
  // fetched whole once, or ranges of it that never overlap.
  void expectNothingFetchedTwice(const std::vector<std::string>& served) const {
    const test::ServedFiles files(service());
    for (const std::string& name : served) {
      const std::vector<std::string> ranges = files.ranges(name);
      std::vector<std::pair<uint64_t, uint64_t>> spans;
      size_t whole = 0;
      for (const std::string& value : ranges) {
        uint64_t first = 0;
        uint64_t last = 0;
        if (value.empty()) {
          ++whole;
        } else if (parseRange(value, first, last)) {
          spans.emplace_back(first, last);
        } else {
          ADD_FAILURE() << name << " was asked for an unreadable range " << value;
        }
      }
      EXPECT_LE(whole, 1u) << name << " was fetched whole " << whole << " times";
      if (whole == 1) {
        EXPECT_TRUE(spans.empty()) << name << " was fetched whole and in ranges";
      }
      std::sort(spans.begin(), spans.end());
      for (size_t i = 1; i < spans.size(); ++i) {
        EXPECT_GT(spans[i].first, spans[i - 1].second)
            << name << ": bytes " << spans[i].first << "-" << spans[i - 1].second
            << " fetched twice";
      }
    }
  }

  // What was rendered against ffmpeg's decode of what was served, from the
  // first sound on: as long, give or take a codec frame, and sample for sample.
  void expectHeardAsDecoded(const std::string& wav) const {
    const std::vector<float> heard = test::withoutLeadingSilentFrames(test::stereoFloatDecode(wav));
    EXPECT_NEAR(static_cast<double>(heard.size() / 2), static_cast<double>(mDecoded.size() / 2),
                static_cast<double>(2 * kCodecFrame));
    const size_t common = std::min(heard.size(), mDecoded.size());
    ASSERT_GT(common, static_cast<size_t>(kRate));
    const test::SampleDifference difference = test::largestDifference(heard, mDecoded);
    EXPECT_LT(difference.largest, 1e-4) << "at stereo sample " << difference.at / 2;
  }

  static void expectFinished(const test::ProgramResult& run) {
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_NE(run.output.find("finishedPlayback("), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Failed("), std::string::npos) << run.output;
  }

  // The faults every road meets. Each row sets the service up for the
  // road's files, plays the track and judges the run.
  struct Fault {
    const char* name;
    std::function<void(const Road&, const std::vector<std::string>& served)> run;
  };

  void runTable(const std::vector<Fault>& faults) {
    for (const Road& road : roads()) {
      for (const Fault& fault : faults) {
        SCOPED_TRACE(std::string(road.name) + " / " + fault.name);
        const std::vector<std::string> served = makeRoad(road);
        ASSERT_FALSE(served.empty());
        fault.run(road, served);
        setRate(road, 0);
      }
    }
  }

  // The road's files go out at `bytesPerSecond` (0: unthrottled).
  void setRate(const Road& road, uint64_t bytesPerSecond) const {
    const std::string answer = service().fetch(
        "/_throttle?prefix=" + test::percentEncode("/" + std::string(road.name) + "/") +
        "&rate=" + std::to_string(bytesPerSecond));
    EXPECT_NE(answer.find("\"rate\""), std::string::npos) << answer;
  }

  test::MediaFolder mMedia{"plenkor-road-faults-e2e"};
  std::vector<float> mDecoded;
  uint64_t mMediaBytes = 0;
};

// A healthy run: the whole track heard as ffmpeg decodes it, and no fragment
// (no byte of any file) requested twice.
TEST_F(RoadFaultsEndToEndTest, AHealthyRunFetchesEveryByteOnceAndPlaysAsDecoded) {
  runTable({{"healthy", [this](const Road& road, const std::vector<std::string>& served) {
               const std::string wav = mMedia.path(std::string(road.name) + "-healthy.wav");
               const test::ProgramResult run = play(trackUri(road), wav);
               expectFinished(run);
               expectHeardAsDecoded(wav);
               expectNothingFetchedTwice(served);
             }}});
}

// The service sends every file at one and a half times the rate the track
// plays at, from the first byte: the track starts once and never stalls, on
// a device that plays in real time.
TEST_F(RoadFaultsEndToEndTest, AStartAtOneAndAHalfTimesRealTimeNeverStalls) {
  runTable({{"start at 1.5x", [this](const Road& road, const std::vector<std::string>& served) {
               setRate(road, mMediaBytes * 3 / (2 * kSeconds));
               const std::string wav = mMedia.path(std::string(road.name) + "-slow.wav");
               const test::ProgramResult run = play(trackUri(road), wav, "90", "wav:");
               expectFinished(run);
               // The start's own wait is told before it begins; none after.
               const size_t started = run.output.find("startedPlayback(");
               ASSERT_NE(started, std::string::npos) << run.output;
               EXPECT_EQ(run.output.find("playbackStalled(true", started), std::string::npos)
                   << run.output;
               expectHeardAsDecoded(wav);
               expectNothingFetchedTwice(served);
             }}});
}

}  // namespace
}  // namespace plenkor
