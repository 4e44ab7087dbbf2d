// Every road a track can arrive by, met by the same bad day: a table of roads
// (progressive HTTPS, DASH segment lists, DASH templates, DASH byte ranges of
// one file, HLS of TS and of fragmented MP4 segments), each made by ffmpeg
// from one tone and played by the demo host from the loopback service, and a
// table of faults that every road meets. What was rendered is compared with
// ffmpeg's decode of what was served, sample for sample. Each road is a suite
// of its own, so the roads' waits overlap when the suites run side by side.
// A new fault is one more row; bounds are counted in requests, never measured
// on the wall clock.
#include "http/HttpTestSupport.h"
#include "support/FakeLocator.h"
#include "support/HealthyRunOutput.h"
#include "support/LiveOriginDecode.h"
#include "support/MediaFaults.h"
#include "support/MediaTool.h"
#include "support/PcmSamples.h"
#include "support/PlayProgramFixture.h"
#include "support/ServedFiles.h"

#include <plenkor/EngineError.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace plenkor {
namespace {

constexpr int kRate = 48000;
constexpr int kSeconds = 12;
// The start at the service's pace plays in real time, so its track is short:
// four segments. A reader that one arriving fragment does not release runs
// dry at the end of the first, and two more follow the one it left waiting.
// Its bitrate takes the plain file past the size under which a file is
// opened only once all of it has arrived, so that it starts as every longer
// file does.
constexpr int kStartSeconds = 8;
constexpr const char* kStartBitrate = "192k";
constexpr int64_t kCodecFrame = 1024;
// Segments last about this long on the segmented roads.
constexpr int kSegmentSeconds = 2;
// The segment (counted from 0) or fragment a fault meets.
constexpr size_t kFaulty = 2;
// The same decoder on the same packets: only float rounding differs.
constexpr double kCodecNoise = 1e-4;

// How a road keeps its media.
enum class Layout {
  kWholeFile,    // one MP4 file, its sample table first
  kFragments,    // one fragmented MP4 file, fragments fetched by byte range
  kMp4Segments,  // an initialisation segment and fragmented MP4 segments
  kTsSegments,   // MPEG-TS segments
};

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
  Layout layout;
  // Whether the rows at the initialisation section run here: false where it
  // is fetched as a sibling road's is, by the same request of the same
  // builder, and the rows would only repeat that road's.
  bool initRows = true;
};

const Road kRoads[] = {
    {"progressive",
     {"-movflags", "+faststart"},
     "track.m4a",
     "track.m4a",
     "https",
     {".m4a"},
     0,
     Layout::kWholeFile,
     true},
    {"dash-list",
     {"-f", "dash", "-seg_duration", "2", "-use_template", "0", "-use_timeline", "0"},
     "m.mpd",
     "m.mpd",
     "dashurl",
     {".m4s"},
     kCodecFrame,
     Layout::kMp4Segments,
     true},
    {"dash-template",
     {"-f", "dash", "-seg_duration", "2"},
     "m.mpd",
     "m.mpd",
     "dashurl",
     {".m4s"},
     kCodecFrame,
     Layout::kMp4Segments,
     false},
    {"dash-byte-ranges",
     {"-f", "dash", "-seg_duration", "2", "-single_file", "1"},
     "m.mpd",
     "m.mpd",
     "dashurl",
     {".mp4"},
     kCodecFrame,
     Layout::kFragments,
     true},
    {"hls-ts",
     {"-f", "hls", "-hls_time", "2", "-hls_playlist_type", "vod", "-master_pl_name", "master.m3u8"},
     "index.m3u8",
     "master.m3u8",
     "hlsurl",
     {".ts"},
     0,
     Layout::kTsSegments,
     true},
    {"hls-fmp4",
     {"-f", "hls", "-hls_time", "2", "-hls_playlist_type", "vod", "-hls_segment_type", "fmp4",
      "-master_pl_name", "master.m3u8"},
     "index.m3u8",
     "master.m3u8",
     "hlsurl",
     {".mp4", ".m4s"},
     0,
     Layout::kMp4Segments,
     true},
};

// One "bytes=a-b" or "bytes=a-" value as [a, b] (b: `size` - 1 when open);
// false for anything else.
bool parseRange(const std::string& value, uint64_t size, uint64_t& first, uint64_t& last) {
  const std::string prefix = "bytes=";
  if (value.rfind(prefix, 0) != 0) return false;
  const size_t dash = value.find('-', prefix.size());
  if (dash == std::string::npos) return false;
  try {
    first = std::stoull(value.substr(prefix.size(), dash - prefix.size()));
    last = dash + 1 < value.size() ? std::stoull(value.substr(dash + 1)) : size - 1;
  } catch (const std::exception&) {
    return false;
  }
  return first <= last;
}

using test::randomise;
using test::randomiseTsPayload;
using test::topLevelBoxes;

// What a fault does.
enum class Fault {
  kGarbage,         // the segment's bytes are random
  kUndecodable,     // the container is right, the audio random
  kTwoUndecodable,  // that, in two segments in a row
  kCutEveryTime,    // the body breaks off on every request
  kLyingLength,     // the body is whole, its Content-Length longer
  kServerError,     // 500 for ever
  kForbidden,       // 403 for ever
  kSlowBody,        // the body comes at 1 byte a second
  kSlowHeaders,     // the status line and headers come at 1 byte a second
  kClosedAtFirst,   // every file's first answer ends after its headers
};

// An answer that comes, but at a trickle.
bool slowAnswer(Fault fault) { return fault == Fault::kSlowBody || fault == Fault::kSlowHeaders; }

// What ends a fault's run: the segment passed over and the track played on,
// one failure once everything received before it was heard, or the whole
// track heard.
enum class Outcome { kSkipped, kFailedOnce, kWhole };

// Which segment a fault meets: the track's first, one mid-track (`kFaulty`)
// or its last. Nothing before a first one is heard, nothing after a last one.
// Or the initialisation section (with the index, on the road of one file),
// which every segment needs: nothing can be heard without it.
enum class Position { kFirst, kMiddle, kLast, kInit };

struct FaultRow {
  const char* name;
  Fault fault;
  Outcome segmented;
  Outcome wholeFile;
  // The most answers with the fault a segment, or the plain file, may be
  // given before the outcome.
  size_t maxSegmentRequests;
  size_t maxFileRequests;
  Position position = Position::kMiddle;
  // The row mostly waits (out the back-off of a refusal for ever, or
  // silences): it plays side by side with the others.
  bool waits = false;
};

const FaultRow kFaultRows[] = {
    {"garbage", Fault::kGarbage, Outcome::kSkipped, Outcome::kSkipped, 1, 1, Position::kMiddle},
    {"undecodable", Fault::kUndecodable, Outcome::kSkipped, Outcome::kSkipped, 1, 1,
     Position::kMiddle},
    {"two undecodable", Fault::kTwoUndecodable, Outcome::kSkipped, Outcome::kSkipped, 1, 1,
     Position::kMiddle},
    {"cut on every request", Fault::kCutEveryTime, Outcome::kSkipped, Outcome::kFailedOnce, 2, 3,
     Position::kMiddle},
    // A plain file whose every packet came is not waited for: asked once;
    // nor is a fragmented MP4 segment whose boxes are whole. A TS segment
    // cannot tell it is whole: given up once the rest is asked for in vain,
    // and passed over.
    {"lying length", Fault::kLyingLength, Outcome::kSkipped, Outcome::kFailedOnce, 2, 1,
     Position::kMiddle, true},
    // Refusals are retried with a doubling interval until the retries or
    // the streaming deadline run out: under a dozen answers, however slow
    // the machine.
    {"500 for ever", Fault::kServerError, Outcome::kFailedOnce, Outcome::kFailedOnce, 12, 12,
     Position::kMiddle, true},
    {"403 for ever", Fault::kForbidden, Outcome::kFailedOnce, Outcome::kFailedOnce, 12, 12,
     Position::kMiddle, true},
    // A body that never arrives, however slowly it comes, is a bad segment
    // as a cut one is: given up and passed over soon. A plain file needs no
    // deadline of its own to play as it arrives: not a row of its road.
    // Not asked again: it would come as slowly, and the skip would wait a
    // second silence limit.
    {"a body at 1 byte a second", Fault::kSlowBody, Outcome::kSkipped, Outcome::kSkipped, 1, 1,
     Position::kMiddle},
    {"a body at 1 byte a second first", Fault::kSlowBody, Outcome::kSkipped, Outcome::kSkipped, 1,
     1, Position::kFirst},
    {"a body at 1 byte a second last", Fault::kSlowBody, Outcome::kSkipped, Outcome::kSkipped, 1, 1,
     Position::kLast},
    // Headers that never end are an answer that never arrives, as well.
    {"headers at 1 byte a second", Fault::kSlowHeaders, Outcome::kSkipped, Outcome::kSkipped, 1, 1,
     Position::kMiddle},
    // A connection lost right after the headers is asked again at once,
    // each time: the track plays whole with no wait of seconds per loss.
    {"closed after the headers", Fault::kClosedAtFirst, Outcome::kWhole, Outcome::kWhole, 1, 64,
     Position::kMiddle},
    // A bad segment at either end of the track is passed over as one in the
    // middle is: the rest of the track is still worth hearing.
    {"garbage first", Fault::kGarbage, Outcome::kSkipped, Outcome::kSkipped, 1, 1,
     Position::kFirst},
    {"garbage last", Fault::kGarbage, Outcome::kSkipped, Outcome::kSkipped, 1, 1, Position::kLast},
    {"undecodable first", Fault::kUndecodable, Outcome::kSkipped, Outcome::kSkipped, 1, 1,
     Position::kFirst},
    {"undecodable last", Fault::kUndecodable, Outcome::kSkipped, Outcome::kSkipped, 1, 1,
     Position::kLast},
    // An initialisation section that never arrives cannot be passed over:
    // the track fails once, with its cause, within a silence limit as a
    // segment is given up, not at the segment deadline. Not asked again.
    {"a body at 1 byte a second at the init", Fault::kSlowBody, Outcome::kFailedOnce,
     Outcome::kFailedOnce, 1, 1, Position::kInit},
    {"headers at 1 byte a second at the init", Fault::kSlowHeaders, Outcome::kFailedOnce,
     Outcome::kFailedOnce, 1, 1, Position::kInit},
};

// A cut of the service mid-track: how long it stays quiet, and whether the
// row is one for a run by hand (PLENKOR_REAL_TIME_ROADS=1), its wait too
// long for every build.
struct CutRow {
  const char* name;
  int seconds;
  bool byHand;
};

const CutRow kCutRows[] = {
    {"5 s cut", 5, false},
    {"20 s cut", 20, true},
};

// How soon a segment whose body never arrives whole is passed over (or the
// track fails, for an initialisation section), from the first answer of it:
// one silence limit of the default settings, and room.
constexpr int64_t kBrokenBodySkipMs = 15000;

// The transport's default limit of a silence within an answer.
constexpr int kSilenceLimitMs = 10000;

// All the waits of a track whose every file loses its first answer: less
// than the one fixed interval a loss once waited, however many the losses.
constexpr int64_t kLossWaitsMs = 3000;

// How soon after the data flows again the track must be heard again: the
// rest of the track takes longer than this to arrive, so a player waiting
// for all of it misses the mark.
constexpr double kResumeMs = 5000;

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The audio the skips told of in `output` announced as passed over, in ms.
int64_t announcedSkipMs(const std::string& output) {
  int64_t total = 0;
  const std::string told = "Skipped fragment #";
  const std::string unit = " ms of audio";
  for (size_t at = output.find(told); at != std::string::npos; at = output.find(told, at + 1)) {
    const size_t end = output.find(unit, at);
    const size_t start = end == std::string::npos ? end : output.rfind(", ", end);
    if (start == std::string::npos || start < at) continue;
    total += std::atoll(output.c_str() + start + 2);
  }
  return total;
}

// The lines of `output` that tell of a segment passed over.
std::string skipsTold(const std::string& output) {
  std::string told;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("Skipped fragment #") != std::string::npos) told += line + "\n";
  }
  return told;
}

// The log records of `output` at `level` ("warning", "error").
size_t recordsAt(const std::string& output, const std::string& level) {
  size_t count = 0;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("log: ", 0) == 0 && line.find("[" + level + "]") != std::string::npos) ++count;
  }
  return count;
}

// The failures the host was told of a track.
size_t failuresTold(const std::string& output) {
  return occurrences(output, "trackInitFailed(") + occurrences(output, "trackPlaybackFailed(");
}

class RoadFaultsEndToEndTest : public test::PlayProgramFixture,
                               public ::testing::WithParamInterface<const Road*> {
 protected:
  explicit RoadFaultsEndToEndTest(int seconds = kSeconds, const char* bitrate = "128k")
      : mSeconds(seconds), mBitrate(bitrate) {}

  const Road& road() const { return mRoad != nullptr ? *mRoad : *GetParam(); }
  std::string folder() const { return mMedia.path(road().name + mLane); }

  // The road's media in a folder of its own, every file served at
  // "/<road>/<file>"; the names served.
  // Made once by ffmpeg and decoded once; every later call puts the made
  // files back, undoing what a fault did to them.
  std::vector<std::string> makeRoad() {
    const std::string made = mMedia.path(road().name) + ".made";
    if (!std::filesystem::exists(made)) {
      std::filesystem::create_directories(made);
      std::vector<std::string> arguments = {
          "-f",   "lavfi",
          "-i",   "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(mSeconds),
          "-ac",  "2",
          "-c:a", "aac",
          "-b:a", mBitrate};
      arguments.insert(arguments.end(), road().muxer.begin(), road().muxer.end());
      arguments.push_back(made + "/" + road().written);
      EXPECT_TRUE(test::runFfmpeg(arguments).succeeded()) << road().name;
      std::filesystem::copy(made, folder(),
                            std::filesystem::copy_options::overwrite_existing |
                                std::filesystem::copy_options::recursive);
      mMediaFiles = mediaFiles();
      mDecoded = decodeOf(mMediaFiles, "whole");
    } else {
      std::filesystem::copy(made, folder(),
                            std::filesystem::copy_options::overwrite_existing |
                                std::filesystem::copy_options::recursive);
    }
    mMediaBytes = 0;
    std::vector<std::string> served;
    const test::ServedFiles files(service());
    for (const auto& entry : std::filesystem::directory_iterator(folder())) {
      const std::string name = servedName(entry.path().filename().string());
      files.add(name, entry.path());
      served.push_back(name);
      mMediaBytes += std::filesystem::file_size(entry.path());
    }
    return served;
  }

  std::string servedName(const std::string& file) const {
    return std::string(road().name) + mLane + "/" + file;
  }

  // The road's media files in play order: the initialisation section first,
  // then the segments by their numbers.
  std::vector<std::string> mediaFiles() const {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder())) {
      const std::string extension = entry.path().extension().string();
      if (std::find(road().media.begin(), road().media.end(), extension) != road().media.end()) {
        files.push_back(entry.path().filename().string());
      }
    }
    std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
      const bool aInit = a.rfind("init", 0) == 0;
      const bool bInit = b.rfind("init", 0) == 0;
      if (aInit != bInit) return aInit;
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return files;
  }

  bool hasInitSegment() const {
    return !mMediaFiles.empty() && mMediaFiles.front().rfind("init", 0) == 0;
  }

  // The segment files, without the initialisation segment.
  std::vector<std::string> segments() const {
    std::vector<std::string> out(mMediaFiles.begin() + (hasInitSegment() ? 1 : 0),
                                 mMediaFiles.end());
    return out;
  }

  // ffmpeg's decode of `bytes` joined, less the road's lead-in and any
  // silence before the first sound.
  std::vector<float> decodeOfBytes(const std::string& bytes, const std::string& label) const {
    const std::string whole =
        folder() + "." + label + (road().layout == Layout::kTsSegments ? ".ts" : ".mp4");
    EXPECT_TRUE(test::writeFileBytes(whole, bytes));
    std::vector<float> decoded = test::stereoFloatDecode(whole);
    decoded.erase(decoded.begin(),
                  decoded.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(
                                        decoded.size(), static_cast<size_t>(2 * road().leadIn))));
    return test::withoutLeadingSilentFrames(decoded);
  }

  std::vector<float> decodeOf(const std::vector<std::string>& files,
                              const std::string& label) const {
    std::string joined;
    for (const std::string& file : files) joined += test::readFileBytes(folder() + "/" + file);
    return decodeOfBytes(joined, label);
  }

  std::string trackUri() const {
    const std::string path = "127.0.0.1:" + std::to_string(service().httpsPort()) + "/" +
                             road().name + mLane + "/" + road().entry;
    return road().scheme + "://" + path;
  }

  // The settings of a run, the product's own but for the services, pointed
  // at a closed port, and the streaming-status reports of streamed tracks,
  // which the locator fake answers as the service does.
  std::string runSettings() const {
    const std::string path = folder() + ".settings.json";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << test::withoutConfigurationQuery(
        std::string(R"({"zarnel": {"belvo": {"endpoint": "http://127.0.0.1:1/"},)") +
        R"( "endpoints": {"kolvast_global": "http://127.0.0.1:1/", )" +
        mLocator.endpointSettings("MKT-US") + "}}}");
    return path;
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
        } else if (parseRange(value, UINT64_MAX, first, last)) {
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

  static std::vector<float> heardIn(const std::string& wav) {
    return test::withoutLeadingSilentFrames(test::stereoFloatDecode(wav));
  }

  // What was rendered against ffmpeg's decode of what was served, from the
  // first sound on: as long, give or take a codec frame, and sample for sample.
  void expectHeardAsDecoded(const std::string& wav) const {
    const std::vector<float> heard = heardIn(wav);
    EXPECT_NEAR(static_cast<double>(heard.size() / 2), static_cast<double>(mDecoded.size() / 2),
                static_cast<double>(2 * kCodecFrame));
    const size_t common = std::min(heard.size(), mDecoded.size());
    ASSERT_GT(common, static_cast<size_t>(kRate));
    const test::SampleDifference difference = test::largestDifference(heard, mDecoded);
    EXPECT_LT(difference.largest, kCodecNoise) << "at stereo sample " << difference.at / 2;
  }

  // The samples from the start that `a` and `b` share, within codec noise.
  static size_t commonStart(const std::vector<float>& a, const std::vector<float>& b) {
    const size_t common = std::min(a.size(), b.size());
    size_t at = 0;
    while (at < common && std::fabs(a[at] - b[at]) < kCodecNoise) ++at;
    return at;
  }

  // The whole track heard but for one gap of at most `segments` segments at
  // `position`: exactly as decoded before it and after it (the frame after
  // the gap lacks its overlap, and the ends may differ by a frame as in a
  // healthy run). Where the skip was announced as `announcedMs` of audio,
  // the gap is that long, give or take the frames at its edges.
  void expectHeardAllButOneGap(const std::vector<float>& heard, size_t segments,
                               Position position = Position::kMiddle,
                               std::optional<int64_t> announcedMs = std::nullopt) const {
    // A last segment may be a short tail, shorter than a codec frame: the
    // announced span then tells how much is missing.
    if (position != Position::kLast) {
      ASSERT_LT(heard.size() + 2 * kCodecFrame, mDecoded.size()) << "nothing was passed over";
    }
    const size_t most = segments * static_cast<size_t>(kSegmentSeconds * kRate) +
                        2 * static_cast<size_t>(kCodecFrame);
    const size_t before = commonStart(heard, mDecoded) / 2;
    size_t gap = 0;
    if (position == Position::kLast) {
      // Nothing after the gap: what was heard is the track's start.
      EXPECT_GE(before + static_cast<size_t>(kCodecFrame), heard.size() / 2)
          << "not heard as decoded from stereo sample " << before;
      gap = mDecoded.size() / 2 - heard.size() / 2;
      EXPECT_LE(gap, most) << "more than " << segments << " segments missing at the end";
    } else {
      if (position == Position::kMiddle) {
        EXPECT_GT(before, static_cast<size_t>(kRate));
      } else {
        EXPECT_LT(before, static_cast<size_t>(kCodecFrame)) << "the first segment was heard";
      }
      // Where the rest continues, found sample by sample.
      const size_t resumed = before + 2 * static_cast<size_t>(kCodecFrame);
      std::optional<size_t> shift;
      for (size_t samples = 1; samples <= most && !shift; ++samples) {
        if (2 * (resumed + samples + kRate) > mDecoded.size() ||
            2 * (resumed + kRate) > heard.size())
          break;
        bool same = true;
        for (size_t i = 2 * resumed; i < 2 * (resumed + kRate) && same; ++i) {
          same = std::fabs(heard[i] - mDecoded[i + 2 * samples]) < kCodecNoise;
        }
        if (same) shift = samples;
      }
      ASSERT_TRUE(shift) << "the audio after the gap at frame " << before
                         << " is no stretch of the source up to " << segments << " segments on";
      gap = *shift;
      const std::vector<float> rest(heard.begin() + static_cast<std::ptrdiff_t>(2 * resumed),
                                    heard.end());
      const std::vector<float> source(
          mDecoded.begin() + static_cast<std::ptrdiff_t>(2 * (resumed + gap)), mDecoded.end());
      EXPECT_NEAR(static_cast<double>(rest.size() / 2), static_cast<double>(source.size() / 2),
                  static_cast<double>(2 * kCodecFrame));
      const test::SampleDifference difference = test::largestDifference(rest, source);
      EXPECT_LT(difference.largest, kCodecNoise)
          << "after the gap of " << gap << " frames, at stereo sample "
          << resumed + difference.at / 2;
    }
    if (announcedMs) {
      // Give or take the frames at its edges, which a decoder started
      // afresh makes unlike a decode from the start.
      EXPECT_NEAR(static_cast<double>(gap) * 1000 / kRate, static_cast<double>(*announcedMs),
                  2.0 * kCodecFrame * 1000 / kRate)
          << "the gap is not the span the skip announced";
    }
  }

  // Everything received before the fault heard, exactly as decoded, and
  // nothing else.
  static void expectHeardEverythingReceived(const std::vector<float>& heard,
                                            const std::vector<float>& received) {
    EXPECT_EQ(heard.size() / 2, received.size() / 2)
        << "frames heard of those received before the failure";
    EXPECT_EQ(commonStart(heard, received), std::min(heard.size(), received.size()))
        << "not heard as decoded";
  }

  static void expectFinished(const test::ProgramResult& run) {
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_NE(run.output.find("finishedPlayback("), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Failed("), std::string::npos) << run.output;
  }

  // One failure told (the program exits 2 when every track failed), and no
  // end told before it.
  static void expectFailedOnce(const test::ProgramResult& run) {
    EXPECT_EQ(run.exitStatus, 2) << run.output;
    EXPECT_EQ(failuresTold(run.output), 1u) << run.output;
    EXPECT_GT(run.output.find("finishedPlayback("), run.output.find("Failed(")) << run.output;
  }

  // The start's own wait is told before it begins; no stall after it.
  static void expectNoStallOnceStarted(const test::ProgramResult& run) {
    const size_t started = run.output.find("startedPlayback(");
    ASSERT_NE(started, std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("playbackStalled(true", started), std::string::npos) << run.output;
  }

  // The road's files go out at `bytesPerSecond` (0: unthrottled).
  void setRate(uint64_t bytesPerSecond) const {
    const std::string answer = service().fetch(
        "/_throttle?prefix=" + test::percentEncode("/" + std::string(road().name) + "/") +
        "&rate=" + std::to_string(bytesPerSecond));
    EXPECT_NE(answer.find("\"rate\""), std::string::npos) << answer;
  }

  // Where the last stall told before `ms` (the host's read clock) begins.
  static std::optional<size_t> lastStallBefore(const test::ProgramResult& run, double ms) {
    std::optional<size_t> stalled;
    const std::string stall = "playbackStalled(true";
    for (size_t at = run.output.find(stall); at != std::string::npos && run.readMsAt(at) < ms;
         at = run.output.find(stall, at + 1)) {
      stalled = at;
    }
    return stalled;
  }

  // How far the track was buffered when the host was told of it last before
  // `offset` of `output` ("prebufferChanged(id, from, to)"); -1 for never.
  static int64_t bufferedToBefore(const std::string& output, size_t offset) {
    const std::string name = "prebufferChanged(";
    const size_t line = output.rfind(name, offset);
    if (line == std::string::npos) return -1;
    const size_t last = output.find(", ", output.find(", ", line) + 2);
    if (last == std::string::npos) return -1;
    try {
      return std::stoll(output.substr(last + 2));
    } catch (const std::exception&) {
      return -1;
    }
  }

  // The service sends no body byte of the road for `milliseconds` once
  // `after` bytes of its bodies have gone out, then sends them at
  // `bytesPerSecond`.
  void cutAfter(uint64_t after, int milliseconds, uint64_t bytesPerSecond) const {
    const std::string answer = service().fetch(holdQuery() + "&after=" + std::to_string(after) +
                                               "&ms=" + std::to_string(milliseconds) +
                                               "&rate=" + std::to_string(bytesPerSecond));
    EXPECT_NE(answer.find("\"prefix\""), std::string::npos) << answer;
  }

  // The service's own record of the cut, in its monotonic milliseconds:
  // when the bodies stopped and when they flowed again (negative: never).
  std::pair<double, double> cutRecord() const {
    const std::string answer = service().fetch(holdQuery());
    rapidjson::Document record;
    record.Parse(answer.c_str());
    const auto at = [&record](const char* name) {
      return record.IsObject() && record.HasMember(name) && record[name].IsNumber()
                 ? record[name].GetDouble()
                 : -1.0;
    };
    return {at("heldMs"), at("resumedMs")};
  }

  void endCut() const { service().fetch(holdQuery() + "&ms=0"); }

  std::string holdQuery() const {
    return "/_hold?prefix=" + test::percentEncode("/" + std::string(road().name) + "/");
  }

  // Where a fault was put: the file served, and the step of its answers
  // that is the fault.
  struct Placed {
    std::string file;
    std::string step;
    // Decoded from what the service sends before the fault (the failure
    // rows' whole hearing), when known before the run.
    std::optional<std::vector<float>> received;
  };

  // The fault put on the faulty segment of the road; false when it does not
  // fit the road.
  bool place(const FaultRow& row, Placed& placed) {
    const test::ServedFiles files(service());
    // The faulty segment (or fragment) among `count`.
    const auto faultyOf = [&row](size_t count) {
      return row.position == Position::kFirst  ? size_t{0}
             : row.position == Position::kLast ? count - 1
                                               : kFaulty;
    };
    if (row.position == Position::kInit) {
      // The section's first request (on the road of one file, the index's
      // with it) takes the fault; nothing is received before it.
      if (!road().initRows || road().layout == Layout::kWholeFile ||
          road().layout == Layout::kTsSegments) {
        return false;
      }
      placed.file = mMediaFiles.front();
      placed.received = std::vector<float>();
      const std::vector<std::string> steps = faultSteps(row.fault, 0);
      placed.step = steps.back();
      files.add(servedName(placed.file), folder() + "/" + placed.file, test::withSteps(steps));
      return true;
    }
    if (row.fault == Fault::kClosedAtFirst) {
      // Every segment's requests alternate: lost after the headers, then
      // answered; on the road of one file, every range's. The plain file's
      // ranges are the resumption's own matter.
      if (road().layout == Layout::kWholeFile) return false;
      // On the road of one file every range shares the file's alternation, so
      // the order the engine's concurrent ranges arrive in decides which are
      // lost: under load an initialisation range and its retry can both be,
      // which gives the section up as it should. That run tests the server's
      // order, not the engine; it is run by hand.
      if (road().layout == Layout::kFragments && std::getenv("PLENKOR_REAL_TIME_ROADS") == nullptr)
        return false;
      std::vector<std::string> steps;
      for (size_t i = 0; i < 64; ++i) steps.insert(steps.end(), {"cut:0", "pass"});
      for (const std::string& file : mMediaFiles) {
        files.add(servedName(file), folder() + "/" + file, test::withSteps(steps));
      }
      placed.file = mMediaFiles.back();
      placed.step = "cut:0";
      return true;
    }
    if (road().layout == Layout::kMp4Segments || road().layout == Layout::kTsSegments) {
      const std::vector<std::string> list = segments();
      if (list.size() <= kFaulty + 1) {
        ADD_FAILURE() << "too few segments";
        return false;
      }
      const size_t faulty = faultyOf(list.size());
      placed.file = list[faulty];
      const std::string path = folder() + "/" + placed.file;
      std::vector<std::string> before(
          mMediaFiles.begin(),
          mMediaFiles.begin() + (hasInitSegment() ? 1 : 0) + static_cast<std::ptrdiff_t>(faulty));
      std::string bytes = test::readFileBytes(path);
      const auto undecodable = [this](std::string& segment, uint32_t seed) {
        if (road().layout == Layout::kTsSegments) {
          randomiseTsPayload(segment, seed);
        } else {
          for (const auto& [offset, size] : topLevelBoxes(segment, "mdat")) {
            randomise(segment, offset + 8, offset + size, seed);
          }
        }
      };
      switch (row.fault) {
        case Fault::kGarbage:
          randomise(bytes, 0, bytes.size(), 7);
          break;
        case Fault::kUndecodable:
          undecodable(bytes, 7);
          break;
        case Fault::kTwoUndecodable: {
          undecodable(bytes, 7);
          const std::string next = folder() + "/" + list[faulty + 1];
          std::string nextBytes = test::readFileBytes(next);
          undecodable(nextBytes, 8);
          EXPECT_TRUE(test::writeFileBytes(next, nextBytes));
          break;
        }
        default:
          placed.received = decodeOf(before, "received");
          break;
      }
      EXPECT_TRUE(test::writeFileBytes(path, bytes));
      placed.step = faultSteps(row.fault, 0).back();
      files.add(servedName(placed.file), path, test::withSteps(faultSteps(row.fault, 0)));
      return true;
    }
    // One file: the fault meets a span of its bytes, or the requests from
    // the faulty fragment's on.
    placed.file = mMediaFiles.front();
    const std::string path = folder() + "/" + placed.file;
    std::string bytes = test::readFileBytes(path);
    const auto mdat = topLevelBoxes(bytes, "mdat");
    const auto moof = topLevelBoxes(bytes, "moof");
    if (road().layout == Layout::kWholeFile) {
      // No segment to be garbage, nor one to pass over.
      if (row.fault == Fault::kGarbage || slowAnswer(row.fault)) return false;
      if (mdat.size() != 1) {
        ADD_FAILURE() << "no single media data box";
        return false;
      }
      if (row.fault == Fault::kUndecodable || row.fault == Fault::kTwoUndecodable) {
        // A segment's length of the media data (or two), a third of the way
        // in, or at either end.
        const size_t segments = row.fault == Fault::kTwoUndecodable ? 2 : 1;
        const size_t span = segments * mdat[0].second / (mSeconds / kSegmentSeconds);
        const size_t from = row.position == Position::kFirst ? mdat[0].first + 8
                            : row.position == Position::kLast
                                ? mdat[0].first + mdat[0].second - span
                                : mdat[0].first + mdat[0].second / 3;
        randomise(bytes, from, from + span, 7);
        EXPECT_TRUE(test::writeFileBytes(path, bytes));
      } else {
        // The first request takes half the file, then the fault.
        const std::vector<std::string> steps = faultSteps(row.fault, bytes.size() / 2);
        placed.step = steps.back();
        files.add(servedName(placed.file), path, test::withSteps(steps));
      }
      return true;
    }
    if (moof.size() <= kFaulty + 1 || mdat.size() != moof.size()) {
      ADD_FAILURE() << "too few fragments";
      return false;
    }
    const size_t faulty = faultyOf(moof.size());
    switch (row.fault) {
      case Fault::kGarbage:
        randomise(bytes, moof[faulty].first, mdat[faulty].first + mdat[faulty].second, 7);
        break;
      case Fault::kUndecodable:
        randomise(bytes, mdat[faulty].first + 8, mdat[faulty].first + mdat[faulty].second, 7);
        break;
      case Fault::kTwoUndecodable:
        for (size_t fragment = faulty; fragment <= faulty + 1; ++fragment) {
          randomise(bytes, mdat[fragment].first + 8, mdat[fragment].first + mdat[fragment].second,
                    static_cast<uint32_t>(7 + fragment));
        }
        break;
      default:
        placed.received = decodeOfBytes(bytes.substr(0, moof[faulty].first), "received");
        // The fragments before the faulty one pass, each asked once.
        std::vector<std::string> steps =
            faultSteps(row.fault, 0, requestsBefore(bytes, moof[faulty].first));
        if (row.segmented == Outcome::kSkipped) {
          // The faulty fragment's answers only (a slow one is asked once):
          // the fragments after it pass.
          if (!slowAnswer(row.fault)) steps.push_back(steps.back());
          steps.emplace_back("pass");
        }
        placed.step = steps[steps.size() - (row.segmented == Outcome::kSkipped ? 2 : 1)];
        files.add(servedName(placed.file), path, test::withSteps(steps));
        return true;
    }
    EXPECT_TRUE(test::writeFileBytes(path, bytes));
    return true;
  }

  // How many requests a healthy run makes of the single file before it asks
  // for the byte at `offset`: found by a run of its own would cost a play,
  // so counted from the layout ffmpeg writes (the initialisation section
  // and the index in one request, then one per fragment).
  static size_t requestsBefore(const std::string& bytes, size_t offset) {
    const auto fragments = topLevelBoxes(bytes, "moof");
    return 1 + static_cast<size_t>(std::count_if(
                   fragments.begin(), fragments.end(),
                   [offset](const std::pair<size_t, size_t>& box) { return box.first < offset; }));
  }

  // The answers of the faulty file: `passing` whole answers (the first cut
  // after `firstBytes` when not 0), then the fault, then, where a skip
  // should follow, whole answers again (which the run must not reach for
  // the faulty segment).
  static std::vector<std::string> faultSteps(Fault fault, size_t firstBytes, size_t passing = 0) {
    std::vector<std::string> steps(passing, "pass");
    if (firstBytes > 0) steps.push_back("cut:" + std::to_string(firstBytes));
    switch (fault) {
      case Fault::kCutEveryTime:
        steps.push_back(firstBytes > 0 ? "cut:0" : "cut:1000");
        break;
      case Fault::kLyingLength:
        steps.push_back("long:5000");
        break;
      case Fault::kServerError:
        steps.push_back("500");
        break;
      case Fault::kForbidden:
        steps.push_back("403");
        break;
      case Fault::kSlowBody:
        steps.push_back("slow:1");
        break;
      case Fault::kSlowHeaders:
        steps.push_back("slowhead");
        break;
      case Fault::kClosedAtFirst:
        steps.push_back("cut:0");
        break;
      default:
        steps.push_back("pass");
        break;
    }
    return steps;
  }

  // What the service sent of `file` before the first answer that broke off
  // or refused, decoded: for a fault met part-way through one file.
  std::vector<float> receivedOfOneFile(const std::string& file) const {
    const test::ServedFiles files(service());
    const std::string bytes = test::readFileBytes(folder() + "/" + file);
    size_t stop = bytes.size();
    for (const test::ServedFileRequest& request : files.requests(servedName(file))) {
      uint64_t first = 0;
      uint64_t last = bytes.size() - 1;
      if (request.range && !parseRange(*request.range, bytes.size(), first, last)) continue;
      const std::string step = request.step;
      if (step.rfind("cut:", 0) == 0) {
        const uint64_t sent = std::stoull(step.substr(4));
        if (sent < last - first + 1) {
          stop = static_cast<size_t>(first + sent);
          break;
        }
      } else if (step != "pass" && step != "200" && step.rfind("long:", 0) != 0) {
        stop = static_cast<size_t>(first);
        break;
      }
    }
    return decodeOfBytes(bytes.substr(0, stop), "received");
  }

  // The same named outcome on every road for a fragment refused for good:
  // the refused fragment, with the status it was refused with.
  static void expectRefusedFragment(const test::ProgramResult& run, const std::string& status) {
    EXPECT_NE(run.output.find("error " + std::to_string(EngineError::kFragmentRequestFailed) + " "),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("HTTP Status: " + status), std::string::npos) << run.output;
  }

  // The answers of `file` that took the fault's own step.
  size_t faultyRequests(const std::string& file, const std::string& step) const {
    const test::ServedFiles files(service());
    size_t count = 0;
    for (const test::ServedFileRequest& request : files.requests(servedName(file))) {
      if (request.step == step) ++count;
    }
    return count;
  }

  // The most answers of one range of `file` that took the fault's own step.
  size_t mostFaultyOfOneRange(const std::string& file, const std::string& step) const {
    const test::ServedFiles files(service());
    std::map<std::string, size_t> byRange;
    size_t most = 0;
    for (const test::ServedFileRequest& request : files.requests(servedName(file))) {
      if (request.step == step) most = std::max(most, ++byRange[request.range.value_or("")]);
    }
    return most;
  }

  // The fragments of one file that met the fault: its answers are counted,
  // not its ranges, so where a fragment was not asked again the next one
  // met the fault as well.
  size_t faultyRanges(const std::string& file, const std::string& step) const {
    const test::ServedFiles files(service());
    std::vector<std::string> ranges;
    for (const test::ServedFileRequest& request : files.requests(servedName(file))) {
      const std::string range = request.range.value_or("");
      if (request.step == step && std::find(ranges.begin(), ranges.end(), range) == ranges.end()) {
        ranges.push_back(range);
      }
    }
    return ranges.size();
  }

  // The verdict on one row's play `run` into `wav`, the fault placed as
  // `placed`, in the lane the row played in.
  void judgeFaultRow(const FaultRow& row, const Placed& placed, const test::ProgramResult& run,
                     const std::string& wav) {
    const Outcome outcome = road().layout == Layout::kWholeFile ? row.wholeFile : row.segmented;
    const std::vector<float> heard = heardIn(wav);
    if (!placed.step.empty() && placed.step != "pass") {
      // Where every range of one file meets the fault, each range is a
      // segment of its own; so are the index and the initialisation
      // section, asked for side by side, and the ranges a lying length
      // meets, each whole once its bytes are in.
      const size_t faulty =
          road().layout == Layout::kFragments &&
                  (row.fault == Fault::kClosedAtFirst || row.fault == Fault::kLyingLength ||
                   row.position == Position::kInit)
              ? mostFaultyOfOneRange(placed.file, placed.step)
              : faultyRequests(placed.file, placed.step);
      EXPECT_LE(faulty,
                road().layout == Layout::kWholeFile ? row.maxFileRequests : row.maxSegmentRequests)
          << run.output;
    }
    if (slowAnswer(row.fault)) {
      // Given up within one silence limit and room, not at a deadline of
      // minutes: from the slow answer's arrival to the skip, or the
      // failure, told.
      const test::ServedFiles served(service());
      std::optional<double> slowMs;
      for (const test::ServedFileRequest& request : served.requests(servedName(placed.file))) {
        if (request.step == placed.step && !slowMs) slowMs = request.arrivedMs;
      }
      const size_t told = outcome == Outcome::kFailedOnce
                              ? std::min(run.output.find("trackInitFailed("),
                                         run.output.find("trackPlaybackFailed("))
                              : run.output.find("Skipped fragment #");
      ASSERT_TRUE(slowMs && told != std::string::npos) << run.output;
      EXPECT_LE(run.readMsAt(told) - *slowMs, static_cast<double>(kBrokenBodySkipMs)) << run.output;
      if (outcome == Outcome::kFailedOnce) {
        // The failure names its cause: an answer given up as too slow.
        const std::string failure = run.output.substr(told, run.output.find('\n', told) - told);
        EXPECT_NE(failure.find("Network Error: Timeout"), std::string::npos) << run.output;
      }
    }
    if (outcome == Outcome::kWhole) {
      expectFinished(run);
      expectHeardAsDecoded(wav);
      // Each loss asked again at once: the waits between a lost answer and
      // the one after it add up to less than one fixed retry interval of
      // the old, for all the files together.
      const test::ServedFiles served(service());
      double waitedMs = 0;
      size_t losses = 0;
      for (const std::string& file : mMediaFiles) {
        const std::vector<test::ServedFileRequest> requests = served.requests(servedName(file));
        for (size_t i = 0; i + 1 < requests.size(); ++i) {
          if (requests[i].step != "cut:0") continue;
          ++losses;
          waitedMs += requests[i + 1].arrivedMs - requests[i].arrivedMs;
        }
      }
      EXPECT_GT(losses, 1u);
      EXPECT_LT(waitedMs, static_cast<double>(kLossWaitsMs)) << losses << " losses\n" << run.output;
    } else if (row.fault == Fault::kLyingLength && road().layout != Layout::kTsSegments) {
      // A byte range asked for is whole once its bytes are in, whatever
      // length the answer announced, and so is a plain file once every
      // packet of it arrived, and a fragmented MP4 segment whose boxes and
      // samples are all in: nothing to pass over.
      expectFinished(run);
      expectHeardAsDecoded(wav);
      EXPECT_EQ(occurrences(run.output, "Skipped fragment #"), 0u) << run.output;
      EXPECT_EQ(recordsAt(run.output, "error"), 0u) << run.output;
      if (road().layout == Layout::kMp4Segments) {
        // The segment is taken as it came, with the lie told once: not
        // asked for again, and the next one asked for without waiting out a
        // silence limit for bytes that never come.
        EXPECT_EQ(faultyRequests(placed.file, placed.step), 1u) << run.output;
        EXPECT_LE(recordsAt(run.output, "warning"), 1u) << run.output;
        const std::vector<std::string> list = segments();
        const auto faulty = std::find(list.begin(), list.end(), placed.file);
        ASSERT_TRUE(faulty != list.end() && faulty + 1 != list.end());
        const test::ServedFiles served(service());
        const std::vector<test::ServedFileRequest> lying = served.requests(servedName(*faulty));
        const std::vector<test::ServedFileRequest> next =
            served.requests(servedName(*(faulty + 1)));
        ASSERT_FALSE(lying.empty() || next.empty()) << run.output;
        EXPECT_LT(next.front().arrivedMs - lying.front().arrivedMs,
                  static_cast<double>(kSilenceLimitMs))
            << run.output;
      }
    } else if (outcome == Outcome::kSkipped) {
      expectFinished(run);
      size_t segments = row.fault == Fault::kTwoUndecodable ? 2 : 1;
      if (road().layout == Layout::kFragments && !placed.step.empty() && placed.step != "pass") {
        segments = std::max<size_t>(faultyRanges(placed.file, placed.step), 1);
      }
      // Each segment passed over is told once, in one warning, and the track
      // that plays on has no error to tell.
      // A plain file's stretch of bad audio may reach into a second of its
      // fragments, each told on its own.
      // Fragments of one file are counted by the ranges that met the fault,
      // a resumed rest among them: at most that many.
      const size_t told = occurrences(run.output, "Skipped fragment #");
      if (road().layout == Layout::kWholeFile) {
        EXPECT_GE(told, 1u) << run.output;
      } else if (road().layout == Layout::kFragments) {
        EXPECT_GE(told, 1u) << run.output;
        EXPECT_LE(told, segments) << run.output;
      } else {
        EXPECT_EQ(told, segments) << run.output;
      }
      EXPECT_EQ(recordsAt(run.output, "warning"), told) << run.output;
      // A segment that arrived but cannot be heard is no failure of anything;
      // a request given up for good stays one, told by the transport.
      if (placed.step.empty() || placed.step == "pass") {
        EXPECT_EQ(recordsAt(run.output, "error"), 0u) << run.output;
      }
      SCOPED_TRACE(skipsTold(run.output));
      expectHeardAllButOneGap(heard, segments, row.position, announcedSkipMs(run.output));
    } else {
      expectFailedOnce(run);
      if (row.fault == Fault::kServerError || row.fault == Fault::kForbidden) {
        expectRefusedFragment(run, row.fault == Fault::kServerError ? "500" : "403");
      }
      expectHeardEverythingReceived(
          heard, placed.received ? *placed.received : receivedOfOneFile(placed.file));
    }
  }

  // How long the road's track lasts.
  const int mSeconds;
  const char* const mBitrate;
  // The road the helpers work on in a test that meets every road; the
  // test's parameter where this is null.
  const Road* mRoad = nullptr;
  test::MediaFolder mMedia{"plenkor-road-faults-e2e"};
  test::FakeLocator mLocator{service(), "road-faults"};
  std::vector<std::string> mMediaFiles;
  std::vector<float> mDecoded;
  uint64_t mMediaBytes = 0;
  // A row played beside others has a copy of the road of its own, in a
  // folder and served under a name with this after the road's.
  std::string mLane;
};

// A healthy run: the whole track heard as ffmpeg decodes it, and no fragment
// (no byte of any file) requested twice.
TEST_P(RoadFaultsEndToEndTest, AHealthyRunFetchesEveryByteOnceAndPlaysAsDecoded) {
  const std::vector<std::string> served = makeRoad();
  ASSERT_FALSE(served.empty());
  const std::string wav = mMedia.path(std::string(road().name) + "-healthy.wav");
  const test::ProgramResult run = play(trackUri(), wav);
  expectFinished(run);
  expectHeardAsDecoded(wav);
  expectNothingFetchedTwice(served);
}

// The service goes quiet a quarter of the way into the road's bytes, then
// sends the rest at one and a half times the rate the track plays at: the
// player stalls on the cut, resumes soon after the data flows again, before
// the rest has all arrived, and plays the whole track exactly.
// When the data flowed again is the service's own record; the host's lines
// before it are those read earlier, in the same monotonic clock.
TEST_P(RoadFaultsEndToEndTest, ACutMidTrackResumesSoonAfterTheDataFlowsAgain) {
  for (const CutRow& row : kCutRows) {
    SCOPED_TRACE(row.name);
    if (row.byHand && std::getenv("PLENKOR_REAL_TIME_ROADS") == nullptr) continue;
    const std::vector<std::string> served = makeRoad();
    ASSERT_FALSE(served.empty());
    cutAfter(mMediaBytes / 4, row.seconds * 1000, mMediaBytes * 3 / (2 * mSeconds));
    const std::string wav =
        mMedia.path(std::string(road().name) + "-cut-" + std::to_string(row.seconds) + ".wav");
    const test::ProgramResult run = play(trackUri(), wav, std::to_string(60 + 2 * row.seconds));
    const auto [heldMs, resumedMs] = cutRecord();
    endCut();
    setRate(0);
    expectFinished(run);
    expectHeardAsDecoded(wav);
    // A cut that playback recovers from is no error of anything.
    EXPECT_EQ(recordsAt(run.output, "error"), 0u) << run.output;
    ASSERT_GE(heldMs, 0.0) << "the service never went quiet";
    ASSERT_GE(resumedMs, 0.0) << "the service never sent again";
    // The last stall told before the data flowed again, and the resume after
    // it. A device faster than real time may have overtaken the data just
    // before the cut: the stall is only known to hold when the data flowed.
    const std::optional<size_t> stalled = lastStallBefore(run, resumedMs);
    ASSERT_TRUE(stalled) << "no stall before the data flowed again\n" << run.output;
    const size_t resumed = run.output.find("playbackStalled(false", *stalled);
    ASSERT_NE(resumed, std::string::npos) << run.output;
    // The verdict is counted in audio, not measured on the wall clock, which
    // a loaded machine stretches: in the first seconds the data flows the
    // service sends at most their length times its pace of audio, besides
    // the segment that was on its way at the cut. A player that waits for
    // more waits longer than that, whatever the machine's speed.
    // What had arrived when the data stopped: told before the stall, or
    // before the cut where the player was still waiting to start.
    size_t atCut = 0;
    for (const auto& [end, readMs] : run.outputReadMs) {
      if (readMs >= heldMs) break;
      atCut = end;
    }
    const int64_t ranDryAt = std::max<int64_t>(
        {bufferedToBefore(run.output, *stalled), bufferedToBefore(run.output, atCut), 0});
    const int64_t resumedWith = bufferedToBefore(run.output, resumed);
    EXPECT_LE(static_cast<double>(resumedWith - ranDryAt),
              kResumeMs * 3 / 2 + kSegmentSeconds * 1000)
        << "resumed with " << resumedWith - ranDryAt << " ms gathered since the stall, "
        << run.readMsAt(resumed) - resumedMs << " ms after the data flowed again\n"
        << run.output;
  }
}

// Each fault met by one segment (or, on the road of one plain file, by the
// file part-way through): a segment that cannot be heard is passed over and
// the rest plays exactly; one refused for ever, or a plain file whose rest
// never arrives, fails the track once, after every sample received before it
// was heard.
// Every row plays at the product's own settings. The rows that mostly wait
// (the back-off of a refusal for ever, a silence limit) play side by side,
// each in a lane of its own, while the others play one after another.
TEST_P(RoadFaultsEndToEndTest, EachFaultIsPassedOverOrFailsTheTrackOnce) {
  struct Started {
    const FaultRow* row;
    std::string lane;
    Placed placed;
    std::string wav;
    std::future<test::ProgramResult> run;
  };
  std::vector<Started> started;
  for (const FaultRow& row : kFaultRows) {
    if (!row.waits) continue;
    Started each{&row, "-lane" + std::to_string(started.size() + 1), {}, {}, {}};
    mLane = each.lane;
    ASSERT_FALSE(makeRoad().empty());
    if (!place(row, each.placed)) continue;
    if (HasFatalFailure()) return;
    each.wav = mMedia.path(std::string(road().name) + mLane + "-" + row.name + ".wav");
    each.run = std::async(std::launch::async,
                          [this, track = trackUri(), wav = each.wav, settings = runSettings()] {
                            return playWithSettings(track, wav, settings, "90");
                          });
    started.push_back(std::move(each));
  }
  mLane.clear();
  for (const FaultRow& row : kFaultRows) {
    if (row.waits) continue;
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(makeRoad().empty());
    Placed placed;
    if (!place(row, placed)) continue;
    if (HasFatalFailure()) return;
    const std::string wav = mMedia.path(std::string(road().name) + "-" + row.name + ".wav");
    judgeFaultRow(row, placed, playWithSettings(trackUri(), wav, runSettings(), "60"), wav);
  }
  for (Started& each : started) {
    SCOPED_TRACE(each.row->name);
    mLane = each.lane;
    judgeFaultRow(*each.row, each.placed, each.run.get(), each.wav);
  }
}

// The manifest and playlists answered compressed, with "Content-Encoding:
// gzip", as servers send text: the track plays as from plain ones.
TEST_P(RoadFaultsEndToEndTest, AGzippedManifestPlaysAsAPlainOne) {
  if (road().layout == Layout::kWholeFile) GTEST_SKIP() << "no manifest on this road";
  ASSERT_FALSE(makeRoad().empty());
  const test::ServedFiles files(service());
  size_t compressed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder())) {
    const std::string extension = entry.path().extension().string();
    if (extension != ".mpd" && extension != ".m3u8") continue;
    const std::string gzipped = entry.path().string() + ".gz";
    const test::ProgramResult made = test::runProgramMergingErrors(
        {"python3", "-c",
         "import gzip, sys; open(sys.argv[2], 'wb').write(gzip.compress(open(sys.argv[1], "
         "'rb').read()))",
         entry.path().string(), gzipped});
    ASSERT_EQ(made.exitStatus, 0) << made.output;
    test::ServedFileOptions options;
    options.contentType =
        extension == ".mpd" ? "application/dash+xml" : "application/vnd.apple.mpegurl";
    options.headers.emplace_back("Content-Encoding", "gzip");
    files.add(servedName(entry.path().filename().string()), gzipped, options);
    ++compressed;
  }
  ASSERT_GT(compressed, 0u);
  const std::string wav = mMedia.path(std::string(road().name) + "-gzip.wav");
  const test::ProgramResult run = play(trackUri(), wav);
  expectFinished(run);
  expectHeardAsDecoded(wav);
}

// The service's certificate is in no bundle the transport trusts: the track
// fails once, naming the cause, after one attempt and no retries.
TEST_P(RoadFaultsEndToEndTest, AnUntrustedPeerFailsTheTrackAfterOneAttempt) {
  ASSERT_FALSE(makeRoad().empty());
  // A bundle of a certificate authority of its own, which never signed the
  // service's certificate.
  const std::string key = mMedia.path("other-ca.key");
  const std::string certificate = mMedia.path("other-ca.pem");
  const test::ProgramResult made = test::runProgramMergingErrors(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
       certificate, "-days", "1", "-subj", "/CN=plenkor-other-ca"});
  ASSERT_EQ(made.exitStatus, 0) << made.output;
  const test::ScopedEnvironment bundle("CURL_CA_BUNDLE", certificate.c_str());
  const test::ScopedEnvironment file("SSL_CERT_FILE", certificate.c_str());
  const std::string wav = mMedia.path(std::string(road().name) + "-untrusted.wav");
  const test::ProgramResult run = playWithSettings(trackUri(), wav, runSettings(), "60");
  expectFailedOnce(run);
  EXPECT_EQ(occurrences(run.output, "TLS handshake or certificate refused"), 1u) << run.output;
  EXPECT_TRUE(heardIn(wav).empty());
  const test::ServedFiles files(service());
  EXPECT_TRUE(files.requests(servedName(road().entry)).empty())
      << "a request got past the handshake";
}

// The live road: a live DASH stream from the loopback origin, every one of
// whose segments has ended on the origin's clock when the track starts. The
// presentation delay is longer than the stream has been available, so the
// live edge is its first segment, however long a loaded machine takes to
// start the track: it moves on only once the origin's clock has gone 11.5 s
// past the stream's making, and the faulty segment still follows two played
// ones until 17.5 s. Segments go out in order from the edge and only once,
// so what was served is what must be heard.
constexpr int kLiveSeconds = 16;
constexpr int kLiveSegments = kLiveSeconds / kSegmentSeconds;
constexpr int kLiveDelaySeconds = 28;
constexpr int kLiveFaulty = 5;  // the segment's number, counted from 1 as the origin does

// Its initialisation section is fetched as the DASH list's is, by the same
// request of the same builder: the rows at it are that road's.
const Road kLiveRoad = {"live", {}, "", "", "liveurl", {".m4s"}, 0, Layout::kMp4Segments, false};

// How the live origin answered one request for a media segment.
struct LiveAnswer {
  int number;
  int status;
  std::string step;  // the body fault it took, "pass" for none
  int64_t serverMs;  // when it arrived, on the origin's clock
};

class LiveRoadFaultsEndToEndTest : public RoadFaultsEndToEndTest {
 protected:
  LiveRoadFaultsEndToEndTest() = default;
  LiveRoadFaultsEndToEndTest(int seconds, const char* bitrate)
      : RoadFaultsEndToEndTest(seconds, bitrate) {}

  // A fresh stream of the origin under `name` (letters and digits only),
  // `seconds` long; the folder its files are read from at each request.
  std::string makeStream(const std::string& name, int seconds = kLiveSeconds) {
    mStream = name;
    mStreamSegments = seconds / kSegmentSeconds;
    const std::string answer = service().fetch(
        "/_live/make?name=" + name + "&base=" + test::percentEncode(service().httpsUrl("")) +
        "&rate=48000&seconds=" + std::to_string(seconds) + "&segment=" +
        std::to_string(kSegmentSeconds) + "&delay=" + std::to_string(kLiveDelaySeconds) +
        "&age_ms=" + std::to_string(seconds * 1000 + 500));
    rapidjson::Document made;
    made.Parse(answer.c_str());
    EXPECT_TRUE(made.IsObject() && made.HasMember("folder") && made["folder"].IsString()) << answer;
    mStreamFolder = made.IsObject() && made.HasMember("folder") && made["folder"].IsString()
                        ? made["folder"].GetString()
                        : std::string();
    return mStreamFolder;
  }

  std::string segmentPath(int number) const {
    return mStreamFolder + "/" + mStream + "-chunk-0-" + std::to_string(number) + ".m4s";
  }

  std::string liveUri() const {
    return "liveurl://127.0.0.1:" + std::to_string(service().httpsPort()) + "/live/" + mStream +
           ".mpd";
  }

  // The origin's answers to the stream's media segments, in arrival order.
  std::vector<LiveAnswer> segmentAnswers() const {
    rapidjson::Document list;
    list.Parse(service().fetch("/_live/requests?name=" + mStream).c_str());
    std::vector<LiveAnswer> answers;
    if (!list.IsArray()) return answers;
    const std::string prefix = "/live/" + mStream + "-chunk-0-";
    for (const auto& each : list.GetArray()) {
      if (!each.IsObject() || !each.HasMember("path") || !each["path"].IsString() ||
          !each.HasMember("status") || !each["status"].IsInt() || !each.HasMember("step") ||
          !each["step"].IsString() || !each.HasMember("server_ms") ||
          !each["server_ms"].IsInt64()) {
        ADD_FAILURE() << "a request the origin recorded in an unknown form";
        continue;
      }
      const std::string path = each["path"].GetString();
      if (path.rfind(prefix, 0) != 0) continue;
      answers.push_back({std::atoi(path.c_str() + prefix.size()), each["status"].GetInt(),
                         each["step"].GetString(), each["server_ms"].GetInt64()});
    }
    return answers;
  }

  // The segments served, checked to be asked for in order from the first
  // one on, each once. Where a cut outlasts the transport's silence limit,
  // the answer it held is asked for again at once (`reasked`): that segment
  // counts once.
  std::vector<int> servedInOrder(bool reasked = false) const {
    std::vector<int> served;
    for (const LiveAnswer& answer : segmentAnswers()) {
      if (answer.status != 200 || answer.step != "pass") continue;
      if (reasked && !served.empty() && answer.number == served.back()) continue;
      EXPECT_TRUE(served.empty() || answer.number > served.back())
          << "segment " << answer.number << " served after " << served.back();
      served.push_back(answer.number);
    }
    return served;
  }

  // ffmpeg's decode of the initialisation segment and the segments as made.
  std::vector<float> decodeOfSegments(const std::vector<int>& numbers) const {
    std::vector<std::string> names;
    for (int number : numbers) names.push_back(std::to_string(number));
    return test::withoutLeadingSilentFrames(test::liveSegmentsDecode(
        mMade, mStream, names, mMedia.path(mStream + "-" + std::to_string(names.size()) + ".mp4")));
  }

  // The stream's files as ffmpeg made them, kept before a fault changes
  // them: what the track must sound like.
  void keepMade() {
    mMade = mStreamFolder + ".made";
    std::filesystem::remove_all(mMade);
    std::filesystem::copy(mStreamFolder, mMade, std::filesystem::copy_options::recursive);
  }

  // The segments from the first served one to the end of the stream.
  std::vector<int> fromFirstToEnd(const std::vector<int>& served) const {
    std::vector<int> numbers;
    for (int number = served.empty() ? 1 : served.front(); number <= mStreamSegments; ++number)
      numbers.push_back(number);
    return numbers;
  }

  // The media segments' bytes, each as made.
  uint64_t segmentBytes() const {
    uint64_t bytes = 0;
    for (int number = 1; number <= mStreamSegments; ++number)
      bytes += std::filesystem::file_size(segmentPath(number));
    return bytes;
  }

  // The stream a row plays, kept while others are made.
  struct LiveStream {
    std::string name;
    int segments;
    std::string folder;
    std::string made;
  };
  LiveStream stream() const { return {mStream, mStreamSegments, mStreamFolder, mMade}; }
  void setStream(const LiveStream& stream) {
    mStream = stream.name;
    mStreamSegments = stream.segments;
    mStreamFolder = stream.folder;
    mMade = stream.made;
  }

  // Puts `row`'s fault on the stream's faulty segment: its bytes spoilt, or
  // the origin's answers to it.
  void spoilFor(const FaultRow& row) {
    const bool refused = row.fault == Fault::kServerError || row.fault == Fault::kForbidden;
    // Headers that never end are an answer that never arrives whole, too.
    const bool brokenBody = row.fault == Fault::kCutEveryTime || row.fault == Fault::kLyingLength ||
                            slowAnswer(row.fault);
    const size_t spoilt = row.fault == Fault::kTwoUndecodable ? 2 : 1;
    for (size_t i = 0; i < spoilt && !refused && !brokenBody; ++i) {
      const int number = kLiveFaulty + static_cast<int>(i);
      std::string bytes = test::readFileBytes(segmentPath(number));
      ASSERT_FALSE(bytes.empty()) << segmentPath(number);
      if (row.fault == Fault::kGarbage) {
        randomise(bytes, 0, bytes.size(), 7);
      } else {
        for (const auto& [offset, size] : topLevelBoxes(bytes, "mdat")) {
          randomise(bytes, offset + 8, offset + size, static_cast<uint32_t>(7 + i));
        }
      }
      ASSERT_TRUE(test::writeFileBytes(segmentPath(number), bytes));
    }
    const std::string status = row.fault == Fault::kServerError ? "500" : "403";
    if (refused || brokenBody) {
      // The same answers as the segmented roads' files give.
      const std::string answer =
          service().fetch("/_live/fail?name=" + mStream + "&number=" + std::to_string(kLiveFaulty) +
                          "&answer=" + (refused ? status : faultSteps(row.fault, 0).back()));
      ASSERT_NE(answer.find("\"failing\""), std::string::npos) << answer;
    }
  }

  // The verdict on one row's play `run` into `wav`, of the stream in use.
  void judgeLiveFaultRow(const FaultRow& row, const test::ProgramResult& run,
                         const std::string& wav) {
    const bool brokenBody = row.fault == Fault::kCutEveryTime || row.fault == Fault::kLyingLength ||
                            slowAnswer(row.fault);
    const size_t spoilt = row.fault == Fault::kTwoUndecodable ? 2 : 1;
    const std::string status = row.fault == Fault::kServerError ? "500" : "403";
    const std::vector<int> served = servedInOrder();
    ASSERT_FALSE(served.empty()) << run.output;
    ASSERT_LT(served.front(), kLiveFaulty - 1)
        << "the track started too late to hear two segments before the fault";
    size_t faultyAnswers = 0;
    std::optional<int64_t> faultyFromMs;
    std::optional<int64_t> movedOnMs;
    for (const LiveAnswer& answer : segmentAnswers()) {
      if (answer.number == kLiveFaulty && ++faultyAnswers == 1) faultyFromMs = answer.serverMs;
      if (answer.number > kLiveFaulty && !movedOnMs) movedOnMs = answer.serverMs;
    }
    EXPECT_LE(faultyAnswers, row.maxSegmentRequests) << run.output;
    const std::vector<float> heard = heardIn(wav);
    if (row.fault == Fault::kLyingLength) {
      // A segment whose boxes and samples all came is whole, whatever
      // length its answer announced: heard, asked for once, and the next
      // one asked for without waiting out a silence limit.
      ASSERT_TRUE(faultyFromMs && movedOnMs) << run.output;
      EXPECT_EQ(faultyAnswers, 1u) << run.output;
      EXPECT_LT(*movedOnMs - *faultyFromMs, kSilenceLimitMs) << run.output;
      expectFinished(run);
      EXPECT_EQ(occurrences(run.output, "Skipped fragment #"), 0u) << run.output;
      EXPECT_EQ(recordsAt(run.output, "error"), 0u) << run.output;
      EXPECT_LE(recordsAt(run.output, "warning"), 1u) << run.output;
      mDecoded = decodeOfSegments(fromFirstToEnd(served));
      expectHeardAsDecoded(wav);
      return;
    }
    if (brokenBody) {
      // A body that never arrives whole is given up soon, not retried
      // through a long silence: the next segment is asked for within the
      // bound that the transport's silence limit leaves room for.
      ASSERT_TRUE(faultyFromMs && movedOnMs) << run.output;
      EXPECT_LE(*movedOnMs - *faultyFromMs, kBrokenBodySkipMs) << run.output;
    }
    if (row.fault != Fault::kForbidden) {
      expectFinished(run);
      // Passed over, whatever the cause, is told: one warning a segment.
      EXPECT_EQ(occurrences(run.output, "Skipped fragment #"), spoilt) << run.output;
      mDecoded = decodeOfSegments(fromFirstToEnd(served));
      SCOPED_TRACE(skipsTold(run.output));
      expectHeardAllButOneGap(heard, spoilt, Position::kMiddle, announcedSkipMs(run.output));
    } else {
      expectFailedOnce(run);
      expectRefusedFragment(run, status);
      std::vector<int> before;
      for (int number : served) {
        if (number < kLiveFaulty) before.push_back(number);
      }
      EXPECT_EQ(before, served) << "a segment after the refused one was served";
      expectHeardEverythingReceived(heard, decodeOfSegments(before));
    }
  }

  std::string mStream;
  int mStreamSegments = kLiveSegments;
  std::string mStreamFolder;
  std::string mMade;
};

// A healthy live run: each segment asked for once, in order from the live
// edge to the end, and heard as ffmpeg decodes them.
TEST_P(LiveRoadFaultsEndToEndTest, AHealthyRunAsksForEachSegmentOnceAndPlaysAsDecoded) {
  ASSERT_FALSE(makeStream("roadlivehealthy").empty());
  keepMade();
  const test::ProgramResult run = play(liveUri(), mMedia.path("live-healthy.wav"));
  expectFinished(run);
  const std::vector<int> served = servedInOrder();
  ASSERT_FALSE(served.empty());
  EXPECT_EQ(served, fromFirstToEnd(served));
  mDecoded = decodeOfSegments(served);
  expectHeardAsDecoded(mMedia.path("live-healthy.wav"));
}

// The faults that a live segment can meet, each on one segment mid-stream:
// one that cannot be heard, or whose body never arrives whole, is passed
// over, with one warning, and the rest plays in order; one whose answer
// announced more than its whole boxes is heard as it came. A segment the origin
// answers with a server error for ever is missing for good while later ones
// exist: the stream moves on past it, as it stays live. One refused for ever
// fails the track once, after every segment served before it was heard.
TEST_P(LiveRoadFaultsEndToEndTest, EachFaultIsPassedOverOrFailsTheTrackOnce) {
  // Each row plays a stream of its own: the rows that mostly wait play side
  // by side, started first, the others one after another meanwhile.
  struct Started {
    const FaultRow* row;
    LiveStream stream;
    std::string wav;
    std::future<test::ProgramResult> run;
  };
  std::vector<Started> started;
  int made = 0;
  for (const bool waiting : {true, false}) {
    for (const FaultRow& row : kFaultRows) {
      // Where a live track starts is the live edge, and it has no last
      // segment while it stays live: only a segment mid-stream meets a fault.
      if (row.position != Position::kMiddle || row.fault == Fault::kClosedAtFirst) continue;
      if (row.waits != waiting) continue;
      SCOPED_TRACE(row.name);
      ASSERT_FALSE(makeStream("roadlivefault" + std::to_string(++made)).empty());
      keepMade();
      spoilFor(row);
      if (HasFatalFailure()) return;
      const std::string wav = mMedia.path(mStream + ".wav");
      if (waiting) {
        started.push_back({&row, stream(), wav,
                           std::async(std::launch::async,
                                      [this, track = liveUri(), wav, settings = runSettings()] {
                                        return playWithSettings(track, wav, settings, "90");
                                      })});
      } else {
        judgeLiveFaultRow(row, playWithSettings(liveUri(), wav, runSettings(), "60"), wav);
      }
    }
  }
  for (Started& each : started) {
    SCOPED_TRACE(each.row->name);
    setStream(each.stream);
    judgeLiveFaultRow(*each.row, each.run.get(), each.wav);
  }
}

// The origin's media segments go quiet a quarter of the way into their
// bytes, then flow at one and a half times the rate the track plays at: the
// track stalls on the cut and resumes in order (every segment has ended on
// the origin's clock, so none is too late to be heard), soon after the data
// flows again, and plays every segment served exactly.
TEST_P(LiveRoadFaultsEndToEndTest, ACutMidTrackResumesInOrderSoonAfterTheDataFlowsAgain) {
  for (const CutRow& row : kCutRows) {
    SCOPED_TRACE(row.name);
    if (row.byHand && std::getenv("PLENKOR_REAL_TIME_ROADS") == nullptr) continue;
    ASSERT_FALSE(makeStream("roadlivecut" + std::to_string(row.seconds)).empty());
    keepMade();
    const uint64_t bytes = segmentBytes();
    // Only the media segments are cut: the manifest and the clock answer.
    const std::string hold = "/_hold?prefix=" + test::percentEncode("/live/" + mStream + "-chunk-");
    const std::string held = service().fetch(
        hold + "&after=" + std::to_string(bytes / 4) + "&ms=" + std::to_string(row.seconds * 1000) +
        "&rate=" + std::to_string(bytes * 3 / (2 * kLiveSeconds)));
    ASSERT_NE(held.find("\"prefix\""), std::string::npos) << held;
    const std::string wav = mMedia.path(mStream + ".wav");
    const test::ProgramResult run = play(liveUri(), wav, std::to_string(60 + 2 * row.seconds));
    rapidjson::Document record;
    record.Parse(service().fetch(hold).c_str());
    service().fetch(hold + "&ms=0");
    const bool resumed =
        record.IsObject() && record.HasMember("resumedMs") && record["resumedMs"].IsNumber();
    expectFinished(run);
    const std::vector<int> served = servedInOrder(row.seconds * 1000 > kSilenceLimitMs);
    ASSERT_FALSE(served.empty());
    EXPECT_EQ(served, fromFirstToEnd(served));
    mDecoded = decodeOfSegments(served);
    expectHeardAsDecoded(wav);
    ASSERT_TRUE(resumed) << "the origin never sent again";
    const double resumedMs = record["resumedMs"].GetDouble();
    // The last stall told before the data flowed again, and its end.
    const std::optional<size_t> stalled = lastStallBefore(run, resumedMs);
    ASSERT_TRUE(stalled) << "no stall before the data flowed again\n" << run.output;
    const size_t again = run.output.find("playbackStalled(false", *stalled);
    ASSERT_NE(again, std::string::npos) << run.output;
    // Counted in audio, as on the other roads: what was gathered between
    // the stall and its end is at most what the first seconds of flowing
    // data bring, besides the segment on its way at the cut.
    EXPECT_LE(static_cast<double>(bufferedToBefore(run.output, again) -
                                  std::max<int64_t>(bufferedToBefore(run.output, *stalled), 0)),
              kResumeMs * 3 / 2 + kSegmentSeconds * 1000)
        << run.output;
  }
}

// The start at the service's pace, on a short track, every road at once:
// the real-time plays overlap, so the row costs one play's time.
class RoadStartEndToEndTest : public LiveRoadFaultsEndToEndTest {
 protected:
  RoadStartEndToEndTest() : LiveRoadFaultsEndToEndTest(kStartSeconds, kStartBitrate) {}
};

// The service sends every file at one and a half times the rate the track
// plays at, from the first byte: the track starts once and never stalls, on
// a device that plays in real time, on every road and live. The service
// keeps its pace by a schedule of the bytes, however late a loaded machine
// wakes it: the second fragment is in some 0.6 s before it is due and each
// later one earlier still, while the third is on its way when the first
// ends. A reader that waits for a second fragment where one has arrived runs
// dry there. What was heard is ffmpeg's decode of what was served, and
// nothing was fetched twice.
TEST_F(RoadStartEndToEndTest, AStartAtOneAndAHalfTimesRealTimeNeverStallsOnAnyRoad) {
  struct Played {
    const Road* road;
    std::vector<std::string> served;
    std::vector<std::string> mediaFiles;
    std::vector<float> decoded;
    std::string wav;
    std::future<test::ProgramResult> run;
  };
  // Everything is made before any play starts, so that no play's start
  // meets ffmpeg's work.
  ASSERT_FALSE(makeStream("roadlivestart", kStartSeconds).empty());
  keepMade();
  std::vector<Played> plays;
  for (const Road& each : kRoads) {
    mRoad = &each;
    Played played{&each, makeRoad(), mMediaFiles, mDecoded, folder() + "-slow.wav", {}};
    ASSERT_FALSE(played.served.empty()) << each.name;
    setRate(mMediaBytes * 3 / (2 * mSeconds));
    plays.push_back(std::move(played));
  }
  const std::string throttle =
      "/_throttle?prefix=" + test::percentEncode("/live/" + mStream + "-chunk-");
  service().fetch(throttle + "&rate=" + std::to_string(segmentBytes() * 3 / (2 * kStartSeconds)));
  for (Played& played : plays) {
    mRoad = played.road;
    played.run = std::async(std::launch::async, [this, uri = trackUri(), wav = played.wav] {
      return play(uri, wav, "60", "wav:");
    });
  }
  const std::string liveWav = mMedia.path(mStream + ".wav");
  const test::ProgramResult live = play(liveUri(), liveWav, "60", "wav:");
  service().fetch(throttle + "&rate=0");
  // Every play has ended (each under its own watchdog) before any verdict.
  std::vector<test::ProgramResult> runs;
  for (Played& played : plays) runs.push_back(played.run.get());

  for (size_t i = 0; i < plays.size(); ++i) {
    SCOPED_TRACE(plays[i].road->name);
    mRoad = plays[i].road;
    mMediaFiles = plays[i].mediaFiles;
    mDecoded = plays[i].decoded;
    setRate(0);
    expectFinished(runs[i]);
    expectNoStallOnceStarted(runs[i]);
    expectHeardAsDecoded(plays[i].wav);
    expectNothingFetchedTwice(plays[i].served);
  }

  SCOPED_TRACE("live");
  expectFinished(live);
  expectNoStallOnceStarted(live);
  const std::vector<int> served = servedInOrder();
  ASSERT_FALSE(served.empty());
  EXPECT_EQ(served, fromFirstToEnd(served));
  mDecoded = decodeOfSegments(served);
  expectHeardAsDecoded(liveWav);
}

std::string roadName(const ::testing::TestParamInfo<const Road*>& info) {
  std::string name = info.param->name;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// One suite a road, so that the roads run side by side.
INSTANTIATE_TEST_SUITE_P(Progressive, RoadFaultsEndToEndTest, ::testing::Values(&kRoads[0]),
                         roadName);
INSTANTIATE_TEST_SUITE_P(DashList, RoadFaultsEndToEndTest, ::testing::Values(&kRoads[1]), roadName);
INSTANTIATE_TEST_SUITE_P(DashTemplate, RoadFaultsEndToEndTest, ::testing::Values(&kRoads[2]),
                         roadName);
INSTANTIATE_TEST_SUITE_P(DashByteRanges, RoadFaultsEndToEndTest, ::testing::Values(&kRoads[3]),
                         roadName);
INSTANTIATE_TEST_SUITE_P(HlsTs, RoadFaultsEndToEndTest, ::testing::Values(&kRoads[4]), roadName);
INSTANTIATE_TEST_SUITE_P(HlsFmp4, RoadFaultsEndToEndTest, ::testing::Values(&kRoads[5]), roadName);
INSTANTIATE_TEST_SUITE_P(Live, LiveRoadFaultsEndToEndTest, ::testing::Values(&kLiveRoad), roadName);

}  // namespace
}  // namespace plenkor
