// The audio driver over simulated devices on a manual clock: what it plays,
// how it follows device changes, volume and failures.
#include "audio/AudioDriverImpl.h"
#include "audio/AudioTestFrames.h"
#include "audio/FrameQueue.h"
#include "decode/AudioDriverEvents.h"

#include "config/Config.h"
#include "core/Broker.h"
#include "core/Connection.h"
#include "http/HttpTestSupport.h"
#include "platform/audio/AlsaAudioEnumerator.h"
#include "platform/audio/AudioDeviceBackend.h"
#include "platform/audio/ManualAudioDeviceClock.h"
#include "platform/audio/MixFormatTraits.h"
#include "platform/audio/VirtualAudioControl.h"
#include "platform/audio/VirtualAudioSystem.h"
#include "support/DispatcherFixture.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <vector>

namespace plenkor {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 10s;

// The pipeline's part: pulls from a frame queue and keeps what the driver
// reported, counting starved-state changes the way the pipeline does.
class QueueEngine : public AudioDriver::EngineCallback {
 public:
  QueueEngine() : queue(64, 32, 0) {}

  uint32_t renderCallback(uint32_t frameCount, bool* flag, uint8_t** buffer,
                          int32_t channelCount) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mLargestRequest = std::max(mLargestRequest, frameCount);
    mLastChannelCount = channelCount;
    return queue.read(frameCount, flag, buffer, channelCount);
  }

  void onDriverStateChanged(bool starved, bool) override {
    // Notified under the lock, so that a waiter cannot destroy the listener
    // between the change and the notification.
    std::lock_guard<std::mutex> lock(mMutex);
    ++mCycles;
    if (starved != mStalled) {
      mStalled = starved;
      (starved ? mStallBegins : mStallEnds) += 1;
    }
    mCycled.notify_all();
  }

  int cycleCount() { return locked(mCycles); }
  // What the render thread reported, read under the lock it writes under.
  uint32_t largestRequest() { return locked(mLargestRequest); }
  int32_t lastChannelCount() { return locked(mLastChannelCount); }
  int stallBegins() { return locked(mStallBegins); }
  int stallEnds() { return locked(mStallEnds); }

  bool waitForCycles(int count) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mCycled.wait_for(lock, kWait, [&] { return mCycles >= count; });
  }

  FrameQueue queue;

 private:
  template <typename T>
  T locked(const T& field) {
    std::lock_guard<std::mutex> lock(mMutex);
    return field;
  }

  uint32_t mLargestRequest = 0;
  int32_t mLastChannelCount = 0;
  int mCycles = 0;
  int mStallBegins = 0;
  int mStallEnds = 0;
  std::mutex mMutex;
  std::condition_variable mCycled;
  bool mStalled = true;  // nothing has played yet
};

class AudioDriverImplTest : public test::DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    createPool(Dispatcher::kMainThread);
    Broker::initialize();
    mFormatChanged = Broker::subscribe(
        AudioFormatChangedEvent::kName, [this](const AnyArgs&) { ++formatChanges; },
        Dispatcher::kMainThread);
    mVolumeChanged = Broker::subscribe(
        AudioVolumeChangedEvent::kName,
        [this](const AnyArgs& args) {
          volumeEvents.push_back(std::get<0>(AudioVolumeChangedEvent::read(args)));
        },
        Dispatcher::kMainThread);
    wavPath = ::testing::TempDir() + "plenkor-driver-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".wav";
  }

  void TearDown() override {
    if (driver) {
      onMain([&] { driver->stop(); });
      driver.reset();
    }
    mFormatChanged.reset();
    mVolumeChanged.reset();
    Broker::shutdown();
    DispatcherFixture::TearDown();
    for (const std::string& file : system ? devices().wavFiles() : std::vector<std::string>()) {
      std::remove(file.c_str());
    }
  }

  void makeDriver(VirtualAudioSystem::Options options = {}) {
    options.clock = clock;
    if (options.wavPath.empty()) options.wavPath = wavPath;
    system = VirtualAudioSystem::create(options);
    driver = std::make_shared<AudioDriverImpl>([system = system] { return system; });
    ASSERT_EQ(driver->initialize(&engine, nullptr), Error::kNoError);
  }

  // Writes the settings beside the WAV file and loads them; the path, or
  // empty when they did not load. The test shuts the settings down.
  std::string loadSettings(const std::string& json) {
    const std::string settings = wavPath + ".json";
    std::ofstream(settings) << json;
    Config::initialize();
    return Config::loadFromFile(settings) ? settings : std::string();
  }

  static void onMain(std::function<void()> task) {
    ASSERT_TRUE(test::runOn(Dispatcher::kMainThread, std::move(task)));
  }

  Error startDriver() {
    Error result = Error::kUnknown;
    onMain([&] { result = driver->start(); });
    return result;
  }
  Error stopDriver() {
    Error result = Error::kUnknown;
    onMain([&] { result = driver->stop(); });
    return result;
  }

  // The pipeline's offer of what it plays next, on the main thread.
  void offer(const AudioDriver::AudioFormat& source) {
    onMain([&] { driver->offerSourceFormat(source); });
  }
  // The output format the pipeline is told, asked on the main thread.
  void expectOutputFormat(uint64_t rate, int32_t sampleFormat) {
    onMain([&] {
      const std::optional<AudioDriver::AudioFormat> format = driver->getOutputFormat();
      ASSERT_TRUE(format.has_value());
      EXPECT_EQ(format->sampleRate, rate);
      EXPECT_EQ(format->sampleFormat, sampleFormat);
      EXPECT_EQ(format->channelLayout, static_cast<uint64_t>(AV_CH_LAYOUT_STEREO));
    });
  }

  // One device period on the clock, and the render cycle it triggers.
  void playPeriod() {
    const int before = engine.cycleCount();
    clock->advanceMillis(10);
    ASSERT_TRUE(engine.waitForCycles(before + 1));
  }

  std::vector<uint8_t> wavData(size_t fileIndex = 0) {
    const auto files = devices().wavFiles();
    if (fileIndex >= files.size()) return {};
    std::ifstream in(files[fileIndex], std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    // Canonical header of a 32-bit float stereo file: 44 bytes.
    const size_t header = bytes.size() >= 12 && bytes[20] == 0xFE ? 68 : 44;
    return std::vector<uint8_t>(bytes.begin() + std::min(header, bytes.size()), bytes.end());
  }

  std::vector<uint8_t> queueFloatFrames(int count, int samples, uint8_t seed) {
    std::vector<uint8_t> expected;
    for (int i = 0; i < count; ++i) {
      auto frame = test::makeFrame({1, i * 10, 600000, samples, 2, AV_SAMPLE_FMT_FLT, 48000,
                                    static_cast<uint8_t>(seed + i)});
      auto bytes = test::interleavedBytes(*frame);
      expected.insert(expected.end(), bytes.begin(), bytes.end());
      EXPECT_TRUE(engine.queue.push(frame));
    }
    return expected;
  }

  std::shared_ptr<ManualAudioDeviceClock> clock = std::make_shared<ManualAudioDeviceClock>();
  // The user's and the operating system's part on the system's devices.
  VirtualAudioControl devices() const { return VirtualAudioControl(system); }
  std::shared_ptr<VirtualAudioSystem> system;
  QueueEngine engine;
  std::shared_ptr<AudioDriverImpl> driver;
  std::string wavPath;
  // Written on the main pool only.
  int formatChanges = 0;
  std::vector<double> volumeEvents;

 private:
  std::shared_ptr<Connection> mFormatChanged;
  std::shared_ptr<Connection> mVolumeChanged;
};

TEST_F(AudioDriverImplTest, FramesComeOutOfTheDeviceByteForByte) {
  makeDriver();
  // The device's 50 ms of lead-in silence, then exactly what was queued.
  const std::vector<uint8_t> queued = queueFloatFrames(10, 480, 1);
  ASSERT_EQ(startDriver(), Error::kNoError);
  for (int i = 0; i < 10; ++i) playPeriod();
  // The cycle releases its frames right after reporting its state.
  EXPECT_TRUE(devices().waitForReleasedFrames(2400u + 10 * 480, kWait));
  EXPECT_EQ(devices().releasedFrames(), 2400u + 10 * 480);
  EXPECT_EQ(engine.lastChannelCount(), 2);
  ASSERT_EQ(stopDriver(), Error::kNoError);
  std::vector<uint8_t> expected(2400 * 8, 0);
  expected.insert(expected.end(), queued.begin(), queued.end());
  EXPECT_EQ(wavData(), expected);
}

TEST_F(AudioDriverImplTest, DrainingReportsOneStallAndRefillingEndsIt) {
  makeDriver();
  queueFloatFrames(3, 480, 1);
  ASSERT_EQ(startDriver(), Error::kNoError);
  for (int i = 0; i < 3; ++i) playPeriod();
  EXPECT_EQ(engine.stallEnds(), 1);
  EXPECT_EQ(engine.stallBegins(), 0);
  // The queue is empty; the device plays out its last 50 ms.
  for (int i = 0; i < 4; ++i) playPeriod();
  EXPECT_EQ(engine.stallBegins(), 0);
  for (int i = 0; i < 6; ++i) playPeriod();
  EXPECT_EQ(engine.stallBegins(), 1);
  queueFloatFrames(2, 480, 9);
  playPeriod();
  EXPECT_EQ(engine.stallBegins(), 1);
  EXPECT_EQ(engine.stallEnds(), 2);
}

TEST_F(AudioDriverImplTest, LargeDeviceRequestsDoNotWrap) {
  VirtualAudioSystem::Options options;
  options.minimumBufferNanos = 2'000'000'000;  // 96000 frames at 48 kHz
  makeDriver(options);
  const std::vector<uint8_t> queued = queueFloatFrames(50, 2000, 3);
  ASSERT_EQ(startDriver(), Error::kNoError);
  const int before = engine.cycleCount();
  clock->advanceMillis(2000);
  ASSERT_TRUE(engine.waitForCycles(before + 1));
  EXPECT_EQ(engine.largestRequest(), 96000u);
  ASSERT_EQ(stopDriver(), Error::kNoError);
  std::vector<uint8_t> expected(96000 * 8, 0);
  expected.insert(expected.end(), queued.begin(), queued.begin() + 96000 * 8);
  EXPECT_EQ(wavData(), expected);
}

TEST_F(AudioDriverImplTest, LatencySettingSizesTheDeviceBuffer) {
  const std::string settings = loadSettings(R"({"zarnel": {"audioDriver": {"latencyMS": "120"}}})");
  ASSERT_FALSE(settings.empty());
  makeDriver();
  ASSERT_EQ(startDriver(), Error::kNoError);
  // The lead-in silence fills the whole buffer: 120 ms at 48 kHz.
  EXPECT_EQ(devices().releasedFrames(), 5760u);
  ASSERT_EQ(stopDriver(), Error::kNoError);
  Config::shutdown();
  std::remove(settings.c_str());
}

TEST_F(AudioDriverImplTest, SessionVolumeScalesWhatIsPlayedNotWhatIsQueued) {
  makeDriver();
  auto frame = test::makeFrame({1, 0, 60000, 480, 2, AV_SAMPLE_FMT_FLT, 48000, 0});
  std::vector<float> samples(960, 0.5f);
  std::memcpy(const_cast<uint8_t*>(frame->getPlanes()[0]), samples.data(), samples.size() * 4);
  engine.queue.push(frame);
  ASSERT_EQ(startDriver(), Error::kNoError);
  onMain([&] { EXPECT_EQ(driver->changeVolume(0.5), Error::kNoError); });
  playPeriod();
  ASSERT_EQ(stopDriver(), Error::kNoError);
  const std::vector<uint8_t> data = wavData();
  ASSERT_EQ(data.size(), (2400 + 480) * 8u);
  std::vector<float> played(960);
  std::memcpy(played.data(), data.data() + 2400 * 8, played.size() * 4);
  for (float sample : played) ASSERT_FLOAT_EQ(sample, 0.25f);
  EXPECT_FLOAT_EQ(reinterpret_cast<const float*>(frame->getPlanes()[0])[0], 0.5f);
}

TEST_F(AudioDriverImplTest, StartWithoutADeviceFailsAndTriesAgainLater) {
  makeDriver();
  devices().removeDefaultDevice();
  LogCapture log;
  EXPECT_EQ(startDriver(), Error::kAudioDeviceUnavailable);
  EXPECT_EQ(log.containing("failed to get the audio device : No such device").size(), 1u);
  EXPECT_EQ(log.containing("No audio output can be opened to start playing").size(), 1u);
  EXPECT_EQ(devices().openStreamCount(), 0u);
  devices().setDefaultDevice("virtual-9");
  ASSERT_TRUE(test::drain(
      Dispatcher::kMainThread));  // a notification before the first open changes nothing
  EXPECT_EQ(startDriver(), Error::kNoError);
  EXPECT_EQ(devices().startedStreamCount(), 1u);
}

TEST_F(AudioDriverImplTest, StartTwiceAndStopWhenStoppedChangeNothing) {
  makeDriver();
  EXPECT_EQ(stopDriver(), Error::kNoError);
  EXPECT_EQ(devices().openStreamCount(), 0u);
  EXPECT_EQ(startDriver(), Error::kNoError);
  EXPECT_EQ(startDriver(), Error::kNoError);
  EXPECT_EQ(devices().openStreamCount(), 1u);
  EXPECT_EQ(devices().startedStreamCount(), 1u);
  EXPECT_EQ(stopDriver(), Error::kNoError);
  EXPECT_EQ(stopDriver(), Error::kNoError);
  EXPECT_EQ(devices().startedStreamCount(), 0u);
  // The device stays open after a stop; starting again reuses it.
  EXPECT_EQ(startDriver(), Error::kNoError);
  EXPECT_EQ(devices().openStreamCount(), 1u);
}

TEST_F(AudioDriverImplTest, RefusedBufferDurationIsRetriedWithTheDefault) {
  makeDriver();
  devices().failCall("initialize", audio_result::AUDCLNT_E_UNSUPPORTED_FORMAT, 1);
  EXPECT_EQ(startDriver(), Error::kNoError);
  EXPECT_EQ(devices().startedStreamCount(), 1u);
}

TEST_F(AudioDriverImplTest, MixFormatThatCannotBeInitialisedFailsTheStart) {
  makeDriver();
  LogCapture log;
  devices().failCall("initialize", audio_result::AUDCLNT_E_UNSUPPORTED_FORMAT, 2);
  EXPECT_EQ(startDriver(), Error::kAudioDriverFailure);
  EXPECT_EQ(
      log.containing("failed to initialize the audio client : AUDCLNT_E_UNSUPPORTED_FORMAT").size(),
      1u);
}

TEST_F(AudioDriverImplTest, UnsupportedMixFormatIsLoggedWithItsFields) {
  makeDriver();
  LogCapture log;
  devices().failCall("isFormatSupported", audio_result::AUDCLNT_E_UNSUPPORTED_FORMAT, 1);
  EXPECT_EQ(startDriver(), Error::kAudioDriverFailure);
  EXPECT_EQ(
      log.containing("The audio format was not supported : AUDCLNT_E_UNSUPPORTED_FORMAT cbsize: 22 "
                     "nAvgBytesPerSec: 384000 nBlockAlign: 8 nChannels: 2 nSamplesPerSec: 48000 "
                     "wBitsPerSample: 32 wFormatTag: 65534")
          .size(),
      1u);
}

TEST_F(AudioDriverImplTest, FailedStartEndsTheRenderThreadAndRestoresThePriority) {
  makeDriver();
  int niceBefore = 0;
  onMain([&] { niceBefore = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); });
  devices().failCall("start", audio_result::AUDCLNT_E_SERVICE_NOT_RUNNING, 1);
  LogCapture log;
  EXPECT_EQ(startDriver(), Error::kAudioDriverFailure);
  EXPECT_EQ(
      log.containing(
             "failed to start the audio client with error code : AUDCLNT_E_SERVICE_NOT_RUNNING")
          .size(),
      1u);
  int niceAfter = 1000;
  onMain([&] { niceAfter = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); });
  EXPECT_EQ(niceAfter, niceBefore);
  EXPECT_EQ(devices().startedStreamCount(), 0u);
  // The next start works from scratch.
  EXPECT_EQ(startDriver(), Error::kNoError);
  playPeriod();
}

TEST_F(AudioDriverImplTest, MainThreadIsRaisedWhilePlayingAndRestoredAfter) {
  makeDriver();
  int before = 0;
  int playing = 0;
  int after = 0;
  onMain([&] { before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); });
  ASSERT_EQ(startDriver(), Error::kNoError);
  onMain([&] { playing = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); });
  ASSERT_EQ(stopDriver(), Error::kNoError);
  onMain([&] { after = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); });
  EXPECT_EQ(after, before);
  // Raising may be refused (no privilege); then nothing changed at all.
  EXPECT_TRUE(playing == ProAudioThreadClass::raisedNice() || playing == before);
}

TEST_F(AudioDriverImplTest, DefaultDeviceChangeWhilePlayingReopensAndCarriesTheVolume) {
  makeDriver();
  ASSERT_EQ(startDriver(), Error::kNoError);
  onMain([&] { EXPECT_EQ(driver->changeVolume(0.4), Error::kNoError); });
  devices().setDefaultDevice("virtual-1");  // same mix format
  ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
  ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
  EXPECT_EQ(devices().openStreamCount(), 1u);
  EXPECT_EQ(devices().startedStreamCount(), 1u);
  ASSERT_EQ(devices().sessionVolumes().size(), 1u);
  EXPECT_FLOAT_EQ(devices().sessionVolumes()[0], 0.4f);
  EXPECT_EQ(formatChanges, 0);
  playPeriod();  // the new device plays

  DeviceMixFormat other = MixFormatTraits::makeExtensible(44100, 2, false, 16);
  devices().setMixFormat(other);
  devices().setDefaultDevice("virtual-2");
  ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
  ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
  EXPECT_EQ(formatChanges, 1);
  EXPECT_EQ(devices().startedStreamCount(), 1u);
  onMain([&] {
    auto format = driver->getOutputFormat();
    ASSERT_TRUE(format.has_value());
    EXPECT_EQ(format->sampleRate, 44100u);
  });
  playPeriod();
}

// A device with no format of its own (the null device) plays a track as it
// is decoded: offered the track's format before the track's first frame, it
// is opened again in it, quietly (no format change to tell: nothing was made
// for the old one), and what is queued in it comes out unconverted.
TEST_F(AudioDriverImplTest, ADeviceWithoutAFormatOfItsOwnTakesTheOfferedOneBeforeAnyFrame) {
  VirtualAudioSystem::Options options;
  options.followsOfferedFormat = true;
  makeDriver(options);
  ASSERT_EQ(startDriver(), Error::kNoError);
  playPeriod();  // its lead-in silence plays; nothing was queued yet
  // Planar, as a decoder gives it: the device takes it interleaved.
  const AudioDriver::AudioFormat source{44100, AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_S16P, 2};
  offer(source);
  expectOutputFormat(44100, AV_SAMPLE_FMT_S16);
  EXPECT_EQ(devices().startedStreamCount(), 1u);
  std::vector<uint8_t> queued;
  for (int i = 0; i < 4; ++i) {
    auto frame = test::makeFrame(
        {1, i * 10, 600000, 441, 2, AV_SAMPLE_FMT_S16, 44100, static_cast<uint8_t>(1 + i)});
    const std::vector<uint8_t> bytes = test::interleavedBytes(*frame);
    queued.insert(queued.end(), bytes.begin(), bytes.end());
    ASSERT_TRUE(engine.queue.push(frame));
  }
  for (int i = 0; i < 10; ++i) playPeriod();
  ASSERT_EQ(stopDriver(), Error::kNoError);
  ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
  EXPECT_EQ(formatChanges, 0);
  // The second file is the reopened device's: its lead-in silence, then
  // every queued byte as it was.
  const std::vector<uint8_t> played = wavData(1);
  ASSERT_GE(played.size(), queued.size());
  const auto lead = static_cast<std::ptrdiff_t>(played.size() - queued.size());
  EXPECT_TRUE(std::all_of(played.begin(), played.begin() + lead, [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::equal(queued.begin(), queued.end(), played.begin() + lead));
}

// The offer is kept for the first device opened, which then opens once.
TEST_F(AudioDriverImplTest, AFormatOfferedBeforeTheFirstOpeningIsTheFirstDevicesFormat) {
  VirtualAudioSystem::Options options;
  options.followsOfferedFormat = true;
  makeDriver(options);
  offer({96000, AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_FLTP, 2});
  ASSERT_EQ(startDriver(), Error::kNoError);
  expectOutputFormat(96000, AV_SAMPLE_FMT_FLT);
  EXPECT_EQ(devices().openStreamCount(), 1u);
}

// A device with a format of its own keeps it, and so does one that was
// given frames: opened again in another format, it would lose them.
TEST_F(AudioDriverImplTest, ADeviceWithAFormatOfItsOwnOrGivenFramesKeepsItsFormat) {
  struct Case {
    const char* name;
    bool follows;
    bool fed;
  };
  for (const Case& row :
       {Case{"a format of its own", false, false}, Case{"given frames", true, true}}) {
    SCOPED_TRACE(row.name);
    if (driver) {
      ASSERT_EQ(stopDriver(), Error::kNoError);
      driver.reset();
    }
    VirtualAudioSystem::Options options;
    options.followsOfferedFormat = row.follows;
    makeDriver(options);
    if (row.fed) queueFloatFrames(1, 480, 1);
    ASSERT_EQ(startDriver(), Error::kNoError);
    if (row.fed) {
      // The lead-in silence and the queued frame are released.
      playPeriod();
      ASSERT_TRUE(devices().waitForReleasedFrames(2400u + 480, kWait));
    }
    offer({44100, AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_S16, 2});
    expectOutputFormat(48000, AV_SAMPLE_FMT_FLT);
    EXPECT_EQ(devices().openStreamCount(), 1u);
  }
}

TEST_F(AudioDriverImplTest, OnlyTheMultimediaRenderDefaultIsFollowed) {
  makeDriver();
  ASSERT_EQ(startDriver(), Error::kNoError);
  devices().notifyDefaultDeviceChanged(AudioDataFlow::kRender, AudioDeviceRole::kConsole);
  devices().notifyDefaultDeviceChanged(AudioDataFlow::kRender, AudioDeviceRole::kCommunications);
  devices().notifyDefaultDeviceChanged(AudioDataFlow::kCapture, AudioDeviceRole::kMultimedia);
  ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
  LogCapture log;
  devices().notifyDefaultDeviceChanged(AudioDataFlow::kRender, AudioDeviceRole::kMultimedia);
  ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
  EXPECT_EQ(log.containing("The audio output format is").size(), 1u);  // one re-opening
}

TEST_F(AudioDriverImplTest, ServerShutdownOnlyLogsDeviceRemovalReopens) {
  makeDriver();
  ASSERT_EQ(startDriver(), Error::kNoError);
  LogCapture log;
  devices().disconnect(AudioSessionDisconnectReason::kServerShutdown);
  ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
  EXPECT_EQ(log.containing("Audio Session disconnected due to reason : 1").size(), 1u);
  EXPECT_TRUE(log.containing("The audio output format is").empty());

  devices().disconnect(AudioSessionDisconnectReason::kDeviceRemoval);
  ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
  ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
  EXPECT_EQ(log.containing("Audio Session disconnected due to reason : 0").size(), 1u);
  // The removed device's stream is gone; a new one plays.
  EXPECT_EQ(devices().openStreamCount(), 1u);
  EXPECT_EQ(devices().startedStreamCount(), 1u);
  playPeriod();
}

TEST_F(AudioDriverImplTest, OutsideVolumeChangePublishesOnceOwnChangeDoesNot) {
  makeDriver();
  ASSERT_EQ(startDriver(), Error::kNoError);
  onMain([&] { EXPECT_EQ(driver->changeVolume(0.3), Error::kNoError); });
  ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
  EXPECT_EQ(volumeEvents,
            std::vector<double>{0.3});  // from changeVolume, none from the notification

  devices().changeVolumeFromOutside(0.75f);
  ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
  EXPECT_EQ(volumeEvents, (std::vector<double>{0.3, 0.75}));
  EXPECT_DOUBLE_EQ(driver->getVolume(), 0.75);
  devices().changeVolumeFromOutside(0.75f);
  ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
  EXPECT_EQ(volumeEvents.size(), 2u);
}

TEST_F(AudioDriverImplTest, VolumeBeforeTheFirstOpenIsKeptForTheNextReopening) {
  makeDriver();
  onMain([&] { EXPECT_EQ(driver->changeVolume(0.2), Error::kNoError); });
  ASSERT_EQ(startDriver(), Error::kNoError);
  EXPECT_FLOAT_EQ(devices().sessionVolumes().at(0),
                  1.0f);  // the first opening leaves the session alone
  devices().setDefaultDevice("virtual-1");
  ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
  EXPECT_FLOAT_EQ(devices().sessionVolumes().at(0), 0.2f);
}

TEST_F(AudioDriverImplTest, VolumeOutsideTheRangeIsRefused) {
  makeDriver();
  ASSERT_EQ(startDriver(), Error::kNoError);
  for (double volume : {-0.1, 1.5, std::numeric_limits<double>::quiet_NaN()}) {
    onMain([&] { EXPECT_EQ(driver->changeVolume(volume), Error::kAudioDriverFailure); });
  }
  EXPECT_DOUBLE_EQ(driver->getVolume(), 1.0);
  EXPECT_FLOAT_EQ(devices().sessionVolumes().at(0), 1.0f);
}

TEST_F(AudioDriverImplTest, InvalidatedDeviceAtStartWaitsForTheNextDevice) {
  makeDriver();
  LogCapture log;
  onMain([&] {
    // Open the device, then lose it before starting.
    ASSERT_EQ(driver->start(), Error::kNoError);
    ASSERT_EQ(driver->stop(), Error::kNoError);
  });
  devices().invalidate();
  EXPECT_EQ(startDriver(), Error::kNoError);
  EXPECT_EQ(
      log.containing("The audio output virtual-0 is lost as playing starts; playing starts when "
                     "it returns")
          .size(),
      1u);
  EXPECT_EQ(devices().startedStreamCount(), 0u);
  devices().setDefaultDevice("virtual-1");
  ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
  EXPECT_EQ(devices().startedStreamCount(), 1u);
  playPeriod();
}

TEST_F(AudioDriverImplTest, FailedReopeningKeepsTheOldDevicePlaying) {
  makeDriver();
  ASSERT_EQ(startDriver(), Error::kNoError);
  LogCapture log;
  devices().failCall("activate", audio_result::AUDCLNT_E_ENDPOINT_CREATE_FAILED, 1);
  devices().setDefaultDevice("virtual-1");
  ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
  EXPECT_EQ(log.containing("failed to re-initialize the audio client").size(), 1u);
  EXPECT_EQ(devices().startedStreamCount(), 1u);
  playPeriod();
}

// A device that goes away while playing (a sound server restarted, a
// headset pulled out): the pipeline hears a stall at the first cycle that
// finds it gone, and once a default device is announced again the driver
// re-opens it with the volume it had and plays on from the frame where it
// stopped. Nothing queued is lost; the two devices together play it all.
TEST_F(AudioDriverImplTest, ALostDeviceStallsAtOnceAndPlaysOnWhereItStoppedWhenOneIsBack) {
  makeDriver();
  const std::vector<uint8_t> queued = queueFloatFrames(12, 480, 3);
  ASSERT_EQ(startDriver(), Error::kNoError);
  onMain([&] { EXPECT_EQ(driver->changeVolume(1.0), Error::kNoError); });
  for (int i = 0; i < 4; ++i) playPeriod();
  ASSERT_EQ(engine.stallEnds(), 1);
  LogCapture log;
  const int cycles = engine.cycleCount();
  devices().removeDefaultDevice();
  devices().disconnect(AudioSessionDisconnectReason::kDeviceRemoval);
  // A device that is gone wakes nothing; the stall comes without the clock.
  ASSERT_TRUE(engine.waitForCycles(cycles + 1));
  EXPECT_EQ(engine.stallBegins(), 1);
  ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
  EXPECT_EQ(log.containing("The audio output virtual-0 is lost; playing waits for it to come back")
                .size(),
            1u);
  // The loss is told once, in words of its own, never by a device code.
  EXPECT_TRUE(log.containing("AUDCLNT_E_").empty());
  EXPECT_EQ(log.containing("waiting up to 30000 ms for it to return").size(), 1u);
  const int32_t positionAtLoss = engine.queue.getCurrentPosition();

  devices().setDefaultDevice("virtual-1");
  ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
  EXPECT_EQ(devices().startedStreamCount(), 1u);
  EXPECT_EQ(log.containing("The audio output virtual-1 is open again").size(), 1u);
  EXPECT_EQ(engine.queue.getCurrentPosition(), positionAtLoss);
  while (engine.queue.hasFramesToPlay()) playPeriod();
  playPeriod();
  EXPECT_EQ(engine.stallEnds(), 2);
  ASSERT_EQ(stopDriver(), Error::kNoError);

  // Each device's lead-in silence (the second device's in the same file, as
  // its format is the same), then the frames in the order queued: with the
  // silent frames left out, exactly what was queued.
  std::vector<uint8_t> played;
  for (size_t file = 0; file < devices().wavFiles().size(); ++file) {
    const std::vector<uint8_t> data = wavData(file);
    for (size_t at = 0; at + 8 <= data.size(); at += 8) {
      const auto frame = data.begin() + static_cast<std::ptrdiff_t>(at);
      if (std::any_of(frame, frame + 8, [](uint8_t byte) { return byte != 0; }))
        played.insert(played.end(), frame, frame + 8);
    }
  }
  ASSERT_EQ(played.size(), queued.size());
  EXPECT_TRUE(played == queued);
}

// A device that stays away: one AudioDeviceLostEvent naming it once the
// limit has passed, a stop that succeeds (nothing is left to stop), and a
// later start that waits for the device and plays when it is back.
TEST_F(AudioDriverImplTest, ADeviceThatStaysAwayFailsOnceNamingItAndAStartWaitsForIt) {
  const std::string settings =
      loadSettings(R"({"zarnel": {"audioDriver": {"deviceReturnTimeoutMS": "50"}}})");
  ASSERT_FALSE(settings.empty());
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lost;
  auto subscription = Broker::subscribe(
      AudioDeviceLostEvent::kName,
      [&](const AnyArgs& args) {
        std::lock_guard<std::mutex> lock(mutex);
        lost.push_back(std::get<0>(AudioDeviceLostEvent::read(args)));
        changed.notify_all();
      },
      Dispatcher::kMainThread);
  makeDriver();
  queueFloatFrames(4, 480, 7);
  ASSERT_EQ(startDriver(), Error::kNoError);
  playPeriod();
  LogCapture log;
  devices().removeDefaultDevice();
  devices().disconnect(AudioSessionDisconnectReason::kDeviceRemoval);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kWait, [&] { return !lost.empty(); }));
  }
  // Another announcement without a device changes nothing more.
  devices().notifyDefaultDeviceChanged(AudioDataFlow::kRender, AudioDeviceRole::kMultimedia);
  ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
  ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(lost, std::vector<std::string>{"virtual-0"});
  }
  EXPECT_EQ(log.containing("The audio output virtual-0 did not return within 50 ms").size(), 1u);
  EXPECT_EQ(stopDriver(), Error::kNoError);
  // What is played next waits for the device rather than failing too, and
  // plays once a device is back; the loss is not told again.
  EXPECT_EQ(startDriver(), Error::kNoError);
  EXPECT_EQ(log.containing("is still away; playing starts when it returns").size(), 1u);
  devices().setDefaultDevice("virtual-1");
  ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
  EXPECT_EQ(log.containing("The audio output virtual-1 is open again").size(), 1u);
  EXPECT_EQ(devices().startedStreamCount(), 1u);
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(lost, std::vector<std::string>{"virtual-0"});
  }
  EXPECT_EQ(stopDriver(), Error::kNoError);
  subscription.reset();
  Config::shutdown();
  std::remove(settings.c_str());
}

TEST_F(AudioDriverImplTest, DestroyingARunningDriverEndsItsRenderThread) {
  makeDriver();
  ASSERT_EQ(startDriver(), Error::kNoError);
  playPeriod();
  driver.reset();  // without stop: must not hang or leave the thread behind
  const int cycles = engine.cycleCount();
  clock->advanceMillis(50);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(engine.cycleCount(), cycles);
}

// The devices come from the driver's own factory, asked again at each
// initialize, even where the environment names a device that cannot open;
// a driver made without one opens what the environment names.
TEST_F(AudioDriverImplTest, OpensTheDevicesOfItsFactoryElseTheEnvironmentsChoice) {
  test::ScopedEnvironment device(AudioDeviceBackend::kEnvironmentVariable,
                                 "alsa:plenkor-no-such-device");
  system = VirtualAudioSystem::create({});
  int made = 0;
  driver = std::make_shared<AudioDriverImpl>([this, &made] {
    ++made;
    return system;
  });
  ASSERT_EQ(driver->initialize(&engine, nullptr), Error::kNoError);
  EXPECT_EQ(made, 1);
  ASSERT_EQ(driver->initialize(&engine, nullptr), Error::kNoError);
  EXPECT_EQ(made, 2);
  driver.reset();

  LogCapture log;
  auto chosen = std::make_shared<AudioDriverImpl>();
  EXPECT_EQ(chosen->initialize(&engine, nullptr), Error::kAudioDeviceUnavailable);
  EXPECT_EQ(log.containing("The ALSA device plenkor-no-such-device cannot be opened").size(), 1u);
}

TEST_F(AudioDriverImplTest, PlaysToAlsasNullDevice) {
  if (!AlsaAudioEnumerator::canOpen("null")) GTEST_SKIP() << "ALSA's null PCM does not open here";
  driver = std::make_shared<AudioDriverImpl>(
      [] { return std::make_shared<AlsaAudioEnumerator>("null"); });
  ASSERT_EQ(driver->initialize(&engine, nullptr), Error::kNoError);
  queueFloatFrames(20, 480, 5);
  ASSERT_EQ(startDriver(), Error::kNoError);
  // The null PCM takes frames as fast as they come.
  for (int cycles = 1; engine.queue.getCurrentPosition() < 190; ++cycles) {
    ASSERT_TRUE(engine.waitForCycles(cycles));
  }
  EXPECT_EQ(engine.lastChannelCount(), 2);
  EXPECT_EQ(stopDriver(), Error::kNoError);
}

TEST(AudioDriverImplErrorNames, NamesTheDeviceLayersResults) {
  EXPECT_EQ(AudioDriverImpl::errorName(audio_result::AUDCLNT_E_DEVICE_INVALIDATED),
            "AUDCLNT_E_DEVICE_INVALIDATED");
  EXPECT_EQ(AudioDriverImpl::errorName(static_cast<AudioResult>(0x8889001A)), "Unknown Error");
  EXPECT_EQ(AudioDriverImpl::errorName(audio_result::fromErrno(EINVAL)), "Invalid argument");
}

TEST(AudioDriverImplStandalone, StartBeforeInitializeFails) {
  // The audio client is changed on the main pool; the test's thread plays it.
  const test::PoolRole mainThread(Dispatcher::kMainThread);
  AudioDriverImpl driver;
  LogCapture log;
  EXPECT_EQ(driver.start(), Error::kAudioDeviceUnavailable);
  EXPECT_EQ(log.containing("Null device enumerator").size(), 1u);
  EXPECT_EQ(driver.setVolume(0.5), Error::kNoError);
}

}  // namespace
}  // namespace plenkor
