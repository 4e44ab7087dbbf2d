// Real main pool, Broker and track factory for the local-track tests, with the
// media maker. Tracks are built, read and dropped on the main pool, where
// they live in the engine; the prefetcher events that reach a main-pool
// subscriber are recorded.
#pragma once

#include "core/Connection.h"
#include "core/Error.h"
#include "core/TrackKey.h"
#include "core/TrackURI.h"
#include "streaming/PrebufferController.h"
#include "support/DispatcherFixture.h"
#include "support/LogLevelGuard.h"
#include "support/MediaTool.h"
#include "tracks/Track.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace plenkor {

class PacketReader;
class PacketDecoder;

namespace test {

// What one build reported; written on the main pool.
struct BuildOutcome {
  Track::Ptr track;
  std::shared_ptr<PrebufferController> controller;
  int successes = 0;
  int64_t durationAtSuccessMs = -1;
  std::vector<std::pair<TrackKey, Error>> failures;
};

// A prefetcher event: its name, the sequence id and its second value (0 when
// it has none).
struct PrefetchEvent {
  std::string name;
  int32_t sequenceId = 0;
  int64_t value = 0;

  bool operator==(const PrefetchEvent& other) const {
    return name == other.name && sequenceId == other.sequenceId && value == other.value;
  }
};

class LocalTracksFixture : public DispatcherFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  static void onMain(std::function<void()> work) {
    ASSERT_TRUE(runOn(Dispatcher::kMainThread, std::move(work)));
  }
  // Waits for the work queued now and for what that work queues in turn,
  // a few rounds deep.
  static void settle();

  // Builds the track of the URI through a track factory on the main pool and
  // waits for the outcome.
  std::shared_ptr<BuildOutcome> build(const TrackURI& uri);
  // Drops the track (and so its reader) on the main pool.
  static void release(std::shared_ptr<BuildOutcome>& outcome);

  // Decodes the rest of the track through its decoder; the samples per
  // channel, or -1 when the track has no packet decoder.
  static int64_t decodeAll(const Track::Ptr& track);

  static std::shared_ptr<PacketReader> readerOf(const Track::Ptr& track);

  // The prefetcher events delivered so far.
  std::vector<PrefetchEvent> events();

  LogLevelGuard mLogLevel;
  MediaFolder mMedia{"plenkor-local"};

 private:
  void record(const PrefetchEvent& event);

  std::vector<std::shared_ptr<Connection>> mConnections;
  std::mutex mMutex;
  std::vector<PrefetchEvent> mEvents;
};

}  // namespace test
}  // namespace plenkor
