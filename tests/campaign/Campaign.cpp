#include "campaign/Campaign.h"

#include "support/MediaFaults.h"
#include "support/MediaTool.h"
#include "support/PcmSamples.h"
#include "support/ServedFiles.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <utility>

namespace plenkor {
namespace test {

namespace {

constexpr int64_t kAacFrame = 1024;
// The WAV device plays at this rate whatever the track's.
constexpr int kDeviceRate = 48000;
// The watchdog: well past the longest wait the default settings allow a
// fault (the streaming deadline of 120 s), and the track played at the
// slowest link's pace.
constexpr int kWatchdogBaseSeconds = 240;

struct RoadForm {
  Road road;
  const char* name;
  bool segmented;
  bool hasInit;       // an initialisation section of its own
  bool singleFile;    // fragments of one file by byte range
  bool ts;            // MPEG-TS segments
  bool flacCapable;   // the road carries FLAC as well as AAC
  bool live = false;  // the service's live origin serves it
};

const RoadForm kRoadForms[] = {
    {Road::kProgressiveAacFront, "progressive-aac-moov-front", false, false, false, false, false},
    {Road::kProgressiveAacEnd, "progressive-aac-moov-end", false, false, false, false, false},
    {Road::kProgressiveMp3, "progressive-mp3", false, false, false, false, false},
    {Road::kProgressiveFlac, "progressive-flac", false, false, false, false, false},
    {Road::kDashList, "dash-list", true, true, false, false, true},
    {Road::kDashTemplate, "dash-template", true, true, false, false, true},
    {Road::kDashTimeline, "dash-timeline", true, true, false, false, true},
    {Road::kDashByteRanges, "dash-byte-ranges", true, true, true, false, true},
    {Road::kHlsTs, "hls-ts", true, false, false, true, false},
    {Road::kHlsFmp4, "hls-fmp4", true, true, false, false, true},
};

// Apart from the table the draw picks from, so that the other roads' draws
// stay as they were.
const RoadForm kLiveForm = {Road::kLive, "live", true, true, false, false, false, true};

const RoadForm& formOf(Road road) {
  if (road == Road::kLive) return kLiveForm;
  for (const RoadForm& form : kRoadForms) {
    if (form.road == road) return form;
  }
  return kRoadForms[0];
}

bool isDash(Road road) {
  return road == Road::kDashList || road == Road::kDashTemplate || road == Road::kDashTimeline ||
         road == Road::kDashByteRanges || road == Road::kLive;
}

bool atSegment(Position position) {
  return position == Position::kFirst || position == Position::kMiddle ||
         position == Position::kLast;
}

// Whether the fault can meet the track there on the road.
bool fits(const RoadForm& form, Fault fault, Position position) {
  if (fault == Fault::kNone) return position == Position::kMiddle;
  if (form.live) {
    // The live origin fails a segment by its number, with a status or a
    // body that breaks off, lies about its length or comes slowly.
    return atSegment(position) &&
           (fault == Fault::kStatusOnce || fault == Fault::kStatusTimes ||
            fault == Fault::kStatusForEver || fault == Fault::kCutEveryTime ||
            fault == Fault::kLyingLength || fault == Fault::kSlowBody);
  }
  if (fault == Fault::kCut) return position != Position::kManifest;
  if (!form.segmented) {
    // One file: its first answer, or one answer part-way through it.
    if (position != Position::kInit && position != Position::kMidBody) return false;
    return fault != Fault::kGarbage && fault != Fault::kUndecodable && fault != Fault::kGzip;
  }
  if (position == Position::kMidBody) return false;
  if (position == Position::kInit && !form.hasInit) return false;
  if (fault == Fault::kGzip) return position == Position::kManifest;
  if (fault == Fault::kUndecodable) return atSegment(position);
  return true;
}

const Fault kFaults[] = {Fault::kNone,          Fault::kCut,
                         Fault::kStall,         Fault::kGarbage,
                         Fault::kUndecodable,   Fault::kCutEveryTime,
                         Fault::kLyingLength,   Fault::kEmptyBody,
                         Fault::kStatusOnce,    Fault::kStatusTimes,
                         Fault::kStatusForEver, Fault::kSlowBody,
                         Fault::kSlowHeaders,   Fault::kClosedAfterHeaders,
                         Fault::kRedirect,      Fault::kHtmlPage,
                         Fault::kGzip};
const Position kPositions[] = {Position::kManifest, Position::kInit, Position::kFirst,
                               Position::kMiddle,   Position::kLast, Position::kMidBody};
const int kStatuses[] = {403, 404, 410, 500, 503};
const int kCuts[] = {3, 5, 20};
const Link kLinks[] = {Link::kUnthrottled, Link::kOnePointOne, Link::kOnePointFive};

template <typename T, size_t N>
T pick(std::mt19937_64& random, const T (&choices)[N]) {
  return choices[std::uniform_int_distribution<size_t>(0, N - 1)(random)];
}

std::string fmt(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The media data of every fragment in [from, to) of an MP4 made random.
void randomiseMediaData(std::string& bytes, size_t from, size_t to, uint32_t seed) {
  for (const auto& [offset, size] : topLevelBoxes(bytes, "mdat")) {
    if (offset >= from && offset < to) randomise(bytes, offset + 8, offset + size, seed);
  }
}

// A play's media as made and where its parts lie.
struct Made {
  std::string folder;
  std::string entry;               // the file the track's URI names
  std::vector<std::string> media;  // in play order, the initialisation section first
  bool hasInit = false;
  int64_t leadIn = 0;  // frames of ffmpeg's joined decode before the track's first
};

class DrawRun {
 public:
  DrawRun(const TestService& service, const Draw& draw, std::string folder)
      : mService(service), mDraw(draw), mForm(formOf(draw.road)), mFolder(std::move(folder)) {}

  DrawResult run() {
    DrawResult result;
    result.draw = mDraw;
    const auto started = std::chrono::steady_clock::now();
    try {
      make();
      mapSource();
      const PlayAllowance allowance = placeFault();
      serve();
      const PlayOutcome outcome = play();
      const PlayAllowance judged = afterServing(allowance);
      result.verdict = judge(outcome, judged);
      result.output = outcome.output;
    } catch (const std::exception& e) {
      result.setupError = e.what();
    }
    lift();
    // A folder to keep the media of plays not accounted for in, to look at.
    if (const char* keep = std::getenv("PLENKOR_CAMPAIGN_KEEP");
        keep != nullptr && !result.accounted()) {
      std::error_code ignored;
      const std::filesystem::path kept = std::filesystem::path(keep) / prefix();
      std::filesystem::remove_all(kept, ignored);
      std::filesystem::create_directories(kept, ignored);
      std::filesystem::copy(mFolder, kept, std::filesystem::copy_options::recursive, ignored);
      writeFileBytes((kept / "play.txt").string(), result.output);
    }
    result.wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return result;
  }

 private:
  std::string prefix() const {
    return (mDraw.fault == Fault::kNone ? "h" : "c") + std::to_string(mDraw.seed);
  }
  std::string servedName(const std::string& file) const { return prefix() + "/" + file; }
  std::string path(const std::string& file) const { return mFolder + "/" + file; }
  int seconds() const { return mDraw.segmentSeconds * mDraw.segments; }

  static void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
  }

  // The content: a sound whose pitch keeps moving, different on each
  // channel, so that no stretch of it matches any other.
  void make() {
    if (mForm.live) {
      makeLive();
      return;
    }
    std::filesystem::remove_all(mFolder);
    std::filesystem::create_directories(mFolder);
    const std::string rate = std::to_string(mDraw.sampleRate);
    std::vector<std::string> arguments = {
        "-f",
        "lavfi",
        "-i",
        "aevalsrc=0.3*sin(2*PI*(300+40*t)*t)+0.2*cos(2*PI*(523+17*t)*t)|"
        "0.3*sin(2*PI*(410+31*t)*t)+0.2*cos(2*PI*(260+11*t)*t):s=" +
            rate + ":d=" + std::to_string(seconds()),
        "-ar",
        rate,
        "-ac",
        "2"};
    const bool flac = mDraw.flac || mDraw.road == Road::kProgressiveFlac;
    if (mDraw.road == Road::kProgressiveMp3) {
      arguments.insert(arguments.end(), {"-c:a", "libmp3lame", "-b:a", "192k"});
    } else if (flac) {
      arguments.insert(arguments.end(), {"-c:a", "flac", "-strict", "-2"});
    } else {
      arguments.insert(arguments.end(), {"-c:a", "aac", "-b:a", "128k"});
    }
    const std::string segment = std::to_string(mDraw.segmentSeconds);
    std::string written;
    switch (mDraw.road) {
      case Road::kProgressiveAacFront:
        arguments.insert(arguments.end(), {"-movflags", "+faststart"});
        written = "track.m4a";
        break;
      case Road::kProgressiveAacEnd:
        written = "track.m4a";
        break;
      case Road::kProgressiveMp3:
        written = "track.mp3";
        break;
      case Road::kProgressiveFlac:
        written = "track.flac";
        break;
      case Road::kDashList:
        arguments.insert(arguments.end(), {"-f", "dash", "-seg_duration", segment, "-use_template",
                                           "0", "-use_timeline", "0"});
        written = "m.mpd";
        break;
      case Road::kDashTemplate:
        arguments.insert(arguments.end(), {"-f", "dash", "-seg_duration", segment, "-use_template",
                                           "1", "-use_timeline", "0"});
        written = "m.mpd";
        break;
      case Road::kDashTimeline:
        arguments.insert(arguments.end(), {"-f", "dash", "-seg_duration", segment, "-use_template",
                                           "1", "-use_timeline", "1"});
        written = "m.mpd";
        break;
      case Road::kDashByteRanges:
        arguments.insert(arguments.end(),
                         {"-f", "dash", "-seg_duration", segment, "-single_file", "1"});
        written = "m.mpd";
        break;
      case Road::kHlsTs:
        arguments.insert(arguments.end(), {"-f", "hls", "-hls_time", segment, "-hls_playlist_type",
                                           "vod", "-master_pl_name", "master.m3u8"});
        written = "index.m3u8";
        break;
      case Road::kHlsFmp4:
        arguments.insert(arguments.end(),
                         {"-f", "hls", "-hls_time", segment, "-hls_playlist_type", "vod",
                          "-hls_segment_type", "fmp4", "-master_pl_name", "master.m3u8"});
        written = "index.m3u8";
        break;
      case Road::kLive:  // made by the live origin
        break;
    }
    arguments.push_back(path(written));
    const ProgramResult made = runFfmpeg(arguments);
    check(made.succeeded(), "ffmpeg could not make the media: " + made.output);
    mMade.entry =
        mForm.road == Road::kHlsTs || mForm.road == Road::kHlsFmp4 ? "master.m3u8" : written;
    mMade.folder = mFolder;
    mManifestFile = mForm.segmented ? mMade.entry : std::string();
    // The media files in play order.
    std::vector<std::string> media;
    for (const auto& each : std::filesystem::directory_iterator(mFolder)) {
      const std::string name = each.path().filename().string();
      const std::string extension = each.path().extension().string();
      if (!mForm.segmented) {
        if (name == written) media.push_back(name);
      } else if (extension == ".m4s" || extension == ".ts" ||
                 (extension == ".mp4" && (mForm.singleFile || name.rfind("init", 0) == 0))) {
        media.push_back(name);
      }
    }
    std::sort(media.begin(), media.end(), [](const std::string& a, const std::string& b) {
      const bool aInit = a.rfind("init", 0) == 0;
      const bool bInit = b.rfind("init", 0) == 0;
      if (aInit != bInit) return aInit;
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    check(!media.empty(), "ffmpeg made no media files");
    mMade.media = media;
    mMade.hasInit = !media.empty() && media.front().rfind("init", 0) == 0;
    // The DASH muxer's AAC tracks carry the encoder's priming, which a
    // joined decode of the files keeps and the track leaves out.
    mMade.leadIn = isDash(mDraw.road) && !flac ? kAacFrame : 0;
  }

  // The live origin makes the stream (of the same sound) and serves it from
  // its own folder; a copy of its files here is what it serves.
  void makeLive() {
    std::filesystem::remove_all(mFolder);
    std::filesystem::create_directories(mFolder);
    const std::string name = prefix();
    const std::string answer = mService.fetch(
        "/_live/make?name=" + name + "&base=" + percentEncode(mService.httpsUrl("")) + "&seconds=" +
        std::to_string(seconds()) + "&segment=" + std::to_string(mDraw.segmentSeconds) +
        "&rate=" + std::to_string(mDraw.sampleRate) + "&sound=sweep");
    rapidjson::Document json;
    json.Parse(answer.c_str());
    check(json.IsObject() && json.HasMember("folder") && json["folder"].IsString() &&
              json.HasMember("availability_ms") && json["availability_ms"].IsInt64() &&
              json.HasMember("segments") && json["segments"].IsObject() &&
              json["segments"].HasMember("0") && json["segments"]["0"].IsArray(),
          "the live origin made no stream: " + answer);
    mLiveAvailabilityMs = json["availability_ms"].GetInt64();
    const std::string folder = json["folder"].GetString();
    // The segments the MPD's length names, in number order.
    std::vector<std::string> media = {name + "-init-0.m4s"};
    const auto& listed = json["segments"]["0"];
    for (rapidjson::SizeType k = 0; k < listed.Size() && k < static_cast<unsigned>(mDraw.segments);
         ++k) {
      check(listed[k].IsString(), "the live origin listed a segment without its name");
      media.push_back(listed[k].GetString());
    }
    for (const std::string& file : media) {
      std::error_code failed;
      std::filesystem::copy_file(folder + "/" + file, path(file), failed);
      check(!failed, "cannot copy the live origin's " + file);
    }
    mMade.entry = name + ".mpd";
    mMade.folder = mFolder;
    mMade.media = media;
    mMade.hasInit = true;
    mMade.leadIn = kAacFrame;
  }

  // A file's bytes as made, before any fault rewrote them: what a decode of
  // what was served needs of the parts heard.
  std::string madeBytes(const std::string& file) const {
    const auto made = mMadeBytes.find(file);
    return made != mMadeBytes.end() ? made->second : readFileBytes(path(file));
  }

  std::string joined(size_t count) const {
    std::string bytes;
    for (size_t i = 0; i < count && i < mMade.media.size(); ++i) bytes += madeBytes(mMade.media[i]);
    return bytes;
  }

  std::string decodableName(const std::string& label) const {
    if (!mForm.segmented)
      return path(label + std::filesystem::path(mMade.media[0]).extension().string());
    return path(label + (mForm.ts ? ".ts" : ".mp4"));
  }

  // Frames ffmpeg decodes of the bytes.
  int64_t framesOf(const std::string& bytes, const std::string& label) const {
    const std::string file = decodableName(label);
    check(writeFileBytes(file, bytes), "cannot write " + file);
    const int64_t frames = ffmpegSampleCount(file);
    std::filesystem::remove(file);
    return frames;
  }

  // Native frames as frames at the device's rate.
  int64_t rendered(int64_t frames) const {
    return (frames * kDeviceRate + mDraw.sampleRate / 2) / mDraw.sampleRate;
  }

  // ffmpeg's decode of the bytes at the device's rate, less the road's
  // lead-in: resampled as the engine resamples, lead-in and all, and the
  // lead-in's length at the device's rate left out after. The lead-in lies
  // only before the first segment's audio: bytes that leave the first
  // segment out (`withFirst` false) keep every frame.
  std::vector<float> decodeOfBytes(const std::string& bytes, const std::string& label,
                                   bool withFirst = true) const {
    const std::string file = decodableName(label);
    check(writeFileBytes(file, bytes), "cannot write " + file);
    std::vector<float> decoded = pcmFloats(ffmpegDecodeRaw(file, "f32le", 2));
    std::filesystem::remove(file);
    check(!decoded.empty(), "ffmpeg decoded nothing of the media");
    if (mDraw.sampleRate != kDeviceRate) decoded = resampled(decoded, label);
    const size_t leadIn =
        withFirst ? std::min<size_t>(
                        decoded.size(),
                        static_cast<size_t>(2 * (mMade.leadIn * kDeviceRate / mDraw.sampleRate)))
                  : 0;
    decoded.erase(decoded.begin(), decoded.begin() + static_cast<std::ptrdiff_t>(leadIn));
    return decoded;
  }

  std::vector<float> resampled(const std::vector<float>& decoded, const std::string& label) const {
    const std::string raw = path(label + ".raw");
    const std::string out = path(label + ".48k.raw");
    check(writeFileBytes(raw, std::string(reinterpret_cast<const char*>(decoded.data()),
                                          decoded.size() * sizeof(float))),
          "cannot write " + raw);
    const ProgramResult made =
        runFfmpeg({"-f", "f32le", "-ar", std::to_string(mDraw.sampleRate), "-ac", "2", "-i", raw,
                   "-f", "f32le", "-ar", std::to_string(kDeviceRate), "-ac", "2", out});
    check(made.succeeded(), "ffmpeg could not resample: " + made.output);
    std::vector<float> resampled = pcmFloats(readFileBytes(out));
    std::filesystem::remove(raw);
    std::filesystem::remove(out);
    return resampled;
  }

  // Everything served, as one decodable run of bytes, leaving out the
  // segments named.
  std::string servedBytes(const std::vector<int32_t>& without = {}) const {
    const auto kept = [&without](size_t k) {
      return std::find(without.begin(), without.end(), static_cast<int32_t>(k)) == without.end();
    };
    if (mForm.singleFile) {
      const std::string whole = madeBytes(mMade.media.back());
      std::string bytes =
          whole.substr(0, mFragmentOffsets.empty() ? whole.size() : mFragmentOffsets[0]);
      for (size_t k = 0; k < mFragmentOffsets.size(); ++k) {
        const size_t end = k + 1 < mFragmentOffsets.size() ? mFragmentOffsets[k + 1] : whole.size();
        if (kept(k)) bytes += whole.substr(mFragmentOffsets[k], end - mFragmentOffsets[k]);
      }
      return bytes;
    }
    if (!mForm.segmented) return madeBytes(mMade.media.front());
    const size_t first = mMade.hasInit ? 1 : 0;
    std::string bytes = first == 1 ? madeBytes(mMade.media.front()) : std::string();
    for (size_t k = first; k < mMade.media.size(); ++k) {
      if (kept(k - first)) bytes += madeBytes(mMade.media[k]);
    }
    return bytes;
  }

  // ffmpeg's decode of the media as made and where each segment lies in it.
  void mapSource() {
    mServed.sampleRate = kDeviceRate;
    const bool flac = mDraw.flac || mDraw.road == Road::kProgressiveFlac;
    mServed.codecFrame = rendered(flac                                  ? 4608
                                  : mDraw.road == Road::kProgressiveMp3 ? 1152
                                                                        : kAacFrame);
    if (mForm.singleFile) {
      const std::string whole = madeBytes(mMade.media.back());
      for (const auto& [at, size] : topLevelBoxes(whole, "moof")) mFragmentOffsets.push_back(at);
    }
    const std::string whole = servedBytes();
    std::vector<float> decoded = decodeOfBytes(whole, "whole");
    const int64_t silent = static_cast<int64_t>((leadingSilence(decoded) & ~size_t{1}) / 2);
    mServed.decoded = withoutLeadingSilentFrames(std::move(decoded));
    if (!mForm.segmented) return;
    // Segment k ends where a decode of everything up to it ends.
    std::vector<int64_t> ends;
    const size_t count =
        mForm.singleFile ? mFragmentOffsets.size() : mMade.media.size() - (mMade.hasInit ? 1 : 0);
    for (size_t k = 0; k + 1 < count; ++k) {
      std::string prefix;
      if (mForm.singleFile) {
        prefix = whole.substr(0, mFragmentOffsets[k + 1]);
      } else {
        prefix = joined((mMade.hasInit ? 1 : 0) + k + 1);
      }
      ends.push_back(rendered(framesOf(prefix, "prefix")) -
                     mMade.leadIn * kDeviceRate / mDraw.sampleRate - silent);
    }
    ends.push_back(static_cast<int64_t>(mServed.decoded.size() / 2));
    int64_t start = 0;
    for (size_t k = 0; k < ends.size(); ++k) {
      const int64_t end = std::max<int64_t>(ends[k], start);
      // The engine counts a live stream's segments by their numbers, from 1.
      mServed.segments.push_back(
          {static_cast<int32_t>(mForm.live ? k + 1 : k), start, end - start});
      start = end;
    }
    check(mServed.segments.size() >= 3, "fewer than three segments were made");
  }

  // A play that told skips is judged against ffmpeg's decode of what was
  // served without the segments it told it skipped, joined as the engine
  // joins them. A decoder's state carries across frames (AAC's noise
  // substitution draws from the decoder's own random sequence), so the audio
  // after a join follows from what was decoded before it, not from
  // everything served; and where the rendered audio is resampled, a skip
  // shifts what follows by a fraction of a frame. Each segment left out must
  // still have been told once, with its own span.
  PlayVerdict judge(const PlayOutcome& outcome, const PlayAllowance& allowance) const {
    PlayVerdict verdict = judgePlay(mServed, outcome, allowance);
    if (!mForm.segmented) return verdict;
    // The places in play order of the segments told skipped.
    std::vector<int32_t> skipped;
    const std::string told = "Skipped fragment #";
    for (size_t at = outcome.output.find(told); at != std::string::npos;
         at = outcome.output.find(told, at + 1)) {
      const int32_t index =
          std::atoi(outcome.output.c_str() + at + told.size()) - mServed.segments.front().index;
      if (index >= 0 && static_cast<size_t>(index) < mServed.segments.size() &&
          std::find(skipped.begin(), skipped.end(), index) == skipped.end()) {
        skipped.push_back(index);
      }
    }
    if (skipped.empty()) return verdict;
    ServedPlay without = mServed;
    without.segments.clear();
    // Every segment passed over leaves nothing to hear.
    if (skipped.size() < mServed.segments.size()) {
      std::vector<float> decoded =
          decodeOfBytes(servedBytes(skipped), "without",
                        std::find(skipped.begin(), skipped.end(), 0) == skipped.end());
      without.decoded = withoutLeadingSilentFrames(std::move(decoded));
    } else {
      without.decoded.clear();
    }
    std::sort(skipped.begin(), skipped.end());
    int64_t removed = 0;
    for (int32_t index : skipped) {
      ServedSegment segment = mServed.segments[static_cast<size_t>(index)];
      segment.firstFrame -= removed;
      removed += segment.frames;
      without.leftOut.push_back(segment);
    }
    return judgePlay(without, outcome, allowance);
  }

  size_t segmentCount() const { return mServed.segments.size(); }

  size_t faultySegment() const {
    switch (mDraw.position) {
      case Position::kFirst:
        return 0;
      case Position::kLast:
        return segmentCount() - 1;
      default:
        return segmentCount() / 2;
    }
  }

  // The steps of the answers that meet the fault, from its first on.
  std::vector<std::string> faultSteps(uint64_t bodyBytes) const {
    const std::string half = std::to_string(std::max<uint64_t>(bodyBytes / 2, 1));
    switch (mDraw.fault) {
      case Fault::kStall:
        return {"stall:" + half, "pass"};
      case Fault::kCutEveryTime:
        return {"half"};
      case Fault::kLyingLength:
        return {"long:5000"};
      case Fault::kEmptyBody:
        return {"empty"};
      case Fault::kStatusOnce:
        return {std::to_string(mDraw.status), "pass"};
      case Fault::kStatusTimes: {
        std::vector<std::string> steps(static_cast<size_t>(mDraw.times),
                                       std::to_string(mDraw.status));
        steps.emplace_back("pass");
        return steps;
      }
      case Fault::kStatusForEver:
        return {std::to_string(mDraw.status)};
      case Fault::kSlowBody:
        return {"slow"};
      case Fault::kSlowHeaders:
        return {"slowhead"};
      case Fault::kClosedAfterHeaders:
        return {"cut:0", "pass"};
      case Fault::kRedirect:
        return {"redirect:" + mService.httpUrl("/" + servedName(mFaultyFile)), "pass"};
      case Fault::kHtmlPage:
        return {"html"};
      case Fault::kGzip:
        return {"gzip"};
      default:
        return {"pass"};
    }
  }

  static bool endless(const std::vector<std::string>& steps) { return steps.back() != "pass"; }

  // Rewrites or scripts the faulty part; what the play may do about it.
  PlayAllowance placeFault() {
    PlayAllowance allowance;
    allowance.healthy = mDraw.fault == Fault::kNone;
    if (mDraw.fault == Fault::kNone) return allowance;
    const bool segmentFault = mForm.segmented && atSegment(mDraw.position);
    const size_t segment = faultySegment();
    const Fault fault = mDraw.fault;
    const bool fourHundreds = mDraw.status < 500;
    switch (fault) {
      case Fault::kCut:
      case Fault::kStall:
      case Fault::kClosedAfterHeaders:
      case Fault::kGzip:
        break;
      case Fault::kRedirect:
        allowance.failure = true;
        break;
      case Fault::kStatusOnce:
      case Fault::kStatusTimes:
        allowance.failure = fourHundreds;
        break;
      case Fault::kStatusForEver:
        allowance.failure = true;
        break;
      case Fault::kGarbage:
      case Fault::kUndecodable:
      case Fault::kCutEveryTime:
      case Fault::kLyingLength:
        allowance.skip = segmentFault;
        allowance.failure = !segmentFault;
        break;
      default:
        allowance.skip = segmentFault;
        allowance.failure = true;
        break;
    }
    if (segmentFault) allowance.failureNotBefore = mServed.segments[segment].firstFrame;
    const auto seed = static_cast<uint32_t>(mDraw.seed * 7919 + 13);

    if (mForm.live) {
      // A live segment refused for ever may also be passed over, told, as
      // the live edge moves on.
      if (fault == Fault::kStatusForEver) allowance.skip = true;
      mLiveFailure = liveFailure(segment);
      return allowance;
    }

    // The cut: once the bytes before the faulty part went out.
    if (fault == Fault::kCut) {
      uint64_t before = mForm.segmented
                            ? static_cast<uint64_t>(std::filesystem::file_size(path(mMade.entry)))
                            : 0;
      uint64_t total = before;
      for (const std::string& file : mMade.media) total += std::filesystem::file_size(path(file));
      uint64_t at = total / 2;
      if (mForm.segmented && !mForm.singleFile) {
        const size_t first = mMade.hasInit ? 1 : 0;
        at = before;
        if (mDraw.position != Position::kInit) {
          for (size_t i = 0; i < first + segment; ++i)
            at += std::filesystem::file_size(path(mMade.media[i]));
          at += std::filesystem::file_size(path(mMade.media[first + segment])) / 2;
        }
      } else if (mForm.singleFile) {
        at = before + (mDraw.position == Position::kInit ? 0 : mFragmentOffsets[segment]);
      } else if (mDraw.position == Position::kInit) {
        at = 0;
      }
      mCut = "/_hold?prefix=" + percentEncode("/" + prefix() + "/") +
             "&after=" + std::to_string(at) + "&ms=" + std::to_string(mDraw.cutSeconds * 1000) +
             "&rate=" + std::to_string(linkRate());
      return allowance;
    }

    // The file that meets it.
    if (mDraw.position == Position::kManifest) {
      mFaultyFile = mManifestFile;
    } else if (!mForm.segmented || mForm.singleFile) {
      mFaultyFile = mMade.media.back();
    } else if (mDraw.position == Position::kInit) {
      mFaultyFile = mMade.media.front();
    } else {
      mFaultyFile = mMade.media[(mMade.hasInit ? 1 : 0) + segment];
    }
    std::string bytes = readFileBytes(path(mFaultyFile));
    check(!bytes.empty(), "cannot read " + mFaultyFile);
    mMadeBytes[mFaultyFile] = bytes;

    if (fault == Fault::kGarbage || fault == Fault::kUndecodable) {
      if (mForm.singleFile && mDraw.position != Position::kManifest) {
        const size_t from = mDraw.position == Position::kInit ? 0 : mFragmentOffsets[segment];
        const size_t to = mDraw.position == Position::kInit       ? mFragmentOffsets[0]
                          : segment + 1 < mFragmentOffsets.size() ? mFragmentOffsets[segment + 1]
                                                                  : bytes.size();
        if (fault == Fault::kGarbage) {
          randomise(bytes, from, to, seed);
        } else {
          randomiseMediaData(bytes, from, to, seed);
        }
      } else if (fault == Fault::kGarbage) {
        randomise(bytes, 0, bytes.size(), seed);
      } else if (mForm.ts) {
        randomiseTsPayload(bytes, seed);
      } else {
        randomiseMediaData(bytes, 0, bytes.size(), seed);
      }
      check(writeFileBytes(path(mFaultyFile), bytes), "cannot write " + mFaultyFile);
      return allowance;
    }

    // Scripted answers.
    std::vector<std::string> steps;
    if (mForm.singleFile && mDraw.position != Position::kManifest) {
      // One request for the initialisation section and index, then one per
      // fragment: the faulty one's answers only meet the fault.
      const size_t before = mDraw.position == Position::kInit ? 0 : 1 + segment;
      const uint64_t size = mDraw.position == Position::kInit ? mFragmentOffsets[0]
                            : segment + 1 < mFragmentOffsets.size()
                                ? mFragmentOffsets[segment + 1] - mFragmentOffsets[segment]
                                : bytes.size() - mFragmentOffsets[segment];
      steps.assign(before, "pass");
      std::vector<std::string> fault = faultSteps(size);
      if (endless(fault)) fault = {fault[0], fault[0], "pass"};
      steps.insert(steps.end(), fault.begin(), fault.end());
    } else if (!mForm.segmented && mDraw.position == Position::kMidBody) {
      steps = {"cut:" + std::to_string(bytes.size() / 2)};
      const std::vector<std::string> fault = faultSteps(bytes.size() / 2);
      steps.insert(steps.end(), fault.begin(), fault.end());
      // What a failure must not lose is what arrived, told by the
      // service's log once the play is over: the engine chooses its ranges.
      mJudgeDelivered = mDraw.road != Road::kProgressiveAacEnd;
    } else {
      steps = faultSteps(bytes.size());
    }
    mSteps = steps;
    return allowance;
  }

  // The origin's failure of the live segment (numbered from 1).
  std::string liveFailure(size_t segment) const {
    std::string answer = std::to_string(mDraw.status);
    std::string count;
    switch (mDraw.fault) {
      case Fault::kStatusOnce:
        count = "1";
        break;
      case Fault::kStatusTimes:
        count = std::to_string(mDraw.times);
        break;
      case Fault::kCutEveryTime:
        answer = "cut:" + std::to_string(std::max<uintmax_t>(
                              std::filesystem::file_size(path(mMade.media[1 + segment])) / 2, 1));
        break;
      case Fault::kLyingLength:
        answer = "long:5000";
        break;
      case Fault::kSlowBody:
        answer = "slow:1";
        break;
      default:
        break;
    }
    return "/_live/fail?name=" + prefix() + "&number=" + std::to_string(segment + 1) +
           "&answer=" + percentEncode(answer) + (count.empty() ? "" : "&count=" + count);
  }

  // The allowance as the served answers leave it.
  PlayAllowance afterServing(PlayAllowance allowance) const {
    if (!mJudgeDelivered) return allowance;
    const std::string bytes = madeBytes(mFaultyFile);
    const uint64_t delivered = deliveredPrefix(bytes.size());
    allowance.failureNotBefore = delivered == 0 ? 0 : receivedFrames(bytes.substr(0, delivered));
    return allowance;
  }

  // How far the faulty file reached the engine without a gap from its first
  // byte, by the service's log of what each answer sent: the range asked
  // for (the whole file without one), or the part of it that a cut, a
  // stall or a half answer let through; an answer that was not the file
  // (or not as asked) sent none.
  uint64_t deliveredPrefix(uint64_t size) const {
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (const ServedFileRequest& request :
         ServedFiles(mService).requests(servedName(mFaultyFile))) {
      if (request.method != "GET") continue;
      uint64_t first = 0;
      uint64_t end = size;
      if (request.range) {
        unsigned long long from = 0;
        unsigned long long to = 0;
        const int read = std::sscanf(request.range->c_str(), "bytes=%llu-%llu", &from, &to);
        if (read < 1) continue;
        first = from;
        if (read == 2) end = std::min<uint64_t>(to + 1, size);
      }
      if (first >= end) continue;
      const std::string kind = request.step.substr(0, request.step.find(':'));
      if (kind == "cut" || kind == "stall") {
        end = std::min<uint64_t>(
            end, first + std::strtoull(request.step.c_str() + kind.size() + 1, nullptr, 10));
      } else if (kind == "half") {
        end = first + (end - first) / 2;
      } else if (kind != "pass" && kind != "200" && kind != "long") {
        continue;
      }
      spans.emplace_back(first, end);
    }
    uint64_t reach = 0;
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [first, end] : spans) {
        if (first <= reach && end > reach) {
          reach = end;
          grew = true;
        }
      }
    }
    return reach;
  }

  // Frames ffmpeg decodes of the bytes that arrived of a plain file, less a
  // codec frame that a cut may leave whole or not.
  int64_t receivedFrames(const std::string& received) const {
    const int64_t frames = rendered(framesOf(received, "received"));
    return std::max<int64_t>(frames - 2 * mServed.codecFrame, 0);
  }

  uint64_t linkRate() const {
    if (mDraw.link == Link::kUnthrottled) return 0;
    uint64_t total = 0;
    for (const std::string& file : mMade.media) total += std::filesystem::file_size(path(file));
    const double factor = mDraw.link == Link::kOnePointOne ? 1.1 : 1.5;
    return static_cast<uint64_t>(static_cast<double>(total) * factor / seconds());
  }

  // The paths of the draw's media, to throttle.
  std::string mediaPrefix() const {
    return mForm.live ? "/live/" + prefix() + "-" : "/" + prefix() + "/";
  }

  void serve() {
    if (mForm.live) {
      serveLive();
      return;
    }
    const ServedFiles files(mService);
    for (const auto& each : std::filesystem::directory_iterator(mFolder)) {
      const std::string name = each.path().filename().string();
      if (name == mFaultyFile && !mSteps.empty()) {
        files.add(servedName(name), each.path(), withSteps(mSteps));
      } else {
        files.add(servedName(name), each.path());
      }
    }
    throttle();
    if (!mCut.empty())
      check(mService.fetch(mCut).find("\"prefix\"") != std::string::npos, "no cut");
  }

  void throttle() const {
    const uint64_t rate = linkRate();
    if (rate > 0) {
      mService.fetch("/_throttle?prefix=" + percentEncode(mediaPrefix()) +
                     "&rate=" + std::to_string(rate));
    }
  }

  // The origin's clock set back to the stream's start, so that its first
  // segment becomes available as the play begins, however long making and
  // decoding the media took; then the failure.
  void serveLive() const {
    const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    check(mService.fetch("/_live/clock?name=" + prefix() +
                         "&offset_ms=" + std::to_string(mLiveAvailabilityMs - nowMs))
                  .find("\"now_ms\"") != std::string::npos,
          "the live origin's clock was not set");
    throttle();
    if (!mLiveFailure.empty()) {
      check(mService.fetch(mLiveFailure).find("\"failing\"") != std::string::npos,
            "the live origin took no failure: " + mLiveFailure);
    }
  }

  void lift() {
    mService.fetch("/_throttle?prefix=" + percentEncode(mediaPrefix()) + "&rate=0");
    if (!mCut.empty()) {
      mService.fetch("/_hold?prefix=" + percentEncode("/" + prefix() + "/") + "&ms=0");
    }
  }

  std::string uri() const {
    if (mForm.live) {
      return "liveurl://127.0.0.1:" + std::to_string(mService.httpsPort()) + "/live/" + prefix() +
             ".mpd";
    }
    const std::string where =
        "127.0.0.1:" + std::to_string(mService.httpsPort()) + "/" + servedName(mMade.entry);
    if (!mForm.segmented) return "https://" + where;
    return (isDash(mDraw.road) ? "dashurl://" : "hlsurl://") + where;
  }

  PlayOutcome play() const {
    const std::string wav = path("out.wav");
    const int watchdog = kWatchdogBaseSeconds + 3 * seconds() + 2 * mDraw.cutSeconds;
    std::vector<std::string> argv = {"timeout", "-s", "KILL", std::to_string(watchdog)};
#ifdef PLENKOR_PLAY_PROGRAM
    argv.push_back(PLENKOR_PLAY_PROGRAM);
#endif
    // A play looked into shows more of its log; the judge reads only its
    // warning and error records.
    if (const char* level = std::getenv("PLENKOR_CAMPAIGN_LOG_LEVEL"))
      argv.insert(argv.end(), {"--log-level", level});
    argv.insert(argv.end(), {"--device", "wav-fast:" + wav, uri()});
    const ProgramResult run = runProgramMergingErrors(argv);
    PlayOutcome outcome;
    outcome.output = run.output;
    outcome.exitStatus = run.exitStatus;
    outcome.hung = run.exitStatus == 137 || run.exitStatus < 0;
    if (std::filesystem::exists(wav))
      outcome.rendered = withoutLeadingSilentFrames(stereoFloatDecode(wav));
    return outcome;
  }

  const TestService& mService;
  const Draw mDraw;
  const RoadForm& mForm;
  const std::string mFolder;
  Made mMade;
  std::string mManifestFile;
  std::vector<size_t> mFragmentOffsets;
  ServedPlay mServed;
  std::string mFaultyFile;
  std::vector<std::string> mSteps;
  // Whether a failure is judged by the bytes the service sent before it.
  bool mJudgeDelivered = false;
  std::string mCut;
  std::map<std::string, std::string> mMadeBytes;
  int64_t mLiveAvailabilityMs = 0;
  std::string mLiveFailure;
};

}  // namespace

const char* roadName(Road road) { return formOf(road).name; }

const char* faultName(Fault fault) {
  switch (fault) {
    case Fault::kNone:
      return "none";
    case Fault::kCut:
      return "cut";
    case Fault::kStall:
      return "stall";
    case Fault::kGarbage:
      return "garbage";
    case Fault::kUndecodable:
      return "undecodable";
    case Fault::kCutEveryTime:
      return "cut-every-request";
    case Fault::kLyingLength:
      return "lying-length";
    case Fault::kEmptyBody:
      return "empty-body";
    case Fault::kStatusOnce:
      return "status-once";
    case Fault::kStatusTimes:
      return "status-n-times";
    case Fault::kStatusForEver:
      return "status-for-ever";
    case Fault::kSlowBody:
      return "1-byte/s-body";
    case Fault::kSlowHeaders:
      return "1-byte/s-headers";
    case Fault::kClosedAfterHeaders:
      return "closed-after-headers";
    case Fault::kRedirect:
      return "redirect-other-port";
    case Fault::kHtmlPage:
      return "html-200";
    case Fault::kGzip:
      return "gzip";
  }
  return "?";
}

const char* positionName(Position position) {
  switch (position) {
    case Position::kManifest:
      return "manifest";
    case Position::kInit:
      return "init";
    case Position::kFirst:
      return "first";
    case Position::kMiddle:
      return "middle";
    case Position::kLast:
      return "last";
    case Position::kMidBody:
      return "mid-body";
  }
  return "?";
}

const char* linkName(Link link) {
  switch (link) {
    case Link::kUnthrottled:
      return "unthrottled";
    case Link::kOnePointOne:
      return "1.1x";
    case Link::kOnePointFive:
      return "1.5x";
  }
  return "?";
}

std::string Draw::describe() const {
  std::string fault = faultName(this->fault);
  if (this->fault == Fault::kStatusOnce || this->fault == Fault::kStatusTimes ||
      this->fault == Fault::kStatusForEver) {
    fault = std::to_string(status) + " " +
            (this->fault == Fault::kStatusOnce    ? "once"
             : this->fault == Fault::kStatusTimes ? std::to_string(times) + " times"
                                                  : "for ever");
  } else if (this->fault == Fault::kCut) {
    fault = "cut of " + std::to_string(cutSeconds) + " s";
  }
  const bool plain = road == Road::kProgressiveAacFront || road == Road::kProgressiveAacEnd ||
                     road == Road::kProgressiveMp3 || road == Road::kProgressiveFlac;
  const std::string codec = road == Road::kProgressiveMp3            ? "mp3"
                            : road == Road::kProgressiveFlac || flac ? "flac"
                                                                     : "aac";
  return std::string(road == Road::kLive ? "live seed " : "seed ") + std::to_string(seed) + ": " +
         roadName(road) + " " + codec + " " + std::to_string(sampleRate) + " Hz " +
         (plain ? std::to_string(segmentSeconds * segments) + " s"
                : std::to_string(segmentSeconds) + " s x " + std::to_string(segments)) +
         ", " + fault + " at " + positionName(position) + ", " + linkName(link);
}

Draw drawPlay(uint64_t seed) {
  std::mt19937_64 random(seed);
  Draw draw;
  draw.seed = seed;
  const RoadForm& form = kRoadForms[std::uniform_int_distribution<size_t>(
      0, sizeof kRoadForms / sizeof kRoadForms[0] - 1)(random)];
  draw.road = form.road;
  draw.flac = form.flacCapable && std::uniform_int_distribution<int>(0, 3)(random) == 0;
  draw.sampleRate = std::uniform_int_distribution<int>(0, 1)(random) == 0 ? 44100 : 48000;
  draw.segmentSeconds = std::uniform_int_distribution<int>(1, 6)(random);
  draw.segments = std::max(4, (12 + draw.segmentSeconds - 1) / draw.segmentSeconds);
  do {
    draw.fault = pick(random, kFaults);
    draw.position = pick(random, kPositions);
  } while (!fits(form, draw.fault, draw.position));
  draw.status = pick(random, kStatuses);
  draw.times = std::uniform_int_distribution<int>(2, 3)(random);
  draw.cutSeconds = pick(random, kCuts);
  draw.link = pick(random, kLinks);
  return draw;
}

Draw drawLivePlay(uint64_t seed) {
  // A generator of its own: live seed N is no other road's seed N.
  std::mt19937_64 random(seed ^ 0x6c6976652d726f61ULL);
  Draw draw;
  draw.seed = seed;
  draw.road = Road::kLive;
  draw.sampleRate = std::uniform_int_distribution<int>(0, 1)(random) == 0 ? 44100 : 48000;
  // A live play lasts as long as its audio: a few seconds of it.
  draw.segmentSeconds = std::uniform_int_distribution<int>(1, 3)(random);
  draw.segments = std::max(3, 8 / draw.segmentSeconds);
  do {
    draw.fault = pick(random, kFaults);
    draw.position = pick(random, kPositions);
  } while (!fits(kLiveForm, draw.fault, draw.position));
  draw.status = pick(random, kStatuses);
  draw.times = std::uniform_int_distribution<int>(2, 3)(random);
  draw.link = pick(random, kLinks);
  return draw;
}

std::vector<Draw> campaignDraws(uint64_t from, uint64_t count) {
  std::vector<Draw> draws;
  uint64_t seed = from;
  uint64_t liveSeed = from;
  for (uint64_t i = 0; i < count; ++i)
    draws.push_back(i % 11 == 10 ? drawLivePlay(liveSeed++) : drawPlay(seed++));
  return draws;
}

Draw healthyPlay(uint64_t seed) {
  Draw draw = drawPlay(seed);
  draw.fault = Fault::kNone;
  draw.position = Position::kMiddle;
  return draw;
}

DrawResult runDraw(const TestService& service, const Draw& draw, const std::string& folder) {
  return DrawRun(service, draw, folder).run();
}

std::string DrawResult::report() const {
  std::string text = draw.describe() + ": ";
  if (!setupError.empty()) return text + "NOT RUN: " + setupError + "\n";
  text += verdict.accounted() ? "accounted" : "UNACCOUNTED";
  text += " (" + fmt("%.1f", wallSeconds) + " s)\n";
  for (const std::string& problem : verdict.problems) text += "    " + problem + "\n";
  if (!verdict.accounted() && std::getenv("PLENKOR_CAMPAIGN_SHOW") != nullptr) {
    text += "  plenkor-play printed:\n" + output;
  }
  return text;
}

std::string campaignTable(const std::vector<DrawResult>& results) {
  struct Count {
    size_t accounted = 0;
    size_t unaccounted = 0;
  };
  using Table = std::map<std::string, Count>;
  std::map<std::string, Table> byDimension;
  size_t accounted = 0;
  for (const DrawResult& result : results) {
    const Draw& draw = result.draw;
    const std::string codec = draw.road == Road::kProgressiveMp3                 ? "mp3"
                              : draw.road == Road::kProgressiveFlac || draw.flac ? "flac"
                                                                                 : "aac";
    const std::pair<const char*, std::string> values[] = {
        {"1 road", roadName(draw.road)},
        {"2 fault", faultName(draw.fault)},
        {"3 position", positionName(draw.position)},
        {"4 link", linkName(draw.link)},
        {"5 content", codec + " " + std::to_string(draw.sampleRate) + " Hz"},
    };
    for (const auto& [dimension, value] : values) {
      Count& count = byDimension[dimension][value];
      (result.accounted() ? count.accounted : count.unaccounted)++;
    }
    if (result.accounted()) ++accounted;
  }
  std::ostringstream out;
  out << results.size() << " draws: " << accounted << " accounted, " << results.size() - accounted
      << " unaccounted\n";
  for (const auto& [dimension, table] : byDimension) {
    out << "\n" << dimension.substr(2) << "\n";
    char line[160];
    std::snprintf(line, sizeof line, "  %-28s %6s %9s %11s\n", "", "draws", "accounted",
                  "unaccounted");
    out << line;
    for (const auto& [value, count] : table) {
      std::snprintf(line, sizeof line, "  %-28s %6zu %9zu %11zu\n", value.c_str(),
                    count.accounted + count.unaccounted, count.accounted, count.unaccounted);
      out << line;
    }
  }
  out << "\nUnaccounted draws:\n";
  for (const DrawResult& result : results) {
    if (!result.accounted()) out << result.report();
  }
  return out.str();
}

}  // namespace test
}  // namespace plenkor
