/*
 * Keeps a track's current manifest, answers loudness, quality and live-time questions from it, and
 * runs its refresh. A request comes from the decoder's signal or the broker event and goes to a
 * fetcher made by the manifest; success and failure both end in mManifestRefreshed, which hands
 * the manifest in force to the decoder. Whenever the manifest is replaced, the live values are
 * copied into atomics, so that other threads need not touch the manifest pointer.
 */
#include "tracks/TrackManifestState.h"

#include "config/SettingsKeys.h"
#include "core/Broker.h"
#include "core/Connection.h"
#include "core/Dispatcher.h"
#include "core/EventNames.h"
#include "core/Log.h"
#include "core/Masked.h"
#include "core/TrackSchemes.h"
#include "formats/LiveManifest.h"
#include "formats/TrackManifest.h"
#include "formats/TrackManifestFetcher.h"
#include "tracks/TrackDecoder.h"

#include <string>
#include <utility>

namespace plenkor {

TrackManifestState::TrackManifestState(const TrackURI& uri, std::function<KeepAlive()> keepAlive)
    : mTrackURI(uri), mKeepAlive(std::move(keepAlive)) {}

TrackManifestState::~TrackManifestState() = default;

void TrackManifestState::setManifest(const std::shared_ptr<TrackManifest>& manifest) {
  mManifest = manifest;
  noteLiveManifest();
}

// Assigning a scoped connection drops the earlier one, so a second call moves both links to the
// new decoder. The decoder is held weakly, and a refresh that ends after it has gone is not passed
// on.
void TrackManifestState::connectDecoder(const std::shared_ptr<TrackDecoder>& decoder) {
  // Plain `this`: both connections end with this object, which ends with the Track.
  mRefreshManifestConnection =
      decoder->mRefreshManifestSignal.connect([this](bool retry) { refreshManifest(retry); });
  mManifestConnection =
      mManifestRefreshed.connect([weakDecoder = std::weak_ptr<TrackDecoder>(decoder)](
                                     const std::shared_ptr<TrackManifest>& manifest, bool retry) {
        if (auto reader = weakDecoder.lock()) reader->setManifest(manifest, retry);
      });
}

void TrackManifestState::enableManifestRefresh() {
  // The subscription holds the Track only weakly: it keeps no Track alive.
  mManifestRefreshSubscription = Broker::subscribe(
      EventNames::kTrackManifestRefresh,
      [this, keepAlive = mKeepAlive()](const AnyArgs&) {
        keepAlive([this] { refreshManifest(false); });
      },
      Dispatcher::kMainThread);
}

void TrackManifestState::refreshManifest(bool retry) {
  // The failure path dereferences the manifest, so a refresh asked for before one is set ends
  // here, with no signal.
  if (!mManifest) return;
  const KeepAlive keepAlive = mKeepAlive();
  auto onManifest = Dispatcher::bindCallback(
      Dispatcher::kMainThread, [this, keepAlive, retry](std::shared_ptr<TrackManifest> manifest) {
        // The step captures locals by reference, so the KeepAlive has to run it before returning.
        keepAlive([&] { onManifestRefreshed(manifest, retry); });
      });
  auto onFailure = Dispatcher::bindCallback(
      Dispatcher::kMainThread, [this, keepAlive, retry](const Error& error) {
        keepAlive([&] { onManifestRefreshFailed(error, retry); });
      });
  const std::shared_ptr<TrackManifestFetcher> fetcher =
      mManifest->createFetcher(mTrackURI.getURI(), onManifest, onFailure);
  ENGINE_LOG(debug) << "Starting manifest refresh " << (retry ? "retry " : "") << "for track uri "
                    << mManifest->getUri();
  // A manifest of a kind that cannot be fetched again answers with its own.
  if (!fetcher) {
    // This answer is synchronous: the reader's setManifest runs before refreshManifest returns,
    // perhaps while the reader is still emitting its request.
    onManifestRefreshFailed(Error(Error::kManifestFetchFailed), retry);
    return;
  }
  fetcher->refetch(mManifest);
}

// A fetch under way is not cancelled; its answer may still replace the manifest but no longer
// reaches the decoder.
void TrackManifestState::disconnect() {
  mManifestRefreshSubscription.reset();
  mRefreshManifestConnection.disconnect();
  mManifestConnection.disconnect();
}

void TrackManifestState::onManifestRefreshed(const std::shared_ptr<TrackManifest>& manifest,
                                             bool retry) {
  ENGINE_LOG(trace) << "Manifest refreshing succeeded for track uri "
                    << Masked::url(manifest ? manifest->getUri() : URI());
  if (retry)
    ENGINE_LOG(trace) << "Manifest refreshed due to retry after failing to load a fragment";
  if (manifest) {
    mManifest = manifest;
    // The atomics are brought up to date before the signal, so its slots read the values of the
    // new manifest.
    noteLiveManifest();
  }
  mManifestRefreshed(mManifest, retry);
}

void TrackManifestState::onManifestRefreshFailed(const Error& error, bool retry) {
  ENGINE_LOG(error) << "Manifest refreshing failed for track uri " << mManifest->getUri()
                    << " with error " << error;
  mManifestRefreshed(mManifest, retry);
}

std::optional<double> TrackManifestState::getLoudness() const {
  if (!mManifest) return std::nullopt;
  const bool useAnchor = settings::kDeviceUseAnchorLoudness.get();
  const std::optional<double> anchor = mManifest->getAnchorLoudness();
  const std::optional<double> track = mManifest->getProgramLoudness();
  // With an anchor of -14 and a track value of -9, the result is -14 when the setting is on and -9
  // when it is off; if only one value exists, it is used either way.
  if (useAnchor) return anchor ? anchor : track;
  return track ? track : anchor;
}

PlayerAudioQuality TrackManifestState::getBestAvailableQuality() const {
  if (!mManifest) return PlayerAudioQuality::Unknown;
  return static_cast<PlayerAudioQuality>(mManifest->getHighestQuality());
}

std::optional<int64_t> TrackManifestState::getLiveStartTime() const {
  if (!mHasLiveManifest.load()) return std::nullopt;
  return mLiveStartTimeMs.load();
}

void TrackManifestState::noteLiveManifest() {
  // Kept apart from the manifest: the position is read off the main thread.
  const bool live = isLiveScheme(mTrackURI.getURI().getScheme());
  const auto liveManifest = live ? std::dynamic_pointer_cast<LiveManifest>(mManifest) : nullptr;
  mLivePresentationOffsetMs.store(liveManifest ? liveManifest->getPresentationTimeOffset() : 0);
  mLiveStartTimeMs.store(liveManifest ? liveManifest->getLiveStartTime() : 0);
  mHasLiveManifest.store(liveManifest != nullptr);
  // A live scheme with a static manifest gives live false and on demand true; a LiveManifest under
  // another scheme, or no manifest, leaves both false.
  mHasOnDemandManifest.store(mManifest && !std::dynamic_pointer_cast<LiveManifest>(mManifest));
}

}  // namespace plenkor
