/*
 * Drives a simulated audio output through the calls of a render stream: get the default endpoint,
 * activate a client, initialize it, then fill and release buffers while an event tells when to go
 * on. Time comes from a clock moved by hand, except in one test, so frame counts are exact. The
 * fixture holds one client and its render client; make() builds the device and must run before
 * initialize(), which opens the stream. A control object acts from outside the stream: it
 * invalidates or disconnects the device, changes volume, format or default device, and makes calls
 * fail.
 */
#include "platform/audio/VirtualAudioControl.h"
#include "platform/audio/VirtualAudioSystem.h"

#include "platform/audio/AudioClient.h"
#include "platform/audio/AudioEndpoint.h"
#include "platform/audio/AudioEvent.h"
#include "platform/audio/AudioRenderClient.h"
#include "platform/audio/AudioSession.h"
#include "platform/audio/AudioSessionControl.h"
#include "platform/audio/AudioSessionEvents.h"
#include "platform/audio/ManualAudioDeviceClock.h"
#include "platform/audio/MixFormatTraits.h"
#include "platform/audio/SimpleAudioVolume.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace plenkor {
namespace {

namespace r = audio_result;
// 500'000 units of 100 ns are 50 ms, or 2400 frames at 48000 Hz.
constexpr int64_t k50ms = 500'000;  // 100-ns units
// With kEventCallback a stream will not start until it has been given an event handle.
constexpr uint32_t kFlags = audio_stream_flags::kEventCallback | audio_stream_flags::kNoPersist;

// Records what it is told in the order it comes, under a mutex. The tests read the lists without
// locking, right after the call that causes a notification, so they count on delivery before that
// call returns.
class RecordingNotifications : public AudioDeviceNotificationClient, public AudioSessionEvents {
 public:
  void onDefaultDeviceChanged(AudioDataFlow flow, AudioDeviceRole role,
                              const std::string& id) override {
    std::lock_guard<std::mutex> lock(mutex);
    defaults.push_back({flow, role, id});
  }
  void onSimpleVolumeChanged(float volume, bool muted, const AudioEventContext* context) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Stores the context by value, so the record does not depend on the pointer after the
    // callback. A null context is recorded as a default one.
    volumes.push_back({volume, muted, context ? *context : AudioEventContext{}});
  }
  void onSessionDisconnected(AudioSessionDisconnectReason reason) override {
    std::lock_guard<std::mutex> lock(mutex);
    disconnects.push_back(reason);
  }

  struct Default {
    AudioDataFlow flow;
    AudioDeviceRole role;
    std::string id;
  };
  struct Volume {
    float level;
    bool muted;
    AudioEventContext context;
  };
  std::mutex mutex;
  std::vector<Default> defaults;
  std::vector<Volume> volumes;
  std::vector<AudioSessionDisconnectReason> disconnects;
};

class VirtualAudioSystemTest : public ::testing::Test {
 protected:
  // Releases the client before deleting the files. All files the device lists are removed, since a
  // change of format adds a second one. The system is null if make() never ran.
  void TearDown() override {
    client.reset();
    if (system) {
      for (const auto& file : devices().wavFiles()) std::remove(file.c_str());
    }
  }

  // Stops short of initializing the client, so a test can still make that step fail or pass it
  // other arguments. A failed ASSERT in here ends just this helper; the test body carries on.
  void make(bool withWav = false, bool freeRunning = false, bool forMusic = false) {
    VirtualAudioSystem::Options options;
    options.clock = clock;
    options.freeRunning = freeRunning;
    if (forMusic) options = VirtualAudioSystem::forMusic(std::move(options));
    if (withWav) {
      // The process id and the test's name keep runs side by side from writing to the same file.
      options.wavPath = ::testing::TempDir() + "plenkor-virtual-" + std::to_string(::getpid()) +
                        "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                        ".wav";
    }
    system = VirtualAudioSystem::create(options);
    std::shared_ptr<AudioEndpoint> endpoint;
    ASSERT_EQ(system->getDefaultAudioEndpoint(AudioDataFlow::kRender, AudioDeviceRole::kConsole,
                                              endpoint),
              r::kOk);
    ASSERT_EQ(endpoint->activate(client), r::kOk);
    ASSERT_EQ(client->getMixFormat(mix), r::kOk);
  }

  // Opens a shared stream of 50 ms in the device's own mix format and gives it the buffer event,
  // which start() requires. It leaves the stream stopped, so a test can queue frames before any of
  // them play.
  void initialize() {
    ASSERT_EQ(client->initialize(AudioShareMode::kShared, kFlags, k50ms, 0, mix), r::kOk);
    ASSERT_EQ(client->getRenderClient(render), r::kOk);
    ASSERT_EQ(client->setEventHandle(bufferEvent), r::kOk);
  }

  // Another stream on the default device, in its current mix format.
  std::shared_ptr<AudioClient> openStream() {
    std::shared_ptr<AudioEndpoint> endpoint;
    EXPECT_EQ(system->getDefaultAudioEndpoint(AudioDataFlow::kRender, AudioDeviceRole::kConsole,
                                              endpoint),
              r::kOk);
    std::shared_ptr<AudioClient> stream;
    // ASSERT cannot be used in a function that returns a value, so a missing endpoint is stepped
    // over and the caller has to check for a null stream.
    if (endpoint) {
      EXPECT_EQ(endpoint->activate(stream), r::kOk);
    }
    return stream;
  }

  uint32_t padding() {
    uint32_t frames = 0;
    EXPECT_EQ(client->getCurrentPadding(frames), r::kOk);
    return frames;
  }

  // Writes frames of the given float value; returns the result of the release.
  AudioResult write(uint32_t frames, float value, uint32_t flags = 0) {
    uint8_t* data = nullptr;
    const AudioResult got = render->getBuffer(frames, &data);
    if (r::failed(got)) return got;
    // Assumes two channels of 4-byte floats, so it fits the mix format the device starts with and
    // not one set later by a test.
    std::vector<float> samples(frames * 2, value);
    // A request for 0 frames succeeds with a null pointer, which must not reach memcpy.
    if (frames > 0) std::memcpy(data, samples.data(), samples.size() * 4);
    return render->releaseBuffer(frames, flags);
  }

  // True when the buffer event fires before the stop event, which is set at once.
  bool bufferEventIsReady() {
    // Asking takes the event, so a second call without a new signal answers false. The buffer
    // event stands first because the lowest index wins when both are set; the stop merely keeps
    // the wait from blocking.
    AudioEvent stop;
    stop.set();
    AudioEvent* const order[] = {bufferEvent.get(), &stop};
    return AudioEvent::waitForAny(order, 2) == 0;
  }

  std::vector<uint8_t> wavBytes(size_t index = 0) {
    std::ifstream in(devices().wavFiles().at(index), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    return bytes;
  }

  std::shared_ptr<ManualAudioDeviceClock> clock = std::make_shared<ManualAudioDeviceClock>();
  // The user's and the operating system's part on the system's devices.
  VirtualAudioControl devices() const { return VirtualAudioControl(system); }
  std::shared_ptr<VirtualAudioSystem> system;
  std::shared_ptr<AudioClient> client;
  std::shared_ptr<AudioRenderClient> render;
  std::shared_ptr<AudioEvent> bufferEvent = std::make_shared<AudioEvent>();
  DeviceMixFormat mix;
};

TEST_F(VirtualAudioSystemTest, PaddingDrainsWithClockTimeTimesRate) {
  make();
  EXPECT_EQ(mix.samplesPerSec, 48000u);
  EXPECT_EQ(mix.channels, 2);
  initialize();
  uint32_t size = 0;
  ASSERT_EQ(client->getBufferSize(size), r::kOk);
  // 50 ms at 48000 Hz are 2400 frames.
  EXPECT_EQ(size, 2400u);
  ASSERT_EQ(write(2400, 0.0f, audio_buffer_flags::kSilent), r::kOk);
  EXPECT_EQ(padding(), 2400u);
  clock->advanceMillis(10);
  EXPECT_EQ(padding(), 2400u);  // not started: nothing plays
  ASSERT_EQ(client->start(), r::kOk);
  clock->advanceMillis(10);
  // 10 ms play 480 frames: 2400 - 480 = 1920.
  EXPECT_EQ(padding(), 1920u);
  clock->advanceNanos(7'500'000);
  // 7.5 ms play 360 frames: 1920 - 360 = 1560, so time is not rounded to whole periods.
  EXPECT_EQ(padding(), 1560u);
  ASSERT_EQ(client->stop(), r::kOk);
  clock->advanceMillis(20);
  // A stopped stream keeps its queue however long the clock runs; it is reset() that empties it.
  EXPECT_EQ(padding(), 1560u);
  ASSERT_EQ(client->reset(), r::kOk);
  EXPECT_EQ(padding(), 0u);
  // A starved device plays silence: later frames start from then.
  ASSERT_EQ(client->start(), r::kOk);
  clock->advanceMillis(100);
  EXPECT_EQ(padding(), 0u);
  ASSERT_EQ(write(960, 0.0f), r::kOk);
  // The 100 ms that ran dry are not charged to the new frames: all 960 are still queued until the
  // clock moves again.
  EXPECT_EQ(padding(), 960u);
}

TEST_F(VirtualAudioSystemTest, StreamRulesAnswerWithTheirResults) {
  make();
  uint32_t frames = 0;
  EXPECT_EQ(client->getBufferSize(frames), r::AUDCLNT_E_NOT_INITIALIZED);
  EXPECT_EQ(client->start(), r::AUDCLNT_E_NOT_INITIALIZED);
  DeviceMixFormat other = mix;
  // Differs from the mix format in the rate alone, which is enough for shared mode to refuse it.
  other.samplesPerSec = 44100;
  EXPECT_EQ(client->isFormatSupported(AudioShareMode::kShared, other),
            r::AUDCLNT_E_UNSUPPORTED_FORMAT);
  EXPECT_EQ(client->isFormatSupported(AudioShareMode::kShared, mix), r::kOk);
  // A refused initialize() leaves the client uninitialized, so the correct call after these two
  // still succeeds and the one after that is the first to answer that it already is.
  EXPECT_EQ(client->initialize(AudioShareMode::kShared, kFlags, k50ms, 0, other),
            r::AUDCLNT_E_UNSUPPORTED_FORMAT);
  EXPECT_EQ(client->initialize(AudioShareMode::kExclusive, kFlags, k50ms, 0, mix),
            r::AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED);
  ASSERT_EQ(client->initialize(AudioShareMode::kShared, kFlags, k50ms, 0, mix), r::kOk);
  EXPECT_EQ(client->initialize(AudioShareMode::kShared, kFlags, k50ms, 0, mix),
            r::AUDCLNT_E_ALREADY_INITIALIZED);
  // The stream was opened for event callbacks but has no event yet.
  EXPECT_EQ(client->start(), r::AUDCLNT_E_EVENTHANDLE_NOT_SET);
  ASSERT_EQ(client->getRenderClient(render), r::kOk);
  ASSERT_EQ(client->setEventHandle(bufferEvent), r::kOk);

  uint8_t* data = nullptr;
  // One frame more than the 2400 the buffer holds.
  EXPECT_EQ(render->getBuffer(2401, &data), r::AUDCLNT_E_BUFFER_TOO_LARGE);
  // Asking for nothing is allowed and gives no memory. Its release closes the pair, so the release
  // of 10 that follows has no block to belong to.
  EXPECT_EQ(render->getBuffer(0, &data), r::kOk);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(render->releaseBuffer(0, 0), r::kOk);
  EXPECT_EQ(render->releaseBuffer(10, 0), r::AUDCLNT_E_OUT_OF_ORDER);
  ASSERT_EQ(render->getBuffer(100, &data), r::kOk);
  EXPECT_NE(data, nullptr);
  // While a block of 100 is out, a second one and a reset are both refused. The release of 101 is
  // refused too but leaves the block out, which is why releasing 60 still works.
  EXPECT_EQ(render->getBuffer(100, &data), r::AUDCLNT_E_OUT_OF_ORDER);
  EXPECT_EQ(client->reset(), r::AUDCLNT_E_BUFFER_OPERATION_PENDING);
  EXPECT_EQ(render->releaseBuffer(101, 0), r::AUDCLNT_E_INVALID_SIZE);
  EXPECT_EQ(render->releaseBuffer(60, 0), r::kOk);  // fewer than asked for is fine
  EXPECT_EQ(padding(), 60u);

  // Stopping a stream that is not running is no error: it answers kFalse and not a failure code.
  EXPECT_EQ(client->stop(), r::kFalse);
  ASSERT_EQ(client->start(), r::kOk);
  // A running stream refuses both a second start and a reset; it has to be stopped first.
  EXPECT_EQ(client->start(), r::AUDCLNT_E_NOT_STOPPED);
  EXPECT_EQ(client->reset(), r::AUDCLNT_E_NOT_STOPPED);
}

TEST_F(VirtualAudioSystemTest, BufferEventFiresEachPeriodOnlyWhileStarted) {
  make();
  initialize();
  // Time that passes before start() does not count towards the first period.
  clock->advanceMillis(10);
  EXPECT_FALSE(bufferEventIsReady());
  ASSERT_EQ(client->start(), r::kOk);
  EXPECT_FALSE(bufferEventIsReady());  // the first period has not passed
  clock->advanceMillis(10);
  EXPECT_TRUE(bufferEventIsReady());
  EXPECT_FALSE(bufferEventIsReady());  // taken
  clock->advanceMillis(35);            // several periods: one event
  EXPECT_TRUE(bufferEventIsReady());
  EXPECT_FALSE(bufferEventIsReady());

  // A waiting render thread is woken by the clock.
  auto waited = std::async(std::launch::async, [this] {
    // Never set, so the wait can end through the buffer event alone, at index 1.
    AudioEvent never;
    AudioEvent* const order[] = {&never, bufferEvent.get()};
    return AudioEvent::waitForAny(order, 2);
  });
  // Gives the other thread time to be waiting before the clock moves. Should it come later, it
  // finds the period already over and still answers 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  clock->advanceMillis(10);
  EXPECT_EQ(waited.get(), 1);
}

// A device for music (the null and WAV devices a host plays to) keeps a
// buffer of at least 200 ms, whatever a stream asks for, and wakes the
// render thread once per 100 ms period of it, not every 10 ms.
TEST_F(VirtualAudioSystemTest, AMusicDeviceWakesOncePerHalfItsBuffer) {
  make(false, false, true);
  initialize();  // asks for 50 ms
  uint32_t size = 0;
  ASSERT_EQ(client->getBufferSize(size), r::kOk);
  // 200 ms at 48000 Hz are 9600 frames, although the stream asked for 2400.
  EXPECT_EQ(size, 9600u);
  ASSERT_EQ(client->start(), r::kOk);
  // Nine steps of 10 ms end at 90 ms, just short of the period; the tenth completes it.
  for (int step = 0; step < 9; ++step) {
    clock->advanceMillis(10);
    EXPECT_FALSE(bufferEventIsReady()) << "after " << (step + 1) * 10 << " ms";
  }
  clock->advanceMillis(10);
  EXPECT_TRUE(bufferEventIsReady());
  EXPECT_FALSE(bufferEventIsReady());
  clock->advanceMillis(100);
  EXPECT_TRUE(bufferEventIsReady());
}

// Each wake plays what was queued but one period, so the render thread
// refills most of the buffer at once and the device never runs dry while
// frames keep coming; a short release still plays a whole period.
TEST_F(VirtualAudioSystemTest, FreeRunningDevicePlaysAllButOnePeriodAtEachWake) {
  make(false, true);
  initialize();
  ASSERT_EQ(write(2400, 0.0f, audio_buffer_flags::kSilent), r::kOk);
  ASSERT_EQ(client->start(), r::kOk);
  // The clock is never moved: each wait makes the device play. It leaves 480 of the 2400 frames,
  // one 10 ms period, and writing 1920 fills the buffer again for the next round.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(bufferEventIsReady());
    ASSERT_EQ(padding(), 480u);
    ASSERT_EQ(write(1920, 0.1f), r::kOk);
  }
  // Released frames add up whether played or not: 2400 + 200 * 1920 = 386400.
  EXPECT_EQ(devices().releasedFrames(), 2400u + 200 * 1920);
  ASSERT_TRUE(bufferEventIsReady());
  ASSERT_EQ(padding(), 480u);
  // 480 + 100 = 580 frames are queued now. Playing all but a period would use up just 100, but at
  // least one period of 480 plays, which leaves 100.
  ASSERT_EQ(write(100, 0.1f), r::kOk);
  ASSERT_TRUE(bufferEventIsReady());
  EXPECT_EQ(padding(), 100u);
}

// Told that the renderer has new frames, a free-running device signals at
// once, and plays nothing for it: what it still holds stays queued.
TEST_F(VirtualAudioSystemTest, FreeRunningDeviceAsksAtOnceForFramesQueuedUpstream) {
  make(false, true);
  initialize();
  ASSERT_EQ(write(2400, 0.0f, audio_buffer_flags::kSilent), r::kOk);
  ASSERT_EQ(client->start(), r::kOk);
  ASSERT_TRUE(bufferEventIsReady());
  ASSERT_EQ(padding(), 480u);
  for (int i = 0; i < 3; ++i) {
    // No frames are written between these signals, so a padding that stays at 480 shows that none
    // of the three wakes played anything.
    client->onDataQueued();
    ASSERT_TRUE(bufferEventIsReady());
    EXPECT_EQ(padding(), 480u);
  }
  // Written after the wake, the frames play as before.
  ASSERT_EQ(write(1920, 0.1f), r::kOk);
  ASSERT_TRUE(bufferEventIsReady());
  // 480 + 1920 = 2400 were queued, and the wake played all but one period again.
  EXPECT_EQ(padding(), 480u);
  EXPECT_EQ(devices().releasedFrames(), 2400u + 1920);
}

TEST_F(VirtualAudioSystemTest, SteadyClockDevicePlaysInRealTime) {
  // Built without make(), which would hand over the clock moved by hand. With no clock in the
  // options the device goes by real time.
  VirtualAudioSystem::Options options;
  system = VirtualAudioSystem::create(options);
  std::shared_ptr<AudioEndpoint> endpoint;
  ASSERT_EQ(
      system->getDefaultAudioEndpoint(AudioDataFlow::kRender, AudioDeviceRole::kConsole, endpoint),
      r::kOk);
  ASSERT_EQ(endpoint->activate(client), r::kOk);
  ASSERT_EQ(client->getMixFormat(mix), r::kOk);
  initialize();
  ASSERT_EQ(write(2400, 0.0f, audio_buffer_flags::kSilent), r::kOk);
  ASSERT_EQ(client->start(), r::kOk);
  // Nothing here sets an event or moves a clock, so the wait ends when the device's first period
  // has really passed.
  AudioEvent never;
  AudioEvent* const order[] = {&never, bufferEvent.get()};
  ASSERT_EQ(AudioEvent::waitForAny(order, 2), 1);
  // How much has played depends on how soon this thread runs again, so it is just checked that
  // some has.
  EXPECT_LT(padding(), 2400u);
}

TEST_F(VirtualAudioSystemTest, InvalidationAndInjectedFailures) {
  make();
  // The last argument is how many calls fail. These two use it up, so the call inside initialize()
  // goes through.
  devices().failCall("initialize", r::AUDCLNT_E_SERVICE_NOT_RUNNING, 2);
  EXPECT_EQ(client->initialize(AudioShareMode::kShared, kFlags, k50ms, 0, mix),
            r::AUDCLNT_E_SERVICE_NOT_RUNNING);
  EXPECT_EQ(client->initialize(AudioShareMode::kShared, kFlags, k50ms, 0, mix),
            r::AUDCLNT_E_SERVICE_NOT_RUNNING);
  initialize();
  // Without a count one call fails. The capture request after it gets the same code on its own
  // account, as this system offers no capture device.
  devices().failCall("getDefaultAudioEndpoint", r::fromErrno(ENODEV));
  std::shared_ptr<AudioEndpoint> endpoint;
  EXPECT_EQ(
      system->getDefaultAudioEndpoint(AudioDataFlow::kRender, AudioDeviceRole::kConsole, endpoint),
      r::fromErrno(ENODEV));
  EXPECT_EQ(
      system->getDefaultAudioEndpoint(AudioDataFlow::kCapture, AudioDeviceRole::kConsole, endpoint),
      r::fromErrno(ENODEV));

  // From here on the existing client and render client answer these calls with the same result,
  // and start() leaves no stream counted as started.
  devices().invalidate();
  uint32_t frames = 0;
  uint8_t* data = nullptr;
  EXPECT_EQ(client->getBufferSize(frames), r::AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(client->getCurrentPadding(frames), r::AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(client->start(), r::AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(render->getBuffer(10, &data), r::AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(devices().startedStreamCount(), 0u);
}

TEST_F(VirtualAudioSystemTest, DeviceNotificationsAndSessionEvents) {
  make();
  initialize();
  RecordingNotifications receiver;
  // One receiver serves both the system's device changes and the session's events. Registering it
  // with the system a second time is refused, so it is not told twice.
  ASSERT_EQ(system->registerEndpointNotificationCallback(&receiver), r::kOk);
  EXPECT_EQ(system->registerEndpointNotificationCallback(&receiver), r::fromErrno(EEXIST));
  std::shared_ptr<AudioSessionControl> control;
  ASSERT_EQ(client->getSessionControl(control), r::kOk);
  ASSERT_EQ(control->registerAudioSessionNotification(&receiver), r::kOk);

  devices().setDefaultDevice("speakers");
  // One change of the default device is announced three times, each with the render flow and the
  // new id.
  ASSERT_EQ(receiver.defaults.size(), 3u);
  for (const auto& change : receiver.defaults) {
    EXPECT_EQ(change.flow, AudioDataFlow::kRender);
    EXPECT_EQ(change.id, "speakers");
  }
  // A server shutdown is reported to the session but leaves the client working; the device removal
  // after it is reported and invalidates the client too.
  devices().disconnect(AudioSessionDisconnectReason::kServerShutdown);
  uint32_t frames = 0;
  EXPECT_EQ(client->getBufferSize(frames), r::kOk);
  devices().disconnect(AudioSessionDisconnectReason::kDeviceRemoval);
  EXPECT_EQ(client->getBufferSize(frames), r::AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(receiver.disconnects, (std::vector<AudioSessionDisconnectReason>{
                                      AudioSessionDisconnectReason::kServerShutdown,
                                      AudioSessionDisconnectReason::kDeviceRemoval}));

  // Taking the default device away is announced like a change, and a later request for it fails
  // with ENODEV.
  devices().removeDefaultDevice();
  EXPECT_EQ(receiver.defaults.back().id, "");
  std::shared_ptr<AudioEndpoint> endpoint;
  EXPECT_EQ(
      system->getDefaultAudioEndpoint(AudioDataFlow::kRender, AudioDeviceRole::kConsole, endpoint),
      r::fromErrno(ENODEV));

  ASSERT_EQ(control->unregisterAudioSessionNotification(&receiver), r::kOk);
  ASSERT_EQ(system->unregisterEndpointNotificationCallback(&receiver), r::kOk);
  devices().setDefaultDevice("headphones");
  // Three announcements for the first change and three for the removal. The change to headphones
  // adds none, because the receiver was unregistered before it.
  EXPECT_EQ(receiver.defaults.size(), 6u);
}

TEST_F(VirtualAudioSystemTest, VolumeIsCheckedNotifiedAndAppliedToWhatIsPlayed) {
  make(true);
  initialize();
  std::shared_ptr<SimpleAudioVolume> volume;
  std::shared_ptr<AudioSessionControl> control;
  ASSERT_EQ(client->getSimpleAudioVolume(volume), r::kOk);
  ASSERT_EQ(client->getSessionControl(control), r::kOk);
  RecordingNotifications receiver;
  ASSERT_EQ(control->registerAudioSessionNotification(&receiver), r::kOk);

  const AudioEventContext mine{1, 2};
  // The values lie just outside 0 to 1 on either side. NaN is neither below 0 nor above 1, so a
  // range check made of those two comparisons would let it through.
  for (float bad : {-0.01f, 1.01f, std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_EQ(volume->setMasterVolume(bad, &mine), r::fromErrno(EINVAL));
  }
  // A refused volume notifies nobody.
  EXPECT_TRUE(receiver.volumes.empty());
  ASSERT_EQ(volume->setMasterVolume(0.5f, &mine), r::kOk);
  ASSERT_EQ(receiver.volumes.size(), 1u);
  // The caller's context comes back with the notification, so a listener can tell its own change
  // from the mixer's, which carries kSystemMixerContext below.
  EXPECT_EQ(receiver.volumes[0].context, mine);
  devices().changeVolumeFromOutside(0.25f);
  ASSERT_EQ(receiver.volumes.size(), 2u);
  EXPECT_FLOAT_EQ(receiver.volumes[1].level, 0.25f);
  EXPECT_EQ(receiver.volumes[1].context, AudioSession::kSystemMixerContext);

  // Released at volume 0.25, so 0.8 reaches the file as 0.2. The volume counts at the release:
  // muting afterwards does not change these frames.
  ASSERT_EQ(write(4, 0.8f), r::kOk);
  ASSERT_EQ(volume->setMute(true, &mine), r::kOk);
  ASSERT_EQ(write(4, 0.8f), r::kOk);
  ASSERT_EQ(write(4, 0.8f, audio_buffer_flags::kSilent), r::kOk);
  // Read while the stream is still open, so released frames must already be in the file by now.
  const auto bytes = wavBytes();
  // The samples are the last 12 frames of 8 bytes, 96 in all; what stands before them is the
  // header, whatever its length.
  const size_t header = bytes.size() - 12 * 8;
  std::vector<float> played(24);
  std::memcpy(played.data(), bytes.data() + header, 96);
  // The first 4 stereo frames are 8 audible samples. The other 16 are the muted write and the
  // silent one, both exact zeros.
  for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(played[i], 0.2f);
  for (int i = 8; i < 24; ++i) EXPECT_EQ(played[i], 0.0f);
  control->unregisterAudioSessionNotification(&receiver);
}

TEST_F(VirtualAudioSystemTest, AnotherFormatContinuesInANumberedFile) {
  make(true);
  initialize();
  ASSERT_EQ(write(10, 0.5f), r::kOk);
  // The first stream stays open in its old format; a stream opened after this gets the new one. A
  // WAV file has a single format in its header, so the new frames need a file of their own.
  devices().setMixFormat(MixFormatTraits::makeExtensible(44100, 2, false, 16));
  const std::shared_ptr<AudioClient> second = openStream();
  ASSERT_TRUE(second);
  DeviceMixFormat secondMix;
  ASSERT_EQ(second->getMixFormat(secondMix), r::kOk);
  EXPECT_EQ(secondMix.samplesPerSec, 44100u);
  ASSERT_EQ(second->initialize(AudioShareMode::kShared, kFlags, k50ms, 0, secondMix), r::kOk);
  std::shared_ptr<AudioRenderClient> secondRender;
  ASSERT_EQ(second->getRenderClient(secondRender), r::kOk);
  uint8_t* data = nullptr;
  ASSERT_EQ(secondRender->getBuffer(10, &data), r::kOk);
  // 10 frames of two 16-bit channels are 40 bytes.
  std::memset(data, 0x11, 40);
  ASSERT_EQ(secondRender->releaseBuffer(10, 0), r::kOk);

  const auto files = devices().wavFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].substr(files[1].size() - 6), "-2.wav");
  // 10 frames of two 4-byte floats are 80 bytes after a header of 44.
  EXPECT_EQ(wavBytes(0).size(), 44u + 80);  // stereo: the plain header
  EXPECT_EQ(wavBytes(1).size(), 44u + 40);
}

// Once its file is open, the WAV device hands out the file's own room as
// the device buffer. What reaches the file is what was released, in the
// order it was released, as when every block was copied: partial, silent,
// empty and failed releases included, and blocks of a second stream
// released while the first holds the room.
TEST_F(VirtualAudioSystemTest, TheFilesOwnRoomAsDeviceBufferKeepsWhatIsReleasedInOrder) {
  make(true);
  initialize();
  // Built up by played() in the order of the releases, not of the getBuffer() calls, and compared
  // with the whole file at the end.
  std::vector<float> expected;
  const auto fill = [](uint8_t* data, uint32_t frames, float value) {
    const std::vector<float> samples(frames * 2, value);
    std::memcpy(data, samples.data(), samples.size() * 4);
  };
  const auto played = [&](uint32_t frames, float value) {
    expected.insert(expected.end(), frames * 2, value);
  };

  ASSERT_EQ(write(10, 0.5f), r::kOk);  // opens the file
  played(10, 0.5f);
  uint8_t* first = nullptr;
  ASSERT_EQ(render->getBuffer(100, &first), r::kOk);
  fill(first, 100, 0.25f);
  // Of the 100 frames filled, just the first 40 are released, so the other 60 must not turn up in
  // the file.
  ASSERT_EQ(render->releaseBuffer(40, 0), r::kOk);
  played(40, 0.25f);
  // The silent flag outweighs what was written to the block: 0.75 was filled in, but zeros are
  // expected.
  ASSERT_EQ(write(30, 0.75f, audio_buffer_flags::kSilent), r::kOk);
  played(30, 0.0f);
  uint8_t* data = nullptr;
  ASSERT_EQ(render->getBuffer(20, &data), r::kOk);
  fill(data, 20, 0.125f);
  // Releasing 0 frames gives the block back unused. Nothing is added to the expected samples, so a
  // 0.125 in the file would be an error.
  ASSERT_EQ(render->releaseBuffer(0, 0), r::kOk);

  // A failed release keeps the block out; the next one writes its bytes.
  ASSERT_EQ(render->getBuffer(25, &data), r::kOk);
  fill(data, 25, -0.5f);
  devices().failCall("releaseBuffer", r::AUDCLNT_E_SERVICE_NOT_RUNNING);
  ASSERT_EQ(render->releaseBuffer(25, 0), r::AUDCLNT_E_SERVICE_NOT_RUNNING);
  ASSERT_EQ(render->releaseBuffer(25, 0), r::kOk);
  played(25, -0.5f);

  // A second stream in the same format releases while the first holds the room.
  const std::shared_ptr<AudioClient> second = openStream();
  ASSERT_TRUE(second);
  ASSERT_EQ(second->initialize(AudioShareMode::kShared, kFlags, k50ms, 0, mix), r::kOk);
  std::shared_ptr<AudioRenderClient> secondRender;
  ASSERT_EQ(second->getRenderClient(secondRender), r::kOk);
  // This block is handed out before the second stream's blocks but released after them. Its 50
  // frames must keep their values meanwhile and land behind the 15 and 5 of the other stream.
  ASSERT_EQ(render->getBuffer(50, &data), r::kOk);
  fill(data, 50, 0.375f);
  uint8_t* secondData = nullptr;
  ASSERT_EQ(secondRender->getBuffer(15, &secondData), r::kOk);
  fill(secondData, 15, -0.25f);
  ASSERT_EQ(secondRender->releaseBuffer(15, 0), r::kOk);
  played(15, -0.25f);
  ASSERT_EQ(secondRender->getBuffer(5, &secondData), r::kOk);
  // The block is never filled; the silent flag alone makes it 5 frames of zeros.
  ASSERT_EQ(secondRender->releaseBuffer(5, audio_buffer_flags::kSilent), r::kOk);
  played(5, 0.0f);
  ASSERT_EQ(render->releaseBuffer(50, 0), r::kOk);
  played(50, 0.375f);

  // A stream that goes with its block out gives the room back unused.
  ASSERT_EQ(render->getBuffer(60, &data), r::kOk);
  fill(data, 60, 0.9f);
  ASSERT_EQ(secondRender->getBuffer(12, &secondData), r::kOk);
  fill(secondData, 12, 0.0625f);
  ASSERT_EQ(secondRender->releaseBuffer(12, 0), r::kOk);
  played(12, 0.0625f);
  // Both references go, so the stream ends with its 60 frames unreleased. The 0.9 must not reach
  // the file, and the second stream must be able to write on.
  render.reset();
  client.reset();
  ASSERT_EQ(secondRender->getBuffer(8, &secondData), r::kOk);
  fill(secondData, 8, 0.875f);
  ASSERT_EQ(secondRender->releaseBuffer(8, 0), r::kOk);
  played(8, 0.875f);

  // Releases of 10, 40, 30, 25, 15, 5, 50, 12 and 8 make 195 frames, or 390 samples. The file is
  // therefore 44 + 1560 = 1604 bytes long.
  EXPECT_EQ(devices().releasedFrames(), expected.size() / 2);
  const auto bytes = wavBytes();
  ASSERT_EQ(bytes.size(), 44u + expected.size() * 4);
  std::vector<float> samples(expected.size());
  std::memcpy(samples.data(), bytes.data() + 44, bytes.size() - 44);
  // Compared for exact equality: no volume was set here, so the samples must arrive unchanged.
  EXPECT_EQ(samples, expected);
}

}  // namespace
}  // namespace plenkor
