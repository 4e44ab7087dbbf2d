// A real audio pipeline on real pools, Broker and settings, playing local
// files made by ffmpeg. Two outputs: a driver whose render cycles the test
// runs itself (deterministic stalls and positions), or the real driver over a
// simulated WAV device (what is heard). The pipeline's events are recorded in
// publication order.
#pragma once

#include "audio/AudioPipeline.h"
#include "core/AnyArgs.h"
#include "core/Connection.h"
#include "core/MonotonicClock.h"
#include "core/TrackURI.h"
#include "decode/AudioDriver.h"
#include "metrics/MetricReporter.h"
#include "metrics/MetricsEvent.h"
#include "support/DispatcherFixture.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"
#include "support/MediaTool.h"
#include "support/ScopedSettings.h"
#include "tracks/TrackFactory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {

class AudioDeviceClock;
class AudioDriverImpl;
class VirtualAudioControl;
class VirtualAudioSystem;

namespace test {

constexpr std::chrono::seconds kWait{20};

// A driver without a device: start, stop and volume succeed unless told
// otherwise, and the output format is fixed. The test plays the render thread.
class ManualDriver : public AudioDriver {
 public:
  ManualDriver();
  Error start() override;
  Error stop() override;
  Error setVolume(double volume) override;
  std::optional<AudioFormat> getOutputFormat() const override;

  void refuseVolume(bool refuse);
  int startCount() const;

 private:
  mutable std::mutex mMutex;
  AudioFormat mFormat;
  bool mRefuseVolume = false;
  int mStarts = 0;
};

// One published event.
struct Published {
  std::string name;
  AnyArgs values;
};

class EventRecorder {
 public:
  // Subscribes every pipeline and frame-queue event on the pool.
  void start(Dispatcher::PoolType pool);
  void stop();

  std::vector<Published> all() const;
  std::vector<Published> named(const std::string& name) const;
  size_t count(const std::string& name) const;
  // Waits until the predicate holds over everything recorded so far.
  bool waitUntil(const std::function<bool(const std::vector<Published>&)>& done) const;
  bool waitForCount(const std::string& name, size_t count) const;
  // Drops what was recorded.
  void clear();

 private:
  void record(const std::string& name, const AnyArgs& values);

  std::vector<std::shared_ptr<Connection>> mConnections;
  mutable std::mutex mMutex;
  mutable std::condition_variable mChanged;
  std::vector<Published> mEvents;
};

// Keeps the JSON of every metrics event reported.
class RecordingReporter : public Metrics::MetricReporter {
 public:
  void report(const MetricsEvent& event) override;
  std::vector<std::string> reported() const;

 private:
  mutable std::mutex mMutex;
  std::vector<std::string> mReported;
};

class PipelineFixture : public ::testing::Test {
 public:
  // Waits until the predicate, evaluated on the main pool, holds.
  static bool eventually(const std::function<bool()>& predicate);

 protected:
  void SetUp() override;
  void TearDown() override;

  // The pipeline over the manual driver, optionally with its own factory.
  void makeManualPipeline(std::unique_ptr<TrackFactory> factory = nullptr);
  // The pipeline over the real driver and a WAV device: free-running, or
  // playing as the clock advances.
  void makeDevicePipeline(std::shared_ptr<AudioDeviceClock> clock = nullptr);

  static void onMain(std::function<void()> work);
  // Waits for the pools and for what they queue in turn, a few rounds deep:
  // every event published by then is recorded.
  static void settle();

  TrackURI track(const std::string& path) const;
  std::vector<TrackURI> tracks(const std::vector<std::string>& paths) const;
  static MonotonicClock::Clock::time_point now() { return MonotonicClock::Clock::now(); }

  // One render cycle as the driver runs it, of up to `frames` frames; the
  // number written.
  uint32_t renderCycle(uint32_t frames = 480);
  // Render cycles until `frames` frames were written or the queue ran dry.
  uint64_t renderFrames(uint64_t frames);
  // Render cycles, waiting for production whenever the queue runs dry,
  // until the condition holds.
  bool renderUntil(const std::function<bool()>& done);
  // The track of the play queue's entry, once built (main pool).
  Track::Ptr queuedTrack(size_t index);
  // Waits until the frame queue holds at least `frames` queued frame objects.
  bool waitForQueued(double fillRatio);

  // The samples the WAV device wrote, float32 interleaved.
  std::vector<float> wavSamples() const;
  // The samples of a float32 WAV file the device wrote, interleaved.
  static std::vector<float> wavSamplesOf(const std::string& path);
  // The user's and the operating system's part on the devices of mSystem.
  VirtualAudioControl devices() const;

  ScopedSettings mSettings{"{}"};
  // Every record of the test; a broken thread rule fails it.
  LogCapture mLog;
  LogLevelGuard mLogLevel;
  MediaFolder mMedia{"plenkor-pipeline"};
  EventRecorder mEvents;
  std::shared_ptr<ManualDriver> mManualDriver;
  std::shared_ptr<AudioDriverImpl> mDeviceDriver;
  std::shared_ptr<VirtualAudioSystem> mSystem;
  std::unique_ptr<AudioPipeline> mPipeline;
  std::string mWavPath;
  // Frames written by renderCycle so far.
  uint64_t mRendered = 0;
  // Every sample renderCycle wrote, float32 interleaved.
  std::vector<float> mCaptured;
};

// Every sample of a local file as a track plays it into a 48 kHz stereo
// float device: decoded, resampled and filtered on the main pool, with no
// pipeline involved.
std::vector<float> decodeFiltered(const TrackURI& uri);

}  // namespace test
}  // namespace plenkor
