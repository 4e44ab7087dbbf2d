// A DASH track of four representations played through the public Player API
// while the host changes the streaming quality: the selectors move the track
// down to the lowest representation (with a warm-up fragment) and back up,
// and the rendered audio follows each representation as ffmpeg decodes it.
#include "engine/EngineTestSupport.h"
#include "http/HttpTestSupport.h"
#include "support/MediaTool.h"
#include "support/TestService.h"

#include "metrics/Metrics.h"
#include "metrics/MetricsEvent.h"
#include "platform/audio/AudioDeviceBackend.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plenkor {
namespace {

using test::EngineFixture;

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
    if (event.getName().rfind("PlenkorABR", 0) == 0) mEvents.push_back({event.getName(), event.getAttributes()});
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
// ffmpeg's AAC encoder puts one frame of lead-in before the audio.
constexpr size_t kDashSwitchAacFrame = 1024;
// The same decoder on the same packets: only float rounding differs.
constexpr float kDashSwitchCodecNoise = 1e-4f;

std::vector<float> dashSwitchFloats(const std::string& raw) {
  std::vector<float> samples(raw.size() / sizeof(float));
  if (!samples.empty()) std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
  return samples;
}

// One representation made whole (initialisation segment, then its segments
// in number order) and decoded by ffmpeg to stereo floats, without the
// encoder's lead-in and the padding after the source's end.
std::vector<float> dashSwitchRepresentationDecode(const test::MediaFolder& media,
                                                  const std::string& folder,
                                                  const std::string& name,
                                                  const std::string& representation) {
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
  std::sort(chunks.begin(), chunks.end());
  std::string bytes = test::readFileBytes(folder + "/" + initFile);
  for (const std::string& file : chunks) bytes += test::readFileBytes(folder + "/" + file);
  const std::string whole = media.path(name + "-" + representation + "-whole.mp4");
  if (!test::writeFileBytes(whole, bytes)) return {};
  const std::vector<float> decoded = dashSwitchFloats(test::ffmpegDecodeRaw(whole, "f32le", 2));
  const size_t from = 2 * kDashSwitchAacFrame;
  const size_t to = from + 2 * static_cast<size_t>(kDashSwitchFrames);
  if (decoded.size() < to) return {};
  return std::vector<float>(decoded.begin() + from, decoded.begin() + to);
}

class DashBitrateSwitchEndToEndTest : public EngineFixture {
 protected:
  void SetUp() override {
    try {
      mService = std::make_unique<test::TestService>();
    } catch (const std::exception& e) {
      FAIL() << "the loopback test service is not running: " << e.what();
    }
    EngineFixture::SetUp();
    mMedia = std::make_unique<test::MediaFolder>("plenkor-dash-switch");
    mWav = mMedia->path("out.wav");
    // The real-time WAV device, so that the buffer ahead of playback stays
    // as small as the settings below make it.
    VirtualAudioSystem::Options options;
    options.wavPath = mWav;
    mAudio = VirtualAudioSystem::create(std::move(options));
    std::shared_ptr<VirtualAudioSystem> audio = mAudio;
    AudioDeviceBackend::setFactoryForTesting([audio] { return audio; });
    mCaBundle = std::make_unique<test::ScopedEnvironment>("CURL_CA_BUNDLE", mService->caFile().c_str());
    mCertFile = std::make_unique<test::ScopedEnvironment>("SSL_CERT_FILE", mService->caFile().c_str());
    Metrics::setReporter(mRecorder);
  }

  void TearDown() override {
    EngineFixture::TearDown();
    Metrics::shutdown();
    mCertFile.reset();
    mCaBundle.reset();
    mMedia.reset();
  }

  std::unique_ptr<test::TestService> mService;
  std::unique_ptr<test::MediaFolder> mMedia;
  std::unique_ptr<test::ScopedEnvironment> mCaBundle;
  std::unique_ptr<test::ScopedEnvironment> mCertFile;
  std::shared_ptr<DashSwitchAbrRecorder> mRecorder = std::make_shared<DashSwitchAbrRecorder>();
  std::string mWav;
};

// Starts at the fixed setting (the highest of the four representations),
// goes to the alternate fixed setting (the lowest, below the warm-up
// boundary) after 2 s and back after 8 s. The output, 1024-sample frame by
// frame, runs highest, lowest, highest as ffmpeg decodes each representation
// at the same place, the switches where fragments start: no lag, nothing lost
// or repeated, as many samples as the source. Going up, the first frame is a
// decoder's fresh start, as ffmpeg decodes a stream that begins there.
TEST_F(DashBitrateSwitchEndToEndTest, QualityChangesSwitchDownWithWarmupAndUpAtTheFragmentEdges) {
  const std::string name = "abr-switch-e2e";
  const std::string answer = mService->fetch(
      "/_dash/make?name=" + name + "&base=" + test::percentEncode(mService->httpsUrl("")) +
      "&bitrates=48k,96k,160k,256k&rate=48000&seconds=" + std::to_string(kDashSwitchSeconds) +
      "&gapless_delay=0&gapless_samples=" + std::to_string(kDashSwitchFrames));
  rapidjson::Document json;
  json.Parse(answer.c_str());
  ASSERT_TRUE(json.IsObject() && json.HasMember("folder")) << answer;
  const std::string folder = json["folder"].GetString();
  std::vector<std::vector<float>> representations;
  for (const char* id : {"0", "1", "2", "3"}) {
    representations.push_back(dashSwitchRepresentationDecode(*mMedia, folder, name, id));
    ASSERT_EQ(representations.back().size(), 2 * static_cast<size_t>(kDashSwitchFrames)) << id;
  }

  initPlayer([](PlayerConfig& config) {
    // Two fragments ahead at most, so that a quality change reaches the
    // fragments still to come.
    std::ofstream(config.configFilePath, std::ios::binary | std::ios::trunc)
        << R"({"zarnel": {"belvo": {"endpoint": "http://127.0.0.1:1/"},
                          "endpoints": {"kolvast_global": "http://127.0.0.1:1/",
                                        "MKT-AU": {"kolvast": "http://127.0.0.1:1/"}},
                          "network": {"retryPolicy": {"streaming": {"maxTimeMS": 0}}},
                          "prebuffer": {"default": {"initialTargetDurationMS": 4000,
                                                    "maxTargetDurationMS": 4000}}}})";
  });
  mPlayer->setProgressInterval(100);
  mPlayer->setQualitySetting(QualitySetting::kFixedBitrate);

  std::promise<void> finished;
  std::shared_future<void> finishedFuture = finished.get_future().share();
  std::mutex stepMutex;
  int step = 0;
  bool finishedSeen = false;
  std::weak_ptr<Player> weakPlayer = mPlayer;
  mPlaybackListener->setOnCall([&](const std::string& method) {
    std::shared_ptr<Player> player = weakPlayer.lock();
    if (!player) return;
    std::lock_guard<std::mutex> lock(stepMutex);
    if (method == "finishedPlayback") {
      if (!finishedSeen) finished.set_value();
      finishedSeen = true;
    } else if (method == "playbackProgressed") {
      const int64_t position = player->getPlaybackPosition();
      if (step == 0 && position >= 2000) {
        player->setQualitySetting(QualitySetting::kFixedBitrateAlternate);
        step = 1;
      } else if (step == 1 && position >= 8000) {
        player->setQualitySetting(QualitySetting::kFixedBitrate);
        step = 2;
      }
    }
  });
  const std::string uri =
      "dashurl://127.0.0.1:" + std::to_string(mService->httpsPort()) + "/" + name + ".mpd";
  const TrackListResult played = mPlayer->play({uri});
  ASSERT_EQ(played.error.code, EngineError::kNoError);
  // Only a guard against a hung engine.
  const bool ended = finishedFuture.wait_for(std::chrono::seconds(90)) == std::future_status::ready;
  mPlaybackListener->setOnCall({});
  ASSERT_TRUE(ended);
  {
    std::lock_guard<std::mutex> lock(stepMutex);
    ASSERT_EQ(step, 2) << "the quality changed fewer times than asked";
  }
  EXPECT_TRUE(mPlaybackListener->failures().empty());
  // The WAV file is complete once the engine and its device are gone.
  shutdownEverything();
  AudioDeviceBackend::setFactoryForTesting({});
  mAudio.reset();

  std::vector<float> heard = dashSwitchFloats(test::ffmpegDecodeRaw(mWav, "f32le", 2));
  // The device's lead-in is silence; so is the tone's first sample.
  heard.erase(heard.begin(), std::find_if(heard.begin(), heard.end(),
                                          [](float sample) { return sample != 0.0f; }));
  const std::vector<float>& highest = representations[3];
  const size_t lead = static_cast<size_t>(
      std::find_if(highest.begin(), highest.end(), [](float sample) { return sample != 0.0f; }) -
      highest.begin());
  ASSERT_EQ(heard.size() + lead, highest.size());

  // Which representation each output frame is, frame by frame from the
  // source's start; -1 where none is within codec noise.
  struct FrameMatch {
    int representation;
    float difference;
  };
  std::vector<FrameMatch> frames;
  const size_t frameFloats = 2 * kDashSwitchAacFrame;
  for (size_t start = 0; start < highest.size(); start += frameFloats) {
    const size_t end = std::min(start + frameFloats, highest.size());
    std::vector<float> differences;
    for (const std::vector<float>& representation : representations) {
      float worst = 0.0f;
      for (size_t i = std::max(start, lead); i < end; ++i) {
        worst = std::max(worst, std::fabs(heard[i - lead] - representation[i]));
      }
      differences.push_back(worst);
    }
    const int before = frames.empty() ? -1 : frames.back().representation;
    const int closest = static_cast<int>(
        std::min_element(differences.begin(), differences.end()) - differences.begin());
    // Where several fit (the short last frame), the one playing goes on.
    const int chosen = before >= 0 && differences[before] < kDashSwitchCodecNoise ? before : closest;
    frames.push_back({differences[chosen] < kDashSwitchCodecNoise ? chosen : -1, differences[chosen]});
  }
  // Runs of equal matches.
  std::vector<std::pair<int, size_t>> runs;  // representation, first frame
  for (size_t f = 0; f < frames.size(); ++f) {
    if (runs.empty() || runs.back().first != frames[f].representation) {
      runs.emplace_back(frames[f].representation, f);
    }
  }
  std::string shown;
  for (const auto& run : runs) {
    shown += " [" + std::to_string(run.first) + " from frame " + std::to_string(run.second) +
             " worst " + std::to_string(frames[run.second].difference) + "]";
  }
  SCOPED_TRACE("output frames by representation:" + shown);
  // Highest, lowest, highest. Going up there is no warm-up: the first frame
  // of the new fragment still overlaps the last one decoded from the lowest
  // representation, so it may match neither on its own.
  const bool blended = runs.size() == 4 && runs[2].first == -1 && runs[3].second == runs[2].second + 1;
  ASSERT_TRUE(runs.size() == 3 || blended);
  EXPECT_EQ(runs[0].first, 3);
  EXPECT_EQ(runs[1].first, 0);
  EXPECT_EQ(runs.back().first, 3);
  const size_t downSwitchFrame = runs[1].second;
  const size_t upSwitchFrame = runs[2].second;

  // Each switch is where a fragment starts: the fragments' decode times (in
  // samples of the source with the encoder's lead-in frame) from their
  // fragment headers, as output frames.
  std::map<size_t, std::string> fragmentStarts;  // first output frame, segment number
  const std::string lowestChunk = name + "-chunk-0-";
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string file = entry.path().filename().string();
    if (file.rfind(lowestChunk, 0) != 0) continue;
    const std::string bytes = test::readFileBytes(entry.path().string());
    const size_t box = bytes.find("tfdt");
    ASSERT_NE(box, std::string::npos) << file;
    ASSERT_LE(box + 16, bytes.size()) << file;
    const size_t width = bytes[box + 4] == 1 ? 8 : 4;
    uint64_t decodeTime = 0;
    for (size_t i = 0; i < width; ++i) {
      decodeTime = (decodeTime << 8) | static_cast<unsigned char>(bytes[box + 8 + i]);
    }
    if (decodeTime >= kDashSwitchAacFrame) {
      fragmentStarts[decodeTime / kDashSwitchAacFrame - 1] = file.substr(lowestChunk.size());
    }
  }
  ASSERT_EQ(fragmentStarts.count(downSwitchFrame), 1u);
  ASSERT_EQ(fragmentStarts.count(upSwitchFrame), 1u);

  // Down, the warm-up fragment leaves the decoder as if it had decoded the
  // lowest representation all along. Up, there is no warm-up: the highest
  // representation's decoder starts afresh at the fragment, as ffmpeg starts
  // on a stream that begins there.
  std::string restartedBytes = test::readFileBytes(folder + "/" + name + "-init-3.m4s");
  ASSERT_FALSE(restartedBytes.empty());
  for (auto at = fragmentStarts.find(upSwitchFrame); at != fragmentStarts.end(); ++at) {
    restartedBytes += test::readFileBytes(folder + "/" + name + "-chunk-3-" + at->second);
  }
  const std::string restartedFile = mMedia->path("restarted.mp4");
  ASSERT_TRUE(test::writeFileBytes(restartedFile, restartedBytes));
  const std::vector<float> restarted =
      dashSwitchFloats(test::ffmpegDecodeRaw(restartedFile, "f32le", 2));
  const size_t upFloat = frameFloats * upSwitchFrame;
  ASSERT_GE(restarted.size() + upFloat, highest.size());
  float worst = 0.0f;
  size_t worstAt = 0;
  float firstUp = 0.0f;
  for (size_t i = lead; i < highest.size(); ++i) {
    const float expected = i < frameFloats * downSwitchFrame ? highest[i]
                           : i < upFloat                     ? representations[0][i]
                                                             : restarted[i - upFloat];
    const float difference = std::fabs(heard[i - lead] - expected);
    if (i >= upFloat && i < upFloat + frameFloats) {
      firstUp = std::max(firstUp, difference);
    } else if (difference > worst) {
      worst = difference;
      worstAt = i;
    }
  }
  EXPECT_LT(worst, kDashSwitchCodecNoise) << "at output frame " << worstAt / frameFloats;
  // The first frame up: a flushed decoder is not quite a new one (it keeps
  // the shape of the last window it used), but the overlap of a frame decoded
  // seconds earlier, as an unflushed context would add it, strays several
  // times further.
  EXPECT_LT(firstUp, 0.03f);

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
  EXPECT_EQ(events[2].number("flexNum1"), events[0].number("flexNum1") + events[1].number("flexNum1"));
  EXPECT_EQ(events[2].number("flexNum2"), 1);
  EXPECT_EQ(events[2].number("flexNum3"), 0);
  EXPECT_EQ(events[2].number("flexNum4"), 0);
}

}  // namespace
}  // namespace plenkor
