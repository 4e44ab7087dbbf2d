/*
 * Tests the volume and output format logic of the AudioDriver base class without an audio device.
 * A fake driver stands in for the device, and the fixture subscribes to the volume event through
 * Broker, so each test can compare the driver's stored volume with what was published. Events are
 * delivered on the main dispatcher thread and collected under a mutex, which is why the tests
 * drain that dispatcher before they look at the list. The format test needs no events and runs
 * without the fixture.
 */
#include "core/Broker.h"
#include "core/Connection.h"
#include "decode/AudioDriver.h"
#include "decode/AudioDriverEvents.h"
#include "decode/AudioOutputFormat.h"
#include "decode/AudioOutputFormatProvider.h"

#include "support/DispatcherFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace plenkor {
namespace {

// The base's behaviour with the device part faked: setVolume answers with a
// chosen result and counts calls.
class FakeDriver : public AudioDriver {
 public:
  Error start() override { return Error::kNoError; }
  Error stop() override { return Error::kNoError; }
  // The call is counted before the chosen result is returned, so refused calls count too.
  Error setVolume(double volume) override {
    ++setVolumeCalls;
    lastApplied = volume;
    return nextResult;
  }
  using AudioDriver::getEngineCallback;
  using AudioDriver::setOutputFormatProvider;

  // Set this to an error before calling changeVolume to play a device that refuses.
  Error nextResult = Error::kNoError;
  int setVolumeCalls = 0;
  double lastApplied = -1.0;
};

// Gives the same answer on each call. An empty optional plays a provider that has no format to
// offer yet.
class FixedProvider : public AudioOutputFormatProvider {
 public:
  explicit FixedProvider(std::optional<AudioOutputFormat> format) : mFormat(std::move(format)) {}
  std::optional<AudioOutputFormat> getOutputFormat() const override { return mFormat; }

 private:
  std::optional<AudioOutputFormat> mFormat;
};

// Exists for its address: the format test checks that initialize stores exactly this pointer. It
// renders nothing.
class NullCallback : public AudioDriver::EngineCallback {
 public:
  uint32_t renderCallback(uint32_t, bool*, uint8_t**, int32_t) override { return 0; }
  void onDriverStateChanged(bool, bool) override {}
};

class AudioDriverTest : public test::DispatcherFixture {
 protected:
  // The order matters: the main thread pool and the broker have to exist before the subscription
  // that uses both.
  void SetUp() override {
    DispatcherFixture::SetUp();
    createPool(Dispatcher::kMainThread);
    Broker::initialize();
    mConnection = Broker::subscribe(
        AudioVolumeChangedEvent::kName,
        [this](const AnyArgs& values) {
          // The handler runs on the dispatcher's thread while the test body runs on its own, so
          // both sides take the lock.
          std::lock_guard<std::mutex> lock(mMutex);
          mVolumes.push_back(std::get<0>(AudioVolumeChangedEvent::read(values)));
        },
        Dispatcher::kMainThread);
  }

  // Undoes SetUp in reverse, dropping the subscription first because its handler writes to members
  // of this fixture.
  void TearDown() override {
    mConnection.reset();
    Broker::shutdown();
    DispatcherFixture::TearDown();
  }

  // Waits for the main dispatcher to run dry first, since an event may still be queued when
  // changeVolume returns. Without the drain a missing event and a late one would look the same.
  // The list is returned as a copy, made under the lock.
  std::vector<double> publishedVolumes() {
    EXPECT_TRUE(test::drain(Dispatcher::kMainThread));
    std::lock_guard<std::mutex> lock(mMutex);
    return mVolumes;
  }

  FakeDriver mDriver;

 private:
  std::shared_ptr<Connection> mConnection;
  std::mutex mMutex;
  std::vector<double> mVolumes;
};

// A repeated volume is still handed to the device, but an event goes out just for the step from
// the initial 1.0 to 0.5.
TEST_F(AudioDriverTest, SameVolumeTwicePublishesOnceButAppliesTwice) {
  EXPECT_EQ(mDriver.getVolume(), 1.0);
  EXPECT_FALSE(mDriver.changeVolume(0.5).isError());
  EXPECT_FALSE(mDriver.changeVolume(0.5).isError());
  EXPECT_EQ(mDriver.setVolumeCalls, 2);
  EXPECT_EQ(mDriver.getVolume(), 0.5);
  EXPECT_EQ(publishedVolumes(), std::vector<double>{0.5});
}

// The device's error code comes back through changeVolume, and the volume keeps its initial 1.0.
TEST_F(AudioDriverTest, RefusedVolumeIsNeitherStoredNorPublished) {
  mDriver.nextResult = Error::kAudioDriverFailure;
  EXPECT_EQ(mDriver.changeVolume(0.25).getCode(), Error::kAudioDriverFailure);
  EXPECT_EQ(mDriver.getVolume(), 1.0);
  EXPECT_TRUE(publishedVolumes().empty());
}

TEST_F(AudioDriverTest, OutsideChangesPublishOnlyRealChanges) {
  mDriver.onVolumeChanged(1.0);  // the volume it already has
  mDriver.onVolumeChanged(0.3);
  mDriver.onVolumeChanged(0.3);
  mDriver.onVolumeChanged(0.0);
  // Of the four reports, 1.0 equals the initial volume and the second 0.3 equals the first, which
  // leaves two events. Zero is published like other values.
  EXPECT_EQ(publishedVolumes(), (std::vector<double>{0.3, 0.0}));
  // A change that came from outside must not be sent back to the device.
  EXPECT_EQ(mDriver.setVolumeCalls, 0);
}

// Comparing with the stored volume and storing the new one must be a single step. If two threads
// could both read 1.0 before either wrote 0.75, the change would be published twice.
TEST_F(AudioDriverTest, OneChangeReportedFromTwoThreadsAtOncePublishesOnce) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The threads spin until the flag is set, so that their calls overlap as closely as possible.
    // Capturing by reference is fine because they are joined before the locals go away.
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      mDriver.onVolumeChanged(0.75);
    });
  }
  go = true;
  // The join has to come before the drain, or a report could arrive after the list was read.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(publishedVolumes(), std::vector<double>{0.75});
}

TEST(AudioDriverFormatTest, OutputFormatFollowsTheNewestProvider) {
  FakeDriver driver;
  try {
    // Asking for a format before a provider is set throws, which is different from a provider that
    // answers with an empty optional.
    driver.getOutputFormat();
    ADD_FAILURE() << "no exception before a provider is set";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Audio driver output format provider not yet set");
  }

  NullCallback callback;
  EXPECT_FALSE(
      driver.initialize(&callback, std::make_shared<FixedProvider>(std::nullopt)).isError());
  EXPECT_EQ(driver.getEngineCallback(), &callback);
  EXPECT_FALSE(driver.getOutputFormat().has_value());

  driver.setOutputFormatProvider(std::make_shared<FixedProvider>(
      AudioOutputFormat(48000, 0x3, AudioSampleFormat::kSampleFormatFloat)));
  // The format is asked for again after the provider was replaced, so the answer must come from
  // the new provider and not from a value kept from the first one.
  const std::optional<AudioDriver::AudioFormat> format = driver.getOutputFormat();
  ASSERT_TRUE(format.has_value());
  EXPECT_EQ(format->sampleRate, 48000u);
  EXPECT_EQ(format->channelLayout, 0x3u);
  EXPECT_EQ(format->sampleFormat, 3);
  // The channel count is not passed in; the layout 0x3 has two bits set, which agrees with the
  // count of two.
  EXPECT_EQ(format->channelCount, 2u);
  EXPECT_TRUE(format->isValid());
}

}  // namespace
}  // namespace plenkor
