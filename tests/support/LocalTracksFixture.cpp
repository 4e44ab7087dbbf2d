/*
 * Builds, reads and drops tracks on the main pool, and keeps the prefetcher events seen along the
 * way. A build hands the factory two callbacks that write into a shared outcome, then settles the
 * pool so the caller finds that outcome filled in. Broker subscriptions made in set-up append to
 * one event list, which a mutex guards because the test thread reads it while the main pool
 * writes.
 */
#include "support/LocalTracksFixture.h"

#include "core/Broker.h"
#include "core/Log.h"
#include "decode/FFmpegUtil.h"
#include "streaming/PacketReader.h"
#include "streaming/TrackPrefetcherEvents.h"
#include "tracks/PacketDecoder.h"
#include "tracks/PacketTrackDecoder.h"
#include "tracks/TrackConfig.h"
#include "tracks/TrackFactory.h"

namespace plenkor {
namespace test {

void LocalTracksFixture::SetUp() {
  DispatcherFixture::SetUp();
  createPool(Dispatcher::kMainThread);
  Broker::initialize();
  Log::instance().setLogLevel(PlayerLogLevel::Debug);
  mConnections.push_back(Broker::subscribe(
      TrackPrefetcherReadyForNextEvent::kName,
      [this](const AnyArgs& args) {
        auto [id] = TrackPrefetcherReadyForNextEvent::read(args);
        record({TrackPrefetcherReadyForNextEvent::kName, id, 0});
      },
      Dispatcher::kMainThread));
  mConnections.push_back(Broker::subscribe(
      TrackPrefetcherBufferedToEndEvent::kName,
      [this](const AnyArgs& args) {
        auto [id, variants] = TrackPrefetcherBufferedToEndEvent::read(args);
        record({TrackPrefetcherBufferedToEndEvent::kName, id, variants});
      },
      Dispatcher::kMainThread));
}

void LocalTracksFixture::TearDown() {
  // Events still queued are recorded first. The subscriptions hold a bare pointer to this fixture,
  // so they go before the Broker and the pools do.
  settle();
  mConnections.clear();
  Broker::shutdown();
  DispatcherFixture::TearDown();
}

void LocalTracksFixture::settle() {
  for (int round = 0; round < 4; ++round) EXPECT_TRUE(drain(Dispatcher::kMainThread));
}

void LocalTracksFixture::record(const PrefetchEvent& event) {
  std::lock_guard<std::mutex> lock(mMutex);
  mEvents.push_back(event);
}

std::vector<PrefetchEvent> LocalTracksFixture::events() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mEvents;
}

std::shared_ptr<BuildOutcome> LocalTracksFixture::build(const TrackURI& uri) {
  // Shared because the callbacks keep their own reference and may run after the factory call has
  // returned.
  auto outcome = std::make_shared<BuildOutcome>();
  onMain([outcome, uri] {
    TrackFactory factory;
    outcome->track = factory.createTrack(
        uri, TrackConfig(),
        [outcome](Track::Ptr track, std::shared_ptr<PrebufferController> controller) {
          ++outcome->successes;
          outcome->durationAtSuccessMs = track->getDuration();
          outcome->controller = std::move(controller);
        },
        [outcome](const TrackKey& key, const Error& error) {
          outcome->failures.emplace_back(key, error);
        });
  });
  settle();
  return outcome;
}

void LocalTracksFixture::release(std::shared_ptr<BuildOutcome>& outcome) {
  // The work refers to the caller's pointer, so onMain has to wait until it has run. The track
  // goes only if no other reference is left.
  onMain([&outcome] { outcome.reset(); });
}

std::shared_ptr<PacketReader> LocalTracksFixture::readerOf(const Track::Ptr& track) {
  auto decoder = std::dynamic_pointer_cast<PacketTrackDecoder>(track->getPacketDecoder());
  return decoder ? decoder->getPacketReader() : nullptr;
}

int64_t LocalTracksFixture::decodeAll(const Track::Ptr& track) {
  // Stays -1 without a packet decoder, so that case differs from a track that decodes to 0
  // samples.
  int64_t samples = -1;
  onMain([&] {
    auto decoder = std::dynamic_pointer_cast<PacketTrackDecoder>(track->getPacketDecoder());
    if (!decoder) return;
    FFmpegUtil::FramePtr frame(av_frame_alloc());
    samples = 0;
    while (decoder->getPacketDecoder().decode(frame.get())) samples += frame->nb_samples;
  });
  return samples;
}

}  // namespace test
}  // namespace plenkor
