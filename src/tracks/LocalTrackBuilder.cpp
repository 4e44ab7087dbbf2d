/*
 * Puts a track together from a local file, entirely from parts made here. The manifest, prebuffer
 * controller, packet reader and decoder are made in that order, because each later part is given
 * earlier ones. The decoder then goes into the track, and a posted task loads the first fragment,
 * whose result decides whether the build succeeds.
 */
#include "tracks/LocalTrackBuilder.h"

#include <memory>
#include "core/Clock.h"
#include "core/Dispatcher.h"
#include "core/Log.h"
#include "metrics/TrackComponentFetchResults.h"
#include "streaming/LocalManifest.h"
#include "streaming/LocalPacketReader.h"
#include "streaming/LocalPrebufferController.h"
#include "tracks/PacketTrackDecoder.h"
#include "tracks/TrackDecoder.h"

namespace plenkor {

LocalTrackBuilder::LocalTrackBuilder(const TrackConfig& config, const SuccessCallback& onSuccess,
                                     const FailureCallback& onFailure)
    : TrackBuilder(config, onSuccess, onFailure) {}

LocalTrackBuilder::~LocalTrackBuilder() = default;

std::shared_ptr<PrebufferController> LocalTrackBuilder::createPrebufferController() {
  return std::make_shared<LocalPrebufferController>(getTrackURI(), mManifest);
}

void LocalTrackBuilder::fetchManifest() {
  // Set directly and before buildLocalTrack, since the controller and the reader are both
  // constructed from this member.
  mManifest = std::make_shared<LocalManifest>(getURI());
  buildLocalTrack();
}

std::shared_ptr<TrackDecoder> LocalTrackBuilder::createTrackDecoder() {
  // Takes mPrebufferController as it is now, so the controller has to be assigned before this
  // method is called; buildLocalTrack keeps to that order.
  auto reader = std::make_shared<LocalPacketReader>(mManifest, mPrebufferController,
                                                    static_cast<uint32_t>(mFirstFragmentIndex));
  return std::make_shared<PacketTrackDecoder>(reader, mParams.outputFormat);
}

void LocalTrackBuilder::buildLocalTrack() {
  ENGINE_LOG(trace) << "Building track components for track uri " << getURI();
  attachManifestToTrack();
  mPrebufferController = createPrebufferController();
  mPrebufferController->start();
  const std::shared_ptr<LocalTrackBuilder> self = selfAs<LocalTrackBuilder>();
  // Weak for the same reason as in the base: the controller is our member.
  const std::weak_ptr<LocalTrackBuilder> weakSelf = self;
  // Drops any earlier connection first, so that a repeated run does not leave an old controller
  // reporting to this builder.
  mPrebufferErrorConnection.disconnect();
  mPrebufferErrorConnection =
      mPrebufferController->mErrorSignal.connect([weakSelf](const Error& error) {
        // Once the builder is gone the lock fails, and a late error from the controller is
        // dropped.
        if (const std::shared_ptr<LocalTrackBuilder> strong = weakSelf.lock()) {
          strong->onPrebufferError(error);
        }
      });
  mPacketDecoder = createTrackDecoder();
  mTrack->setComponents(mPacketDecoder);
  // Unlike the error slot, this task can hold the builder strongly: it is released once it has
  // run, so it forms no lasting cycle. Posting also lets fetchManifest return before loading
  // starts.
  Dispatcher::post(Dispatcher::kMainThread, [self] { self->fetchFirstPacket(); });
}

void LocalTrackBuilder::fetchFirstPacket() {
  ENGINE_LOG(trace) << "Fetching packets for local track uri " << getURI();
  const TimePoint startTime = systemClock().monotonic();
  const std::shared_ptr<LocalTrackBuilder> self = selfAs<LocalTrackBuilder>();
  // Reaches the decoder through the track, so setComponents must have run first. The callback
  // holds the builder until the result is in.
  mTrack->getPacketDecoder()->loadFirstFragment(
      [self, startTime](const Error& error, const TrackComponentFetchResults& results) {
        self->onFirstPacketReady(error, results, startTime);
      });
}

void LocalTrackBuilder::onFirstPacketReady(const Error& error,
                                           const TrackComponentFetchResults& /*results*/,
                                           TimePoint startTime) {
  ENGINE_LOG(debug) << "First packet of track uri " << getURI()
                    << " ready with error or no error: " << error << " at time "
                    << timePointText(startTime);
  // The track is handed over only if componentsReady accepts the result; otherwise this step ends
  // without calling succeed. The start time serves only the log line above.
  if (componentsReady(error)) succeed(mTrack);
}

}  // namespace plenkor
