// The watch for a lost device's return, on a clock moved by hand: its tries
// back off, the first that opens the device ends the watch, and the ALSA
// enumerator announces the returned device as the default of every role.
#include "platform/audio/AlsaAudioEnumerator.h"
#include "platform/audio/AudioDeviceReturnWatch.h"
#include "platform/audio/ManualAudioDeviceClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace plenkor {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 10s;
constexpr int64_t kMs = 1'000'000;

TEST(AudioDeviceReturnWatchTest, TriesBackOffFromFiftyMillisecondsToHalfASecond) {
  std::vector<int64_t> delays;
  int64_t delay = 0;
  for (int i = 0; i < 7; ++i)
    delays.push_back((delay = AudioDeviceReturnWatch::nextDelayNanos(delay)) / kMs);
  EXPECT_EQ(delays, (std::vector<int64_t>{50, 100, 200, 400, 500, 500, 500}));
}

// Tries are counted with the clock's time at each; the device opens at the
// third. The clock moves in steps shorter than the waits, each taken once
// the watch has looked at it, so the times tell the waits apart.
class ProbeLog {
 public:
  explicit ProbeLog(std::shared_ptr<ManualAudioDeviceClock> clock, int opensAt)
      : mClock(std::move(clock)), mOpensAt(opensAt) {}

  bool probe() {
    std::lock_guard<std::mutex> lock(mMutex);
    mTimes.push_back(mClock->nowNanos() / kMs);
    mChanged.notify_all();
    return static_cast<int>(mTimes.size()) >= mOpensAt;
  }
  void returned() {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mReturns;
    mChanged.notify_all();
  }
  bool waitForTries(size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, kWait, [&] { return mTimes.size() >= count; });
  }
  bool waitForReturns(int count) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, kWait, [&] { return mReturns >= count; });
  }
  int returns() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mReturns;
  }
  std::vector<int64_t> times() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mTimes;
  }

 private:
  std::shared_ptr<ManualAudioDeviceClock> mClock;
  const int mOpensAt;
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<int64_t> mTimes;
  int mReturns = 0;
};

TEST(AudioDeviceReturnWatchTest, TriesUntilTheDeviceOpensThenAnnouncesItOnce) {
  auto clock = std::make_shared<ManualAudioDeviceClock>();
  ProbeLog log(clock, 3);
  AudioDeviceReturnWatch watch([&] { return log.probe(); }, [&] { log.returned(); }, clock);
  watch.deviceLost();
  watch.deviceLost();  // one loss, one round of tries
  // Exactly each wait: a try comes only once its time has come.
  for (int64_t wait : {50, 100, 200}) {
    const size_t before = log.times().size();
    clock->advanceMillis(wait - 1);
    clock->advanceMillis(1);
    ASSERT_TRUE(log.waitForTries(before + 1));
  }
  ASSERT_TRUE(log.waitForReturns(1));
  EXPECT_EQ(log.times(), (std::vector<int64_t>{50, 150, 350}));
  EXPECT_FALSE(watch.isWatching());
}

// The stream that lost the device opens it again while a try is under way:
// that try, though it opens the device too, announces nothing, and the
// tries end.
TEST(AudioDeviceReturnWatchTest, ADeviceOpenedAgainWithoutTheWatchIsNotAnnounced) {
  auto clock = std::make_shared<ManualAudioDeviceClock>();
  ProbeLog log(clock, 1);
  std::mutex gate;
  std::condition_variable opened;
  bool probing = false;
  bool reopened = false;
  {
    AudioDeviceReturnWatch watch(
        [&] {
          std::unique_lock<std::mutex> lock(gate);
          probing = true;
          opened.notify_all();
          // Held until the stream has opened the device, never past kWait.
          opened.wait_for(lock, kWait, [&] { return reopened; });
          return log.probe();
        },
        [&] { log.returned(); }, clock);
    watch.deviceLost();
    clock->advanceMillis(50);
    {
      std::unique_lock<std::mutex> lock(gate);
      ASSERT_TRUE(opened.wait_for(lock, kWait, [&] { return probing; }));
      watch.deviceBack();
      EXPECT_FALSE(watch.isWatching());
      reopened = true;
      opened.notify_all();
    }
    ASSERT_TRUE(log.waitForTries(1));
    // The watch ends here, once the try in progress and what follows it
    // have finished.
  }
  EXPECT_EQ(log.times(), std::vector<int64_t>{50});
  EXPECT_EQ(log.returns(), 0);
}

class RecordingClient : public AudioDeviceNotificationClient {
 public:
  void onDefaultDeviceChanged(AudioDataFlow flow, AudioDeviceRole role,
                              const std::string& deviceId) override {
    std::lock_guard<std::mutex> lock(mMutex);
    if (flow == AudioDataFlow::kRender && role == AudioDeviceRole::kMultimedia)
      ids.push_back(deviceId);
    mChanged.notify_all();
  }
  bool waitForAnnouncements(size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, kWait, [&] { return ids.size() >= count; });
  }
  std::vector<std::string> ids;

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
};

TEST(AudioDeviceReturnWatchTest, AlsaEnumeratorAnnouncesTheReturnedDeviceAsTheDefault) {
  auto clock = std::make_shared<ManualAudioDeviceClock>();
  std::atomic<bool> back{false};
  AlsaAudioEnumerator enumerator("plenkor-test-device", clock, [&](const std::string& name) {
    EXPECT_EQ(name, "plenkor-test-device");
    return back.load();
  });
  RecordingClient client;
  ASSERT_EQ(enumerator.registerEndpointNotificationCallback(&client), audio_result::kOk);
  enumerator.onDeviceLost();
  EXPECT_TRUE(enumerator.isWatchingForReturn());
  clock->advanceMillis(50);
  clock->advanceMillis(100);
  back = true;
  clock->advanceMillis(1000);
  ASSERT_TRUE(client.waitForAnnouncements(1));
  EXPECT_EQ(client.ids, std::vector<std::string>{"alsa:plenkor-test-device"});
  ASSERT_EQ(enumerator.unregisterEndpointNotificationCallback(&client), audio_result::kOk);
}

}  // namespace
}  // namespace plenkor
