// A real Broker and application-callback pool around one metrics aggregator,
// with a record of what it publishes and reports.
#pragma once

#include "support/EventAttributes.h"

#include "audio/AudioPipelineEvents.h"
#include "core/Broker.h"
#include "core/Connection.h"
#include "core/TrackKey.h"
#include "core/TrackURI.h"
#include "engine/MetricsAggregator.h"
#include "engine/MetricsAggregatorEvents.h"
#include "metrics/MetricReporter.h"
#include "metrics/Metrics.h"
#include "metrics/MetricsEvent.h"
#include "network/NetworkStatus.h"
#include "support/DispatcherFixture.h"

#include <plenkor/MTSAttributes.h>
#include <plenkor/NetworkStatusProvider.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plenkor {
namespace test {

// One event of the aggregator as a subscriber received it.
struct Published {
  // The name subscribed under, not one read from the event's values.
  std::string name;
  int32_t id;
  MTSAttributes attributes;
};

// Keeps what is reported through Metrics. The lock lets a pool thread report while the test thread
// reads, and named() returns copies so that the result stays valid afterwards.
class FlexEventReporter : public Metrics::MetricReporter {
 public:
  void report(const MetricsEvent& event) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mEvents.push_back(event);
  }
  // The reported events whose name (the flex name for flex events) is given.
  std::vector<MetricsEvent> named(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<MetricsEvent> result;
    for (const MetricsEvent& event : mEvents) {
      if (attribute(event, "flexEventName") == name) result.push_back(event);
    }
    return result;
  }

 private:
  mutable std::mutex mMutex;
  std::vector<MetricsEvent> mEvents;
};

// Always connected over Wi-Fi; the state never changes, so monitoring has nothing to do.
class WifiNetwork : public NetworkStatusProvider {
 public:
  std::string getNetworkType() override { return "WIFI"; }
  bool isConnected() override { return true; }
  void startMonitoring(const std::shared_ptr<NetworkReachabilityNotifier>&) override {}
  void stopMonitoring() override {}
};

// A test publishes pipeline events with the static helpers, the aggregator handles them, and what
// it publishes in turn is recorded on the application-callback pool. Reading through published()
// or only() settles that pool first, so a test needs no waits of its own.
class AggregatorFixture : public DispatcherFixture {
 protected:
  using SteadyTime = MonotonicClock::Clock::time_point;

  void SetUp() override {
    DispatcherFixture::SetUp();
    createPool(Dispatcher::kApplicationCallbackThread);
    // The logger follows settings changes on the main pool.
    createPool(Dispatcher::kMainThread);
    Broker::initialize();
    NetworkStatus::initialize();
    NetworkStatus::setProvider(std::make_shared<WifiNetwork>());
    Metrics::setReporter(mReporter);
    // The recorders subscribe before the aggregator is created, so nothing it publishes can be
    // missed.
    for (const char* name : {StreamingInitiatedEvent::kName, TrackStreamedEvent::kName,
                             LocalPlaybackFinishedEvent::kName, TrackPlayedLocallyEvent::kName,
                             StreamingInitFailedEvent::kName, PlaybackTerminatedEvent::kName,
                             StreamingRequiredRebufferingEvent::kName}) {
      record(name);
    }
    mAggregator = MetricsAggregator::create();
  }

  void TearDown() override {
    // The aggregator and the recorders go first, while the Broker they are connected to still
    // exists; the dispatcher goes last.
    mAggregator.reset();
    mRecorders.clear();
    Metrics::shutdown();
    NetworkStatus::shutdown();
    Broker::shutdown();
    DispatcherFixture::TearDown();
  }

  // Waits until the aggregator has handled everything published so far and
  // its own events have reached the record.
  void settle() {
    // Two passes are needed: the first runs the aggregator's handlers, whose own events are queued
    // on the same pool behind them, and the second runs the recorders for those events.
    ASSERT_TRUE(drain(Dispatcher::kApplicationCallbackThread));
    ASSERT_TRUE(drain(Dispatcher::kApplicationCallbackThread));
  }

  std::vector<Published> published() {
    // Must come before the lock: the recorders take the same mutex on the pool, so draining while
    // holding it would block them.
    settle();
    std::lock_guard<std::mutex> lock(mMutex);
    return mPublished;
  }

  std::vector<Published> published(const std::string& name) {
    std::vector<Published> result;
    for (const Published& event : published()) {
      if (event.name == name) result.push_back(event);
    }
    return result;
  }

  // The only event of that name; fails the test when there is not exactly one.
  MTSAttributes only(const std::string& name) {
    const std::vector<Published> events = published(name);
    // EXPECT rather than ASSERT, because an ASSERT cannot return from a function with a result.
    // The test goes on with empty attributes when there is no event, or the first one's when there
    // are several.
    EXPECT_EQ(events.size(), 1u) << name;
    return events.empty() ? MTSAttributes() : events.front().attributes;
  }

  // Test times count from 24 hours after the clock's epoch, so that at(0) is not the default, zero
  // time point.
  static SteadyTime at(int64_t milliseconds) {
    return SteadyTime(std::chrono::hours(24) + std::chrono::milliseconds(milliseconds));
  }
  // Counts from the epoch and so is not the inverse of at(): millisOf(at(1500)) is 86401500, not
  // 1500.
  static int64_t millisOf(SteadyTime time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  }

  // The pipeline's announcements, with the values the aggregator does not
  // read filled in plausibly.
  static void play(const TrackURI& uri, int64_t ms) {
    AudioPipelinePlayEvent::publish(at(ms), uri.getSequenceId());
  }
  // The announcement is stamped at(0) whatever the time of the play; a test that depends on times
  // sets them through play() and frameQueueChange().
  static void makeCurrent(const TrackURI& uri, int32_t previousId = 0,
                          QualitySetting setting = QualitySetting::kAdaptive,
                          const std::string& buffering = "NONE") {
    AudioPipelineCurrentTrackChangedEvent::publish(TrackKey(uri), buffering, at(0), 256000,
                                                   previousId, true, setting);
  }
  // Announces the end of one track and the start of the next in a single event; an id of 0 stands
  // for no track on that side, as in start(). The played time fills two of the event's arguments.
  static void frameQueueChange(int64_t ms, int32_t endedId, int64_t playedMs, int32_t startingId,
                               int64_t endedDurationMs = 200000) {
    FrameQueueTrackChangedEvent::publish(at(ms), endedId, playedMs, playedMs, startingId, 0,
                                         endedDurationMs, AudioAttributes());
  }
  static void pause(int32_t id, int64_t positionMs, AudioPipeline::TerminationReason reason,
                    int64_t ms, const std::shared_ptr<Track>& track = nullptr,
                    int64_t durationMs = 200000) {
    AudioPipelinePauseEvent::publish(id, positionMs, false, reason, durationMs, at(ms), track);
  }
  // Play asked at playMs, the track current, its audio starting at startMs.
  static void start(const TrackURI& uri, int64_t playMs, int64_t startMs) {
    play(uri, playMs);
    makeCurrent(uri);
    frameQueueChange(startMs, 0, 0, uri.getSequenceId());
  }

  std::shared_ptr<FlexEventReporter> mReporter = std::make_shared<FlexEventReporter>();
  std::shared_ptr<MetricsAggregator> mAggregator;

 private:
  // The handler captures the fixture, so its connection is kept in mRecorders and dropped in
  // TearDown() before the members it writes to are gone.
  void record(const std::string& name) {
    mRecorders.push_back(Broker::subscribe(
        name,
        [this, name](const AnyArgs& values) {
          // One reader serves all seven recorded events, which therefore have to carry the same
          // values: an id, then the attributes. An event with another layout needs a reader of its
          // own.
          auto [id, attributes] = StreamingInitiatedEvent::read(values);
          std::lock_guard<std::mutex> lock(mMutex);
          mPublished.push_back({name, id, attributes});
        },
        Dispatcher::kApplicationCallbackThread));
  }

  std::vector<std::shared_ptr<Connection>> mRecorders;
  std::mutex mMutex;
  std::vector<Published> mPublished;
};

}  // namespace test
}  // namespace plenkor
