/*
 * Turns captured playback output into facts a test can check. Representation files are joined and
 * decoded to reference samples, the heard samples are compared with them one AAC frame at a time,
 * and the verdicts are folded into runs. Sample buffers are interleaved stereo, so frame counts
 * are doubled to index them, while `lead` already counts floats. The position hook acts on the
 * player from listener calls and shares its state with the test thread under one mutex. The
 * fixture's track has to be made before its segment starts are asked for, because that fills the
 * map they are read from.
 */
#include "engine/DashSwitchSupport.h"

#include "support/PcmSamples.h"
#include "support/TestService.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace plenkor {
namespace test {

std::vector<float> dashSwitchRepresentationDecode(const MediaFolder& media,
                                                  const std::string& folder,
                                                  const std::string& name,
                                                  const std::string& representation,
                                                  size_t frames) {
  // The closing "." here and "-" below end the representation number, so "tone-init-1." does not
  // match "tone-init-10.mp4".
  const std::string init = name + "-init-" + representation + ".";
  const std::string chunk = name + "-chunk-" + representation + "-";
  std::string initFile;
  std::vector<std::string> chunks;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string file = entry.path().filename().string();
    if (file.rfind(init, 0) == 0) initFile = file;
    if (file.rfind(chunk, 0) == 0) chunks.push_back(file);
  }
  if (initFile.empty() || chunks.empty()) return {};
  // Directory order is unspecified. Sorting by name gives number order as long as the numbers are
  // zero-padded to one width.
  std::sort(chunks.begin(), chunks.end());
  std::string bytes = readFileBytes(folder + "/" + initFile);
  for (const std::string& file : chunks) bytes += readFileBytes(folder + "/" + file);
  const std::string whole = media.path(name + "-" + representation + "-whole.mp4");
  if (!writeFileBytes(whole, bytes)) return {};
  const std::vector<float> decoded = stereoFloatDecode(whole);
  // Two floats per stereo frame: the cut starts at float 2048, and for 96000 frames it ends at
  // 194048. A longer decode loses its tail, so the result holds exactly 2 * frames floats or none.
  const size_t from = 2 * kDashSwitchAacFrame;
  const size_t to = from + 2 * frames;
  if (decoded.size() < to) return {};
  return std::vector<float>(decoded.begin() + from, decoded.begin() + to);
}

float dashSwitchFrameDifference(const std::vector<float>& heard,
                                const std::vector<float>& representation, size_t lead,
                                size_t frame) {
  const size_t frameFloats = 2 * kDashSwitchAacFrame;
  const size_t start = frame * frameFloats;
  // The end is cut to both buffers, with `heard` shifted by `lead`, so that i - lead stays inside
  // it.
  const size_t end = std::min({start + frameFloats, representation.size(), heard.size() + lead});
  float worst = 0.0f;
  // Starting at `lead` keeps i - lead from wrapping below zero. With a lead of 3000, frame 0
  // (floats 0 to 2047) compares nothing and gives 0, and frame 1 starts at float 3000.
  for (size_t i = std::max(start, lead); i < end; ++i) {
    worst = std::max(worst, std::fabs(heard[i - lead] - representation[i]));
  }
  return worst;
}

float dashSwitchWorstDifference(const std::vector<float>& heard, const std::vector<float>& source,
                                size_t heardFrom, size_t sourceFrom, size_t frames) {
  const size_t lead = leadingSilence(source);
  float worst = 0.0f;
  for (size_t i = 0; i < 2 * frames; ++i) {
    const size_t at = 2 * heardFrom + i;
    const size_t from = 2 * sourceFrom + lead + i;
    // The shorter buffer ends the comparison without an error, so a range that begins past either
    // end gives 0.
    if (at >= heard.size() || from >= source.size()) break;
    worst = std::max(worst, std::fabs(heard[at] - source[from]));
  }
  return worst;
}

// The earliest deciding call in the list settles the answer, and a list with none gives false.
// Prefixes are compared because the entries carry arguments after the method name.
bool finishedBeforeFailing(const std::vector<std::string>& calls) {
  for (const std::string& call : calls) {
    if (call.rfind("finishedPlayback", 0) == 0) return true;
    if (call.rfind("trackPlaybackFailed", 0) == 0 || call.rfind("trackInitFailed", 0) == 0)
      return false;
  }
  return false;
}

std::vector<DashSwitchFrame> dashSwitchFrames(
    const std::vector<float>& heard, const std::vector<std::vector<float>>& representations,
    size_t lead) {
  std::vector<DashSwitchFrame> frames;
  if (representations.empty()) return frames;
  const size_t total = std::min(representations[0].size(), heard.size() + lead);
  const size_t frameFloats = 2 * kDashSwitchAacFrame;
  // The loop tests only where a frame starts, so a partial last frame gets an entry too: 5000
  // floats give frames 0, 1 and 2, the last with 904 floats.
  for (size_t frame = 0; frame * frameFloats < total; ++frame) {
    std::vector<float> differences;
    for (const std::vector<float>& representation : representations) {
      differences.push_back(dashSwitchFrameDifference(heard, representation, lead, frame));
    }
    // It is -1 for the first frame and after an unmatched one; the check on `before` below then
    // keeps it from being used as an index.
    const int before = frames.empty() ? -1 : frames.back().representation;
    // Equal differences go to the lowest index, since min_element returns the first smallest.
    const int closest = static_cast<int>(std::min_element(differences.begin(), differences.end()) -
                                         differences.begin());
    // Where several fit (the short last frame), the one playing goes on.
    const int chosen =
        before >= 0 && differences[before] < kDashSwitchCodecNoise ? before : closest;
    // An unmatched frame still carries the smallest difference found, which shows how far off the
    // nearest representation was.
    frames.push_back(
        {differences[chosen] < kDashSwitchCodecNoise ? chosen : -1, differences[chosen]});
  }
  return frames;
}

// Unmatched frames form runs of their own: matches 0, 0, 1, 1, -1, 1 give (0,0), (1,2), (-1,4),
// (1,5).
std::vector<std::pair<int, size_t>> dashSwitchRuns(const std::vector<DashSwitchFrame>& frames) {
  std::vector<std::pair<int, size_t>> runs;
  for (size_t f = 0; f < frames.size(); ++f) {
    if (runs.empty() || runs.back().first != frames[f].representation) {
      runs.emplace_back(frames[f].representation, f);
    }
  }
  return runs;
}

// Each run's start indexes `frames`, so both arguments must come from the same matching. The
// difference shown is that of the run's first frame.
std::string dashSwitchRunsText(const std::vector<std::pair<int, size_t>>& runs,
                               const std::vector<DashSwitchFrame>& frames) {
  std::string shown;
  for (const auto& run : runs) {
    shown += " [" + std::to_string(run.first) + " from frame " + std::to_string(run.second) +
             " worst " + std::to_string(frames[run.second].difference) + "]";
  }
  return shown;
}

std::map<size_t, std::string> dashSwitchFragmentStarts(const std::string& folder,
                                                       const std::string& name) {
  std::map<size_t, std::string> starts;
  const std::string lowestChunk = name + "-chunk-0-";
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string file = entry.path().filename().string();
    if (file.rfind(lowestChunk, 0) != 0) continue;
    const std::string bytes = readFileBytes(entry.path().string());
    // The position is that of the box's type field: the version byte follows at +4, three flag
    // bytes after it, and the decode time starts at +8.
    const size_t box = bytes.find("tfdt");
    // Sixteen bytes from the type cover the wider, 8-byte time, so the reads below stay in range
    // for either version.
    if (box == std::string::npos || box + 16 > bytes.size()) return {};
    const size_t width = bytes[box + 4] == 1 ? 8 : 4;
    uint64_t decodeTime = 0;
    for (size_t i = 0; i < width; ++i) {
      // The time is big-endian: bytes 00 01 80 00 give 98304. Without the unsigned cast a byte
      // such as 0x80 could sign-extend and overwrite the higher bits.
      decodeTime = (decodeTime << 8) | static_cast<unsigned char>(bytes[box + 8 + i]);
    }
    // Decode times count the encoder's lead-in frame.
    if (decodeTime >= kDashSwitchAacFrame) {
      // A time of 98304 is codec frame 96, stored as output frame 95 with a value like
      // "00002.m4s". Times below one frame are skipped, as the subtraction would wrap.
      starts[decodeTime / kDashSwitchAacFrame - 1] = file.substr(lowestChunk.size());
    }
  }
  return starts;
}

PositionSteps::PositionSteps(RecordingPlaybackListener& listener,
                             const std::shared_ptr<Player>& player, std::vector<Step> steps,
                             bool begun)
    : mPlayer(player), mSteps(std::move(steps)), mBegun(begun) {
  // The hook is set up last, when the members that onCall() uses are ready.
  mHook.emplace(listener, [this](const std::string& method) { onCall(method); });
}

void PositionSteps::begin() {
  std::lock_guard<std::mutex> lock(mMutex);
  mBegun = true;
}

bool PositionSteps::waitForFinish(std::chrono::steady_clock::time_point deadline) {
  // The wait does not hold mMutex, which onCall() needs in order to report the finish.
  const bool finished = mFinishedFuture.wait_until(deadline) == std::future_status::ready;
  mHook.reset();
  return finished;
}

size_t PositionSteps::taken() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mTaken;
}

// The mutex stays locked while a step runs, so a step must not call begin() or taken() on this
// object: the mutex is not recursive.
void PositionSteps::onCall(const std::string& method) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (method == "finishedPlayback") {
    // A promise takes its value once and throws on a second try, so later finishes are ignored.
    if (!mFinishedSeen) mFinished.set_value();
    mFinishedSeen = true;
    return;
  }
  if (method != "playbackProgressed" || !mBegun || mTaken == mSteps.size()) return;
  std::shared_ptr<Player> player = mPlayer.lock();
  if (!player) return;
  // With steps at 1000 and 1200 ms, a report at 1500 takes the first and the next report the
  // second.
  if (player->getPlaybackPosition() >= mSteps[mTaken].positionMs) {
    mSteps[mTaken].take(*player);
    ++mTaken;
  }
}

std::function<void(Player& player)> toQuality(QualitySetting setting) {
  return [setting](Player& player) { player.setQualitySetting(setting); };
}

// A failed ASSERT returns from this method only, so the calling test goes on unless it checks for
// a fatal failure itself.
void ToneDashFixture::makeToneTrack(const std::string& name, int seconds) {
  constexpr int kRate = 48000;
  const std::string answer = mService->fetch(
      "/_dash/make?name=" + name + "&base=" + percentEncode(mService->httpsUrl("")) +
      "&bitrates=128k&rate=48000&seconds=" + std::to_string(seconds) +
      "&gapless_delay=0&gapless_samples=" + std::to_string(seconds * kRate));
  rapidjson::Document json;
  json.Parse(answer.c_str());
  ASSERT_TRUE(json.IsObject() && json.HasMember("folder")) << answer;
  mFolder = json["folder"].GetString();
  mSource = dashSwitchRepresentationDecode(*mMedia, mFolder, name, "0",
                                           static_cast<size_t>(seconds) * kRate);
  // For 10 seconds this expects 960000 floats; it also catches the empty result of a failed
  // decode.
  ASSERT_EQ(mSource.size(), 2 * static_cast<size_t>(seconds) * kRate);
  mStarts = dashSwitchFragmentStarts(mFolder, name);
  ASSERT_FALSE(mStarts.empty());
}

// Converts a stored codec frame to stereo sample frames: frame 95 becomes 97280. An unknown number
// records a failure and gives 0, and the test goes on.
size_t ToneDashFixture::segmentStart(int number) const {
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%05d.m4s", number);
  for (const auto& start : mStarts) {
    if (start.second == suffix) return start.first * kDashSwitchAacFrame;
  }
  ADD_FAILURE() << "no start for segment " << number;
  return 0;
}

std::string ToneDashFixture::segmentName(const std::string& name, int number) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%05d", number);
  return name + "-chunk-0-" + digits + ".m4s";
}

}  // namespace test
}  // namespace plenkor
