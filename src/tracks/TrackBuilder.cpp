#include "tracks/TrackBuilder.h"

#include "core/Clock.h"
#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/TrackSchemes.h"
#include "formats/TrackManifest.h"
#include "metrics/Metrics.h"
#include "metrics/TrackComponentFetchResults.h"
#include "metrics/TrackLoadEvent.h"
#include "storage/DownloadStorage.h"
#include "storage/PlayerAudioQualityNames.h"
#include "streaming/PrebufferController.h"
#include "tracks/PacketTrackDecoder.h"
#include "tracks/TrackDecoder.h"

#include <memory>
#include <sstream>
#include <utility>

namespace plenkor {

namespace {

int64_t millisecondsBetween(TrackBuilder::TimePoint from, TrackBuilder::TimePoint to) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count() / 1000000;
}

}  // namespace

std::string TrackBuilder::timePointText(TimePoint point) {
  std::ostringstream text;
  text << std::chrono::duration_cast<std::chrono::nanoseconds>(point.time_since_epoch()).count()
       << " nanoseconds since boot";
  return text.str();
}

TrackBuilder::TrackBuilder(const TrackConfig& config, const SuccessCallback& onSuccess,
                           const FailureCallback& onFailure)
    : mParams(config), mOnSuccess(onSuccess), mOnFailure(onFailure) {}

TrackBuilder::~TrackBuilder() = default;

const TrackURI& TrackBuilder::getTrackURI() const { return mTrack->getTrackURI(); }
const URI& TrackBuilder::getURI() const { return mTrack->getTrackURI().getURI(); }
int32_t TrackBuilder::getSequenceId() const { return mTrack->getSequenceId(); }

const Track::Ptr& TrackBuilder::createTrack(const TrackURI& uri) {
  mStartTime = systemClock().monotonic();
  if (isDownloadedZelnScheme(uri.getScheme())) {
    const PlayerAudioQuality quality = DownloadStorage::getTrackQuality(uri);
    mParams.downloadQuality = static_cast<int32_t>(quality);
    ENGINE_LOG(debug) << "Completed track found for " << uri << " at quality " << toString(quality);
  }
  mTrack = Track::create(uri, mParams);
  fetchManifest();
  return mTrack;
}

void TrackBuilder::onManifestReceived(std::shared_ptr<TrackManifest> manifest) {
  ENGINE_LOG(info) << "Successfully received manifest for track uri " << getURI();
  mManifest = std::move(manifest);
  std::shared_ptr<TrackBuilder> self = shared_from_this();
  Dispatcher::post(Dispatcher::kMainThread, [self] { self->build(); });
}

void TrackBuilder::build() {
  // A failure told before the posted build ran (a loader's, from its own
  // thread, racing the post; a DRM session's) ends the build here. Built
  // anyway, the components would fetch for a track nobody plays, and the
  // first-fragment hold taken below would outlive the failure that was
  // meant to release it: the builder, the Track and all they hold would
  // then keep each other alive for good.
  if (isFailureReported()) {
    ENGINE_LOG(trace) << "Not building the components of failed track uri " << getURI();
    return;
  }
  ENGINE_LOG(trace) << "Building track components for track uri " << getURI();
  attachManifestToTrack();
  mPrebufferController = createPrebufferController();
  mPrebufferController->start();
  // Weak: the controller is the builder's own member, so a strong reference
  // here would be a cycle that outlives a build whose tasks never ran.
  std::weak_ptr<TrackBuilder> weakSelf = shared_from_this();
  mPrebufferErrorConnection = mPrebufferController->mErrorSignal.connect(
      [weakSelf](const Error& error) {
        if (std::shared_ptr<TrackBuilder> self = weakSelf.lock()) self->onPrebufferError(error);
      },
      boost::signals2::at_back);
  mPacketDecoder = createTrackDecoder();
  mTrack->setComponents(mPacketDecoder);
  fetchFirstFragment();
}

std::shared_ptr<TrackDecoder> TrackBuilder::createTrackDecoder() {
  return std::make_shared<PacketTrackDecoder>(mManifest, mPrebufferController, mFirstFragmentIndex,
                                              mParams.outputFormat);
}

void TrackBuilder::fetchFirstFragment() {
  // A failure told during the build (on this thread) has released no hold;
  // one taken now would never be released.
  if (isFailureReported()) return;
  ENGINE_LOG(trace) << "Fetching first fragment of track uri " << getURI();
  const TimePoint fetchStart = systemClock().monotonic();
  // The reader keeps this callback until it reports; it holds the builder,
  // which holds the Track and so the reader. The hold is released at the
  // outcome so that a report that never comes cannot keep all of them alive.
  auto hold = std::make_shared<std::shared_ptr<TrackBuilder>>(shared_from_this());
  mFirstFragmentHold = hold;
  // Nor can a report that never comes once the track's owner has let go.
  mTrack->setAbandonBuild([weakHold = std::weak_ptr<std::shared_ptr<TrackBuilder>>(hold)] {
    if (auto held = weakHold.lock()) held->reset();
  });
  mPacketDecoder->loadFirstFragment(
      [hold, fetchStart](const Error& error, const TrackComponentFetchResults& results) {
        if (std::shared_ptr<TrackBuilder> self = *hold) {
          self->onFirstFragmentReady(error, results, fetchStart);
        }
      });
}

void TrackBuilder::releaseFirstFragmentHold() {
  if (std::shared_ptr<std::shared_ptr<TrackBuilder>> hold = mFirstFragmentHold.lock())
    hold->reset();
}

void TrackBuilder::onFirstFragmentReady(const Error& error,
                                        const TrackComponentFetchResults& results,
                                        TimePoint fetchStart) {
  ENGINE_LOG(trace) << "First fragment of track uri " << getURI()
                    << " ready with error or no error: " << error << " at time "
                    << timePointText(fetchStart);
  if (!componentsReady(error)) return;
  results.publish(getSequenceId());
  Metrics::report(TrackLoadEvent::createFragment(
      getTrackURI(), millisecondsBetween(fetchStart, systemClock().monotonic()),
      results.getCacheStatusName()));
  succeed(mTrack);
}

bool TrackBuilder::componentsReady(const Error& readerResult) {
  if (readerResult.isError()) {
    ENGINE_LOG(error) << "Unable to initialize packetReader, error: " << readerResult;
    fail(readerResult);
    return false;
  }
  const Error decoderError = mPacketDecoder->initialize();
  if (decoderError.isError()) {
    ENGINE_LOG(error) << "Unable to initialize the decoder, error: " << decoderError;
    fail(decoderError);
    return false;
  }
  return true;
}

void TrackBuilder::succeed(Track::Ptr track) {
  ENGINE_LOG(info) << "Track builder finished successfully for track uri " << getURI();
  Metrics::report(TrackLoadEvent::createComplete(
      getTrackURI(), millisecondsBetween(mStartTime, systemClock().monotonic())));
  mPrebufferErrorConnection.disconnect();
  releaseFirstFragmentHold();
  mOnSuccess(std::move(track), mPrebufferController);
}

void TrackBuilder::fail(const Error& error) {
  ENGINE_LOG(error) << "TrackBuilder failed with error: " << error << "for track uri " << getURI();
  if (setFailureReported(true)) {
    ENGINE_LOG(error) << "Not reporting TrackBuilder failure: " << error
                      << " as another error was already reported for track: " << getURI();
    return;
  }
  // The Track and the caller belong to the main thread, while fetchers and
  // loaders fail on their own threads.
  if (Dispatcher::isCurrentPool(Dispatcher::kMainThread)) {
    reportFailure(error);
    return;
  }
  std::shared_ptr<TrackBuilder> self = shared_from_this();
  Dispatcher::post(Dispatcher::kMainThread, [self, error] { self->reportFailure(error); });
}

void TrackBuilder::reportFailure(const Error& error) {
  setTrackError(error);
  mPrebufferErrorConnection.disconnect();
  releaseFirstFragmentHold();
  mOnFailure(TrackKey(getTrackURI()), mTrack->getError());
}

bool TrackBuilder::handOverTo(const std::shared_ptr<TrackBuilder>& successor) {
  if (setFailureReported(true)) return false;
  mPrebufferErrorConnection.disconnect();
  releaseFirstFragmentHold();
  const Track::Ptr handed = mTrack;
  // Until the successor succeeds, the owner still holds the first Track: it
  // lets go of the successor's build through it, and hears its failure on it.
  const Track::Ptr successorTrack = successor->createTrack(getTrackURI());
  std::weak_ptr<Track> weakSuccessor = successorTrack;
  handed->setAbandonBuild([weakSuccessor] {
    if (Track::Ptr track = weakSuccessor.lock()) track->abandonBuild();
  });
  mTrack = successorTrack;
  return true;
}

void TrackBuilder::onPrebufferError(const Error& error) {
  ENGINE_LOG(error) << "Error in PrebufferController " << error << " for track uri " << getURI();
  fail(error);
}

void TrackBuilder::setTrackError(const Error& error) {
  if (error.getCode() == Error::kNetworkRequestForbidden) {
    ENGINE_LOG(error)
        << "Converting network request forbidden error to fragment request failed error for track: "
        << getURI();
    mTrack->setError(Error(Error::kFragmentRequestFailed));
    return;
  }
  mTrack->setError(error);
}

void TrackBuilder::attachManifestToTrack() { mTrack->manifestState().setManifest(mManifest); }

}  // namespace plenkor
