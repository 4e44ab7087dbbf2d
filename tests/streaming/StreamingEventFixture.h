// A real Dispatcher with a main pool and a real Broker, recording the
// streaming events that reach a subscriber on the main pool. Work under test
// runs on the main pool (runOnMain), as it does in the engine.
#pragma once

#include "core/Broker.h"
#include "core/Connection.h"
#include "streaming/FragmentBufferSizeChangedEvent.h"
#include "streaming/TrackPrefetcherEvents.h"
#include "support/DispatcherFixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plenkor {
namespace test {

struct RecordedEvent {
  std::string name;
  int32_t sequenceId = 0;
  int64_t value = 0;  // the second value, when the event has one
};

class StreamingEventFixture : public DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    createPool(Dispatcher::kMainThread);
    Broker::initialize();
    record<FragmentBufferSizeChangedEvent>([](const AnyArgs& args) {
      auto [id, end] = FragmentBufferSizeChangedEvent::read(args);
      return RecordedEvent{FragmentBufferSizeChangedEvent::kName, id, end};
    });
    record<TrackPrefetcherReadyForNextEvent>([](const AnyArgs& args) {
      auto [id] = TrackPrefetcherReadyForNextEvent::read(args);
      return RecordedEvent{TrackPrefetcherReadyForNextEvent::kName, id, 0};
    });
    record<TrackPrefetcherBufferedToEndEvent>([](const AnyArgs& args) {
      auto [id, variants] = TrackPrefetcherBufferedToEndEvent::read(args);
      return RecordedEvent{TrackPrefetcherBufferedToEndEvent::kName, id, variants};
    });
    record<TrackPrefetcherBufferedDurationReducedEvent>([](const AnyArgs& args) {
      auto [id, ms] = TrackPrefetcherBufferedDurationReducedEvent::read(args);
      return RecordedEvent{TrackPrefetcherBufferedDurationReducedEvent::kName, id, ms};
    });
  }

  void TearDown() override {
    mConnections.clear();
    Broker::shutdown();
    DispatcherFixture::TearDown();
  }

  void runOnMain(std::function<void()> work) {
    ASSERT_TRUE(runOn(Dispatcher::kMainThread, std::move(work)));
  }

  // The events delivered so far; deliveries of work already run are waited for.
  std::vector<RecordedEvent> events() {
    EXPECT_TRUE(drain(Dispatcher::kMainThread));
    std::lock_guard<std::mutex> lock(mMutex);
    return mEvents;
  }

  std::vector<RecordedEvent> eventsNamed(const std::string& name) {
    std::vector<RecordedEvent> named;
    for (const RecordedEvent& each : events()) {
      if (each.name == name) named.push_back(each);
    }
    return named;
  }

  void clearEvents() {
    EXPECT_TRUE(drain(Dispatcher::kMainThread));
    std::lock_guard<std::mutex> lock(mMutex);
    mEvents.clear();
  }

 private:
  template <typename Event>
  void record(std::function<RecordedEvent(const AnyArgs&)> decode) {
    mConnections.push_back(Broker::subscribe(
        Event::kName,
        [this, decode](const AnyArgs& args) {
          RecordedEvent event = decode(args);
          std::lock_guard<std::mutex> lock(mMutex);
          mEvents.push_back(event);
        },
        Dispatcher::kMainThread));
  }

  std::mutex mMutex;
  std::vector<RecordedEvent> mEvents;
  std::vector<std::shared_ptr<Connection>> mConnections;
};

}  // namespace test
}  // namespace plenkor
