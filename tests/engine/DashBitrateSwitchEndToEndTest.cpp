// A DASH track of four representations played through the public Player API
// while the host changes the streaming quality: the selectors move the track
// down to the lowest representation and back up, each time with a warm-up
// fragment, and the rendered audio follows each representation as ffmpeg
// decodes it.
#include "engine/DashSwitchSupport.h"
#include "engine/EngineTestSupport.h"
#include "http/HttpTestSupport.h"
#include "support/DispatcherFixture.h"
#include "support/MediaTool.h"
#include "support/PcmSamples.h"
#include "support/SegmentBaseFiles.h"
#include "support/ServedFiles.h"
#include "support/ServiceJournal.h"
#include "support/TestService.h"

#include "metrics/Metrics.h"
#include "metrics/MetricsEvent.h"
#include "platform/audio/AudioDeviceBackend.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace plenkor {
namespace {

// The ABR events the tracks report, name and flex attributes.
class DashSwitchAbrRecorder : public Metrics::MetricReporter {
 public:
  struct Recorded {
    std::string name;
    MetricsEvent::Attributes attributes;
    std::string at(const std::string& key) const {
      const auto found = attributes.find(key);
      return found == attributes.end() ? std::string("(none)") : found->second;
    }
    int64_t number(const std::string& key) const {
      try {
        return static_cast<int64_t>(std::stod(at(key)));
      } catch (const std::exception&) {
        return -1;
      }
    }
  };
  void report(const MetricsEvent& event) override {
    std::lock_guard<std::mutex> lock(mMutex);
    if (event.getName().rfind("PlenkorABR", 0) == 0)
      mEvents.push_back({event.getName(), event.getAttributes()});
  }
  std::vector<Recorded> events() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEvents;
  }

 private:
  mutable std::mutex mMutex;
  std::vector<Recorded> mEvents;
};

constexpr int kDashSwitchRate = 48000;
constexpr int kDashSwitchSeconds = 20;
constexpr int64_t kDashSwitchFrames = int64_t{kDashSwitchSeconds} * kDashSwitchRate;
using test::kDashSwitchAacFrame;
using test::kDashSwitchCodecNoise;

class DashBitrateSwitchEndToEndTest : public test::LoopbackEngineFixture {
 protected:
  // The real-time WAV device, so that the buffer ahead of playback stays as
  // small as the settings below make it.
  DashBitrateSwitchEndToEndTest()
      : LoopbackEngineFixture({ServiceLife::kTest, "plenkor-dash-switch", /*trustService=*/true,
                               /*wavDevice=*/true}) {}

  void SetUp() override {
    LoopbackEngineFixture::SetUp();
    reportMetricsTo(mRecorder);
  }

  // Four AAC representations of a 48 kHz tone (or of the service's other
  // `signal`) made by the service's DASH maker (2 s segments), and each one
  // as ffmpeg decodes it.
  void makeContent(const std::string& name, int seconds, std::string& folder,
                   std::vector<std::vector<float>>& representations,
                   const std::string& signal = "tone") {
    const int64_t frames = int64_t{seconds} * kDashSwitchRate;
    const std::string answer = mService->fetch(
        "/_dash/make?name=" + name + "&base=" + test::percentEncode(mService->httpsUrl("")) +
        "&bitrates=48k,96k,160k,256k&rate=48000&seconds=" + std::to_string(seconds) +
        "&gapless_delay=0&gapless_samples=" + std::to_string(frames) + "&signal=" + signal);
    rapidjson::Document json;
    json.Parse(answer.c_str());
    ASSERT_TRUE(json.IsObject() && json.HasMember("folder")) << answer;
    folder = json["folder"].GetString();
    for (const char* id : {"0", "1", "2", "3"}) {
      representations.push_back(test::dashSwitchRepresentationDecode(*mMedia, folder, name, id,
                                                                     static_cast<size_t>(frames)));
      ASSERT_EQ(representations.back().size(), 2 * static_cast<size_t>(frames)) << id;
    }
  }

  // A player with no services of its own to reach, which keeps at most
  // `aheadMs` buffered; `settings` adds members to the "zarnel" object.
  void initSwitchingPlayer(int64_t aheadMs, const std::string& settings) {
    const std::string ahead = std::to_string(aheadMs);
    const std::string members = settings +
                                R"("prebuffer": {"default": {"initialTargetDurationMS": )" + ahead +
                                R"(, "maxTargetDurationMS": )" + ahead + "}},";
    initPlayer([&members](PlayerConfig& config) {
      std::ofstream(config.configFilePath, std::ios::binary | std::ios::trunc)
          << test::minimalSettings(members);
    });
    mPlayer->setProgressInterval(100);
  }

  // The heard audio, 1024-sample frame by frame, as runs of one representation.
  struct Heard {
    std::vector<float> samples;
    size_t lead = 0;
    std::vector<test::DashSwitchFrame> frames;
    std::vector<std::pair<int, size_t>> runs;
  };
  // Ends the engine (the WAV file is complete once it and its device are
  // gone) and reads what was heard, as long as the source.
  void hear(const std::vector<std::vector<float>>& representations, Heard& heard) {
    closeWavDevice();
    heard.samples = test::withoutLeadingSilence(test::stereoFloatDecode(mWav));
    heard.lead = test::leadingSilence(representations[3]);
    heard.frames = test::dashSwitchFrames(heard.samples, representations, heard.lead);
    heard.runs = test::dashSwitchRuns(heard.frames);
    // Where the heard frames came from tells where a wrong length arose.
    SCOPED_TRACE("output frames by representation:" +
                 test::dashSwitchRunsText(heard.runs, heard.frames));
    ASSERT_EQ(heard.samples.size() + heard.lead, representations[3].size());
  }

  std::shared_ptr<DashSwitchAbrRecorder> mRecorder = std::make_shared<DashSwitchAbrRecorder>();
};

// Starts at the fixed setting (the highest of the four representations),
// goes to the alternate fixed setting (the lowest) after 2 s and back after
// 8 s. The output, 1024-sample frame by frame, runs highest, lowest, highest
// exactly as ffmpeg decodes each representation at the same place, the
// switches where fragments start: no lag, nothing lost or repeated, as many
// samples as the source. Both switches decode a warm-up fragment first, so
// that no frame after either one is a cold decoder's. Noise, so that each
// representation is heard as itself: the lowest one entered part-way
// equals its whole decode only when it has no noise-substituted bands.
TEST_F(DashBitrateSwitchEndToEndTest, QualityChangesSwitchDownAndUpWithWarmupAtTheFragmentEdges) {
  const std::string name = "abr-switch-e2e";
  std::string folder;
  std::vector<std::vector<float>> representations;
  makeContent(name, kDashSwitchSeconds, folder, representations, "noise");
  if (HasFatalFailure()) return;
  // Two fragments ahead at most, so that a quality change reaches the
  // fragments still to come.
  initSwitchingPlayer(4000, "");
  mPlayer->setQualitySetting(QualitySetting::kFixedBitrate);

  test::PositionSteps steps(*mPlaybackListener, mPlayer,
                            {{2000, test::toQuality(QualitySetting::kFixedBitrateAlternate)},
                             {8000, test::toQuality(QualitySetting::kFixedBitrate)}});
  const std::string uri =
      "dashurl://127.0.0.1:" + std::to_string(mService->httpsPort()) + "/" + name + ".mpd";
  const TrackListResult played = mPlayer->play({uri});
  ASSERT_EQ(played.error.code, EngineError::kNoError);
  // Only a guard against a hung engine.
  ASSERT_TRUE(steps.waitForFinish(std::chrono::steady_clock::now() + test::kPoolTimeout));
  ASSERT_EQ(steps.taken(), 2u) << "the quality changed fewer times than asked";
  EXPECT_TRUE(mPlaybackListener->failures().empty());
  Heard heard;
  hear(representations, heard);
  if (HasFatalFailure()) return;
  const std::vector<test::DashSwitchFrame>& frames = heard.frames;
  const std::vector<std::pair<int, size_t>>& runs = heard.runs;
  SCOPED_TRACE("output frames by representation:" + test::dashSwitchRunsText(runs, frames));
  // Highest, lowest, highest, every frame within codec noise of the one
  // playing: the first frame after each switch as well.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].first, 3);
  EXPECT_EQ(runs[1].first, 0);
  EXPECT_EQ(runs[2].first, 3);
  const size_t downSwitchFrame = runs[1].second;
  const size_t upSwitchFrame = runs[2].second;

  // Each switch is where a fragment starts.
  const std::map<size_t, std::string> fragmentStarts = test::dashSwitchFragmentStarts(folder, name);
  ASSERT_FALSE(fragmentStarts.empty());
  EXPECT_EQ(fragmentStarts.count(downSwitchFrame), 1u);
  EXPECT_EQ(fragmentStarts.count(upSwitchFrame), 1u);

  // Highest for the first span, lowest for the second; the summary closes
  // the period when the setting leaves the alternate one, and the switch
  // back up under the fixed setting is counted but not reported.
  const std::vector<DashSwitchAbrRecorder::Recorded> events = mRecorder->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "PlenkorABRBitrateChanged");
  EXPECT_EQ(events[1].name, "PlenkorABRBitrateChanged");
  EXPECT_EQ(events[2].name, "PlenkorABREnded");
  for (const auto& event : events) EXPECT_EQ(event.at("flexStr1"), "dashurl") << event.name;
  const int64_t downSwitchMs =
      static_cast<int64_t>(downSwitchFrame * kDashSwitchAacFrame * 1000 / kDashSwitchRate);
  const int64_t upSwitchMs =
      static_cast<int64_t>(upSwitchFrame * kDashSwitchAacFrame * 1000 / kDashSwitchRate);
  std::string values;
  for (const auto& event : events) {
    values += " " + event.name + "(" + event.at("flexNum1") + "," + event.at("flexNum2") + "," +
              event.at("flexNum3") + "," + event.at("flexNum4") + ")";
  }
  SCOPED_TRACE(values + "; switches at " + std::to_string(downSwitchMs) + " and " +
               std::to_string(upSwitchMs) + " ms");
  EXPECT_GT(events[0].number("flexNum2"), events[1].number("flexNum2"));
  EXPECT_GT(events[1].number("flexNum2"), 0);
  // Played at the highest rate from the start until the reader moved to the
  // fragment where the lowest representation begins.
  EXPECT_NEAR(events[0].number("flexNum1"), downSwitchMs, 1);
  // At the lowest until the setting changed back, before the switch up.
  EXPECT_GT(events[1].number("flexNum1"), 0);
  EXPECT_LT(events[0].number("flexNum1") + events[1].number("flexNum1"), upSwitchMs);
  // The total is the two spans, as the period began at 0.
  EXPECT_EQ(events[2].number("flexNum1"),
            events[0].number("flexNum1") + events[1].number("flexNum1"));
  EXPECT_EQ(events[2].number("flexNum2"), 1);
  EXPECT_EQ(events[2].number("flexNum3"), 0);
  EXPECT_EQ(events[2].number("flexNum4"), 0);
}

// The automatic setting on a server whose rate limit changes mid-track:
// unlimited at first (the buffer fills and the selector climbs to the
// highest representation), then below the highest representations' bitrates
// (the buffer drains and the selector comes down), then unlimited again (it
// climbs back). Every output frame, those right after each switch included,
// is the frame that ffmpeg decodes from the representation playing there,
// each switch at a fragment's start, and the output is as long as the source.
TEST_F(DashBitrateSwitchEndToEndTest,
       AutomaticQualityFollowsTheServersRateLimitDownAndUpWithoutAFrameOff) {
  const std::string name = "abr-auto-e2e";
  constexpr int kSeconds = 40;
  std::string folder;
  std::vector<std::vector<float>> representations;
  // Noise, so that every representation is heard as itself: a tone's two
  // highest decode alike, and a climb back from the second to the highest
  // would be heard as staying on the second.
  makeContent(name, kSeconds, folder, representations, "noise");
  if (HasFatalFailure()) return;
  // Ten seconds ahead at most; at or below 4 s buffered the lowest
  // representation, from 8 s the highest, the others in between.
  initSwitchingPlayer(10000, R"("autoBitrate": {"reservoirMS": 4000, "cushionMS": 8000},)");
  mPlayer->setQualitySetting(QualitySetting::kAdaptive);

  test::PositionSteps steps(*mPlaybackListener, mPlayer);
  const std::string throttled = "/_throttle?prefix=" + test::percentEncode("/" + name + "-chunk-");
  const TrackListResult played = mPlayer->play(
      {"dashurl://127.0.0.1:" + std::to_string(mService->httpsPort()) + "/" + name + ".mpd"});
  ASSERT_EQ(played.error.code, EngineError::kNoError);

  // The watchdog of each wait: a hung engine fails the test.
  const auto deadline = std::chrono::steady_clock::now() + test::kPoolTimeout;
  const auto waitForPosition = [&](int64_t positionMs) {
    while (mPlayer->getPlaybackPosition() < positionMs) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  };
  // Which representations the engine has asked the server for, chunk by
  // chunk, read from the service's journal: the limit is set and lifted on
  // what the engine asked for, not on how far it played, so how fast the
  // machine is moves neither.
  std::vector<std::vector<int>> asked;  // by chunk number less one
  const auto readAsked = [&] {
    for (int number = 1; number <= kSeconds / 2; ++number) {
      if (static_cast<size_t>(number) <= asked.size()) continue;
      char digits[8];
      std::snprintf(digits, sizeof digits, "%05d", number);
      std::vector<int> ids;
      for (int id = 0; id < 4; ++id) {
        const std::string path =
            "/" + name + "-chunk-" + std::to_string(id) + "-" + digits + ".m4s";
        if (mService->fetch("/_journal?tag=" + test::percentEncode(path)).find("\"method\"") !=
            std::string::npos) {
          ids.push_back(id);
        }
      }
      if (ids.empty()) return;
      asked.push_back(ids);
    }
  };
  const auto waitForAsked = [&](size_t fromChunk, bool highest) {
    for (;;) {
      readAsked();
      for (size_t chunk = fromChunk; chunk < asked.size(); ++chunk) {
        for (const int id : asked[chunk]) {
          if ((id == 3) == highest) return true;
        }
      }
      if (asked.size() == static_cast<size_t>(kSeconds / 2)) return false;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  // 128 kbit/s: the two highest representations arrive slower than they
  // play, the two lowest faster. The limit begins once the highest has been
  // asked for and the track has played 8 s, and ends once a lower one has been
  // asked for under it.
  ASSERT_TRUE(waitForAsked(0, true)) << "the highest representation was never asked for";
  ASSERT_TRUE(waitForPosition(8000));
  mService->fetch(throttled + "&rate=16000");
  readAsked();
  ASSERT_TRUE(waitForAsked(asked.size(), false))
      << "no lower representation was asked for under the limit";
  mService->fetch(throttled + "&rate=0");
  ASSERT_TRUE(steps.waitForFinish(deadline));
  EXPECT_TRUE(mPlaybackListener->failures().empty());
  readAsked();
  // No chunk was asked for twice: a switch warms the decoder with the chunk
  // before it at the new representation, another file; a stall on the way
  // down is no switch where the quality stays.
  for (int number = 1; number <= kSeconds / 2; ++number) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%05d", number);
    for (int id = 0; id < 4; ++id) {
      const std::string path = "/" + name + "-chunk-" + std::to_string(id) + "-" + digits + ".m4s";
      const std::string journal = mService->fetch("/_journal?tag=" + test::percentEncode(path));
      size_t count = 0;
      for (size_t at = journal.find("\"method\""); at != std::string::npos;
           at = journal.find("\"method\"", at + 1)) {
        ++count;
      }
      EXPECT_LE(count, 1u) << path;
    }
  }
  Heard heardRuns;
  hear(representations, heardRuns);
  if (HasFatalFailure()) return;
  const std::vector<float>& heard = heardRuns.samples;
  const size_t lead = heardRuns.lead;
  const std::vector<std::pair<int, size_t>>& runs = heardRuns.runs;
  SCOPED_TRACE("output frames by representation:" +
               test::dashSwitchRunsText(runs, heardRuns.frames));
  const std::map<size_t, std::string> fragmentStarts = test::dashSwitchFragmentStarts(folder, name);
  ASSERT_FALSE(fragmentStarts.empty());
  std::string starts;
  for (const auto& start : fragmentStarts)
    starts += " " + std::to_string(start.first) + ":" + start.second;
  SCOPED_TRACE("fragments start at frames" + starts);
  for (const auto& run : runs) {
    // The switch is at the last fragment start at or before the run: the
    // frames between fit the new representation too (a pure tone's frames
    // may fit two representations within the noise). The first fragment
    // starts before the first listed start.
    auto start = fragmentStarts.upper_bound(run.second);
    const bool first = start == fragmentStarts.begin();
    if (!first) --start;
    // Which representations of that fragment were asked for tells a wrong
    // decode of one from a fragment of none.
    const size_t number = first ? 1 : static_cast<size_t>(std::stoul(start->second));
    std::string askedIds;
    if (number <= asked.size()) {
      for (const int id : asked[number - 1]) askedIds += " " + std::to_string(id);
    }
    ASSERT_NE(run.first, -1) << "frame " << run.second << " is no representation's own (fragment "
                             << number << ", asked at" << askedIds << ")";
    if (run.second == 0) continue;
    ASSERT_FALSE(first);
    for (size_t frame = start->first; frame < run.second; ++frame) {
      EXPECT_LT(test::dashSwitchFrameDifference(heard, representations[run.first], lead, frame),
                kDashSwitchCodecNoise)
          << "frame " << frame << " before the switch at " << run.second;
    }
  }
  // Up to the highest before the limit, down under it, up again after it.
  const auto highest =
      std::find_if(runs.begin(), runs.end(), [](const auto& run) { return run.first == 3; });
  ASSERT_NE(highest, runs.end());
  const auto lower = std::find_if(highest, runs.end(),
                                  [](const auto& run) { return run.first >= 0 && run.first < 3; });
  ASSERT_NE(lower, runs.end());
  EXPECT_NE(std::find_if(lower, runs.end(), [](const auto& run) { return run.first == 3; }),
            runs.end());
  EXPECT_EQ(runs.back().first, 3);
}

// One file per representation, its fragments listed only by its segment
// index (ffmpeg's single files with a global sidx, the manifest in the
// SegmentBase form): the fixed setting plays the higher representation, the
// alternate one switches to the lower at a fragment's start, and a seek
// lands where it was asked and plays on at the lower to the end, every frame
// as ffmpeg decodes the representation playing there.
TEST_F(DashBitrateSwitchEndToEndTest, SingleFilesWithASegmentIndexSwitchAndSeekAtTheirFragments) {
  const std::string name = "sidx-switch";
  const std::string folder = mMedia->path(name);
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(test::makeSegmentIndexedDash(folder, kDashSwitchSeconds, {"48k", "256k"}));
  const std::string mpd = test::withSegmentBases(test::readFileBytes(folder + "/m.mpd"), folder);
  ASSERT_NE(mpd.find("<SegmentBase"), std::string::npos) << mpd;
  ASSERT_TRUE(test::writeFileBytes(folder + "/base.mpd", mpd));
  const test::ServedFiles files(*mService);
  files.add(name + "/m.mpd", folder + "/base.mpd");
  std::vector<std::vector<float>> representations;
  // The lower one to the source's last sample: the encoder's padding after
  // it, which the last fragment's duration leaves out, is not heard.
  std::vector<float> wholeLowest;
  for (const char* file : {"m-stream0.mp4", "m-stream1.mp4"}) {
    files.add(name + "/" + file, folder + "/" + file);
    // ffmpeg keeps the encoder's lead-in frame that the engine cuts.
    std::vector<float> decoded = test::stereoFloatDecode(folder + "/" + file);
    ASSERT_GE(decoded.size(), 2 * (kDashSwitchAacFrame + static_cast<size_t>(kDashSwitchFrames)))
        << file;
    if (wholeLowest.empty())
      wholeLowest.assign(
          decoded.begin() + 2 * kDashSwitchAacFrame,
          decoded.begin() + 2 * (kDashSwitchAacFrame + static_cast<size_t>(kDashSwitchFrames)));
    representations.emplace_back(
        decoded.begin() + 2 * kDashSwitchAacFrame,
        decoded.begin() + 2 * (kDashSwitchAacFrame + static_cast<size_t>(kDashSwitchFrames)));
  }
  initSwitchingPlayer(4000, "");
  mPlayer->setQualitySetting(QualitySetting::kFixedBitrate);

  constexpr int64_t kSeekMs = 14000;
  std::vector<SequenceEntry> entries;
  // The seek needs the entry play() answers: the steps begin once it is known.
  test::PositionSteps steps(
      *mPlaybackListener, mPlayer,
      {{2000, test::toQuality(QualitySetting::kFixedBitrateAlternate)},
       {10000, [&entries](Player& player) { player.seek(entries.front(), kSeekMs); }}},
      /*begun=*/false);
  const TrackListResult played = mPlayer->play(
      {"dashurl://127.0.0.1:" + std::to_string(mService->httpsPort()) + "/" + name + "/m.mpd"});
  ASSERT_EQ(played.error.code, EngineError::kNoError);
  entries = played.entries;
  if (!entries.empty()) steps.begin();
  ASSERT_TRUE(steps.waitForFinish(std::chrono::steady_clock::now() + test::kPoolTimeout));
  ASSERT_EQ(steps.taken(), 2u) << "the switch or the seek was not asked";
  EXPECT_TRUE(mPlaybackListener->failures().empty());
  EXPECT_FALSE(mPlaybackListener->log.starting("seekFinished").empty());
  closeWavDevice();

  const std::vector<float> heard = test::withoutLeadingSilence(test::stereoFloatDecode(mWav));
  const size_t lead = test::leadingSilence(representations[1]);
  // After the seek: the lower quality from within one AAC frame of the
  // position asked for (the first frame that matches) to the end, every
  // sample within codec noise.
  const int64_t seekFrame = kSeekMs * kDashSwitchRate / 1000;
  const int64_t wholeFrames = static_cast<int64_t>(wholeLowest.size() / 2);
  std::optional<int64_t> landed;
  for (int64_t shift = -static_cast<int64_t>(kDashSwitchAacFrame);
       shift <= static_cast<int64_t>(kDashSwitchAacFrame) && !landed; ++shift) {
    const size_t tail = 2 * static_cast<size_t>(wholeFrames - seekFrame - shift);
    if (tail > heard.size()) continue;
    bool same = true;
    for (size_t i = 0; i < 2 * kDashSwitchAacFrame && same; ++i) {
      same = std::fabs(heard[heard.size() - tail + i] -
                       wholeLowest[wholeLowest.size() - tail + i]) < kDashSwitchCodecNoise;
    }
    if (same) landed = shift;
  }
  ASSERT_TRUE(landed) << "the output after the seek is not the lower representation near "
                      << kSeekMs << " ms";
  const size_t afterSeek = 2 * static_cast<size_t>(wholeFrames - seekFrame - *landed);
  float worst = 0.0f;
  size_t worstAt = 0;
  for (size_t i = 0; i < afterSeek; ++i) {
    const float difference = std::fabs(heard[heard.size() - afterSeek + i] -
                                       wholeLowest[wholeLowest.size() - afterSeek + i]);
    if (difference > worst) {
      worst = difference;
      worstAt = i;
    }
  }
  EXPECT_LT(worst, kDashSwitchCodecNoise)
      << "at stereo sample " << worstAt / 2 << " after the seek, landed " << *landed
      << " frames from the position asked for";

  // Before the seek: the higher representation, then the lower from a
  // fragment's start, each frame within codec noise of the one playing.
  const std::vector<float> beforeSeek(heard.begin(),
                                      heard.end() - static_cast<std::ptrdiff_t>(afterSeek));
  const std::vector<test::DashSwitchFrame> frames =
      test::dashSwitchFrames(beforeSeek, representations, lead);
  std::vector<std::pair<int, size_t>> runs = test::dashSwitchRuns(frames);
  // The last frame before the seek may be cut short anywhere.
  if (!runs.empty() && runs.back().first == -1 && runs.back().second + 1 == frames.size())
    runs.pop_back();
  SCOPED_TRACE("output frames by representation:" + test::dashSwitchRunsText(runs, frames));
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].first, 1);
  EXPECT_EQ(runs[1].first, 0);
  // The sidx's own fragment starts, in output frames: ffmpeg's first
  // segment is one AAC frame short of 2 s.
  const std::string stream = test::readFileBytes(folder + "/m-stream0.mp4");
  const std::optional<test::TopLevelBox> sidx = test::findTopLevelBox(stream, "sidx");
  ASSERT_TRUE(sidx);
  std::vector<size_t> starts = {0};
  const size_t references = (static_cast<uint8_t>(stream[sidx->start + 38]) << 8) |
                            static_cast<uint8_t>(stream[sidx->start + 39]);
  uint64_t time = 0;
  for (size_t r = 0; r < references; ++r) {
    const size_t at = sidx->start + 40 + 12 * r + 4;
    uint32_t duration = 0;
    for (size_t b = 0; b < 4; ++b)
      duration = (duration << 8) | static_cast<uint8_t>(stream[at + b]);
    time += duration;
    starts.push_back(static_cast<size_t>(time / kDashSwitchAacFrame));
  }
  EXPECT_NE(std::find(starts.begin(), starts.end(), runs[1].second), starts.end())
      << "switch at frame " << runs[1].second;
}

// The representation the automatic setting takes for the fragment after a
// transfer that carried `carried` bits per second: the highest whose bitrate
// it carried with half again to spare, the lowest when none.
size_t dashSwitchChoiceFor(const std::vector<double>& bitrates, double carried) {
  size_t chosen = 0;
  for (size_t i = 1; i < bitrates.size(); ++i) {
    if (bitrates[i] * 3 <= carried * 2) chosen = i;
  }
  return chosen;
}

// The representations' bitrates as the manifest gives them, in its order.
std::vector<double> dashSwitchBitrates(const std::string& mpd) {
  std::vector<double> bitrates;
  const std::string key = " bandwidth=\"";
  for (size_t at = mpd.find(key); at != std::string::npos; at = mpd.find(key, at + 1))
    bitrates.push_back(std::stod(mpd.substr(at + key.size())));
  return bitrates;
}

// Default automatic quality (the 60 s reservoir, longer than the track) on a
// server that is not limited, on a device in real time and on one that plays
// as fast as frames come (its reader waits for every fragment, so stalls
// meet the warm-ups on their way): every frame is one representation's own,
// nothing is logged at error level, and each fragment after the first comes
// at least at the representation that the transfer before it surely
// carried: the top one wherever that transfer carried it, which on a fast
// server is from the second or third fragment to the end. How long a
// transfer took at most is read from the service's journal, so that a slow
// machine moves the choice the check expects along with the one the engine
// makes. The source is noise: the higher representations of a tone decode
// to the same samples, and the heard audio could not tell them apart.
TEST_F(DashBitrateSwitchEndToEndTest, DefaultAutomaticQualityReachesTheTopOnAFastServer) {
  const std::string name = "abr-default-e2e";
  std::string folder;
  std::vector<std::vector<float>> representations;
  makeContent(name, kDashSwitchSeconds, folder, representations, "noise");
  if (HasFatalFailure()) return;
  const std::map<size_t, std::string> fragmentStarts = test::dashSwitchFragmentStarts(folder, name);
  ASSERT_GT(fragmentStarts.size(), 5u);
  const std::vector<double> bitrates =
      dashSwitchBitrates(test::readFileBytes(folder + "/" + name + ".mpd"));
  ASSERT_EQ(bitrates.size(), representations.size());
  const std::string manifestTag = test::percentEncode("/" + name + ".mpd");
  for (const bool freeRunning : {false, true}) {
    SCOPED_TRACE(freeRunning ? "as fast as frames come" : "in real time");
    useWavDevice(mMedia->path(std::string(freeRunning ? "fast" : "real") + ".wav"), freeRunning);
    mPlaybackListener = std::make_shared<test::RecordingPlaybackListener>();
    mLoggingListener = std::make_shared<test::RecordingLoggingListener>();
    initSwitchingPlayer(30000, "");
    mPlayer->setQualitySetting(QualitySetting::kAdaptive);

    const size_t manifestsBefore = test::journalTimes(*mService, manifestTag).size();
    test::PositionSteps steps(*mPlaybackListener, mPlayer);
    const TrackListResult played = mPlayer->play(
        {"dashurl://127.0.0.1:" + std::to_string(mService->httpsPort()) + "/" + name + ".mpd"});
    ASSERT_EQ(played.error.code, EngineError::kNoError);
    // Only a guard against a hung engine.
    ASSERT_TRUE(steps.waitForFinish(std::chrono::steady_clock::now() + std::chrono::seconds(90)));
    EXPECT_TRUE(mPlaybackListener->failures().empty());
    Heard heard;
    hear(representations, heard);
    if (HasFatalFailure()) return;
    for (const test::LoggedRecord& record : mLoggingListener->records()) {
      // The settings service is out of reach on purpose; every other error
      // would be the stream's.
      const std::string& message = record.message;
      if (message.find("127.0.0.1:1/") != std::string::npos ||
          message.find("elvo config") != std::string::npos ||
          message.find("Belvo Config") != std::string::npos) {
        continue;
      }
      EXPECT_NE(record.level, PlayerLogLevel::Error) << message;
    }
    const std::vector<std::pair<int, size_t>>& runs = heard.runs;
    SCOPED_TRACE("output frames by representation:" + test::dashSwitchRunsText(runs, heard.frames));
    for (const auto& run : runs)
      ASSERT_NE(run.first, -1) << "frame " << run.second << " is no representation's own";

    // This play's chunk requests, in the order they arrived: the journal
    // keeps the play before as well.
    const std::vector<test::JournalTimes> manifests = test::journalTimes(*mService, manifestTag);
    ASSERT_GT(manifests.size(), manifestsBefore);
    const test::JournalTimes& manifest = manifests[manifestsBefore];
    struct ChunkRequest {
      int representation;
      size_t fragment;
      test::JournalTimes times;
    };
    std::vector<ChunkRequest> requests;
    for (int id = 0; id < static_cast<int>(representations.size()); ++id) {
      for (size_t fragment = 0; fragment <= fragmentStarts.size(); ++fragment) {
        char digits[24];
        std::snprintf(digits, sizeof digits, "%05zu", fragment + 1);
        const std::string path =
            "/" + name + "-chunk-" + std::to_string(id) + "-" + digits + ".m4s";
        for (const test::JournalTimes& times :
             test::journalTimes(*mService, test::percentEncode(path))) {
          if (times.arrivedMs >= manifest.arrivedMs) requests.push_back({id, fragment, times});
        }
      }
    }
    std::sort(requests.begin(), requests.end(), [](const ChunkRequest& a, const ChunkRequest& b) {
      return a.times.arrivedMs < b.times.arrivedMs;
    });
    std::string asked;
    for (const ChunkRequest& request : requests) {
      asked +=
          " " + std::to_string(request.fragment) + "@" + std::to_string(request.representation) +
          "[" + std::to_string(static_cast<int64_t>(request.times.arrivedMs - manifest.arrivedMs)) +
          "," +
          std::to_string(static_cast<int64_t>(request.times.answeredMs - manifest.arrivedMs)) + "]";
    }
    SCOPED_TRACE("chunks asked for, fragment@representation[arrived,answered ms]:" + asked);
    // No chunk is asked for twice: as fast as frames come the buffer runs
    // dry again and again, and a stall is no switch where the quality stays.
    std::map<std::pair<size_t, int>, int> askedTimes;
    for (const ChunkRequest& request : requests) {
      const int times = ++askedTimes[std::make_pair(request.fragment, request.representation)];
      EXPECT_EQ(times, 1) << "chunk " << request.fragment << "@" << request.representation
                          << " asked for again";
    }

    // The representation heard in each fragment, from its middle frame (the
    // starts list the fragments after the first).
    std::vector<size_t> startFrames = {0};
    for (const auto& start : fragmentStarts) startFrames.push_back(start.first);
    startFrames.push_back(heard.frames.size());
    std::vector<int> heardIn;
    for (size_t f = 0; f + 1 < startFrames.size(); ++f)
      heardIn.push_back(
          heard.frames[std::min((startFrames[f] + startFrames[f + 1]) / 2, heard.frames.size() - 1)]
              .representation);
    for (size_t f = 1; f < heardIn.size(); ++f) {
      // The transfer of the fragment before as it was heard: the first
      // request of it at that representation (a warm-up for the one after
      // comes later).
      const auto transfer =
          std::find_if(requests.begin(), requests.end(), [&](const ChunkRequest& request) {
            return request.fragment == f - 1 && request.representation == heardIn[f - 1];
          });
      ASSERT_NE(transfer, requests.end()) << "fragment " << f - 1 << " was heard at "
                                          << heardIn[f - 1] << ", which was never asked for";
      ASSERT_NE(std::next(transfer), requests.end()) << "no request followed fragment " << f - 1;
      // The most the engine may have seen it take: it was asked for once the
      // request before had been answered, so after that request arrived,
      // and it was in before the request after it left, so before that one
      // arrived (a millisecond more for each end's rounding). The fragment's
      // length within two AAC frames: the first one carries the encoder's
      // lead-in.
      const double before =
          transfer == requests.begin() ? manifest.arrivedMs : std::prev(transfer)->times.arrivedMs;
      const double longest = std::next(transfer)->times.arrivedMs - before + 2;
      const double frameMs = 1000.0 * kDashSwitchAacFrame / kDashSwitchRate;
      const double lengthMs = frameMs * static_cast<double>(startFrames[f] - startFrames[f - 1]);
      const double bitrate = bitrates[static_cast<size_t>(heardIn[f - 1])];
      const size_t lowest =
          dashSwitchChoiceFor(bitrates, bitrate * (lengthMs - 2 * frameMs) / longest);
      EXPECT_GE(heardIn[f], static_cast<int>(lowest))
          << "fragment " << f << " was heard at " << heardIn[f]
          << ", but the transfer before it, at " << heardIn[f - 1] << ", took at most " << longest
          << " ms, which leads to at least " << lowest;
    }
  }
}

}  // namespace
}  // namespace plenkor
