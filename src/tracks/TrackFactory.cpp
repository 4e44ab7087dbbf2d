/*
 * Decides whether a track may play under the offline and Wi-Fi settings, and turns a track URI
 * into a Track through the builder registered for its scheme. The table from scheme to builder
 * maker is filled on the first lookup; createTrack makes that lookup and then runs the builder
 * under a task owner. The owner stays with the resulting Track, so an exception in work begun by
 * the build becomes one published playback failure. checkPlayability stands apart: createTrack
 * does not call it.
 */
#include "tracks/TrackFactory.h"

#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/TrackSchemes.h"
#include "network/NetworkStatus.h"
#include "tracks/CloudLibraryTrackBuilder.h"
#include "tracks/DASHTrackBuilder.h"
#include "tracks/DownloadTrackBuilder.h"
#include "tracks/HLSTrackBuilder.h"
#include "tracks/LiveTrackBuilder.h"
#include "tracks/LocalTrackBuilder.h"
#include "tracks/TrackEvents.h"
#include "tracks/UrlProgressiveTrackBuilder.h"
#include "tracks/VeyraUrlTrackBuilder.h"

#include <memory>
#include <string>
#include <utility>

namespace plenkor {

TrackFactory::~TrackFactory() = default;

Error TrackFactory::checkPlayability(bool streamOnWifiOnly, const TrackURI& uri,
                                     bool offlineMode) const {
  const std::string scheme = uri.getScheme();
  // These two schemes pass before either setting is looked at, so such a track may play offline
  // and without Wi-Fi.
  if (scheme == kZelnDownloadedScheme || scheme == kFileScheme) return Error(Error::kNoError);
  if (offlineMode) {
    ENGINE_LOG(warning) << "Track " << uri << " cannot play due to offline mode";
    return Error(Error::kNetworkUnavailable);
  }
  // Offline mode is tested first, so when both settings apply the reason is kNetworkUnavailable,
  // not kWiFiRequired.
  if (streamOnWifiOnly && NetworkStatus::getNetworkSource() == "OTA") {
    ENGINE_LOG(warning) << "Track " << uri << " cannot play due to unsupported streaming ability";
    return Error(Error::kWiFiRequired);
  }
  return Error(Error::kNoError);
}

Track::Ptr TrackFactory::createTrack(const TrackURI& uri, const TrackConfig& config,
                                     const TrackBuilder::SuccessCallback& onSuccess,
                                     const TrackBuilder::FailureCallback& onFailure) {
  ENGINE_LOG(info) << "Creating track uri " << uri << " with sequence ID " << uri.getSequenceId();
  // createTrackBuilder would also answer empty for an invalid URI, but then the failure callback
  // below would run; returning here keeps it from being called.
  if (!uri.isValid()) return Track::Ptr();
  std::shared_ptr<TrackBuilder> builder = createTrackBuilder(uri, config, onSuccess, onFailure);
  if (builder) {
    ENGINE_LOG(trace) << "Track Builder available for track uri: " << uri;
    // All that the build starts, on whichever pool, is done for this track:
    // an exception escaping any of it fails the track, once, as the host
    // hears a reader's failure, rather than leaving it waiting for ever.
    const std::weak_ptr<TrackBuilder> weakBuilder = builder;
    // The handler holds the builder weakly: the owner passes to the track, and a strong pointer
    // would keep the builder alive as long as the owner.
    auto owner =
        std::make_shared<TaskOwner>([weakBuilder, key = TrackKey(uri)](const std::string& what) {
          // Once the builder has gone there is no flag to ask, and the failure is published.
          const std::shared_ptr<TrackBuilder> building = weakBuilder.lock();
          // A build that has already failed has told its failure.
          if (building && building->setFailureReported(true)) return;
          ENGINE_LOG(error) << "Track " << key.getTrackURI() << " fails: its work threw: " << what;
          TrackPlaybackFailedEvent::publish(key, Error(Error::kInternalError));
        });
    Track::Ptr track;
    {
      const Dispatcher::OwnerScope scope(owner);
      track = builder->createTrack(uri);
    }
    if (track) track->holdTaskOwner(std::move(owner));
    return track;
  }
  ENGINE_LOG(error) << "No track builder is available for this uri:" << uri;
  onFailure(TrackKey(uri), Error(Error::kUnsupportedUri));
  return Track::Ptr();
}

std::shared_ptr<TrackBuilder> TrackFactory::createTrackBuilder(
    const TrackURI& uri, TrackConfig config, TrackBuilder::SuccessCallback onSuccess,
    TrackBuilder::FailureCallback onFailure) {
  // Filled here and not in a constructor, where a virtual call would not reach a subclass's
  // override of registerTrackBuilders.
  if (mBuilderMakers.empty()) registerTrackBuilders();
  if (!uri.isValid()) return nullptr;
  const auto found = mBuilderMakers.find(uri.getScheme());
  // A scheme may be in the table with an empty maker, and calling an empty std::function would
  // throw.
  if (found == mBuilderMakers.end() || !found->second) return nullptr;
  return found->second(std::move(config), onSuccess, onFailure);
}

void TrackFactory::registerTrackBuilders() {
  // The builder classes of these schemes join the engine with their own
  // components; until then their schemes have no maker.
  for (const char* scheme :
       {kVeyraUrlScheme, kHttpsScheme, kHttpScheme, kCoidScheme, kOwnedScheme, kFileScheme,
        kZelnScheme, kDashUrlScheme, kAacScheme, kStaticMcidScheme, kZelnDownloadedScheme,
        kLiveMcidScheme, kLiveUrlScheme, kHlsZelnScheme, kHlsUrlScheme}) {
    // The assignments below replace these placeholders: operator[] gives access to the entry that
    // emplace made.
    mBuilderMakers.emplace(scheme, TrackBuilderMaker());
  }
  mBuilderMakers[kFileScheme] = makerFor<LocalTrackBuilder>();
  mBuilderMakers[kHttpScheme] = makerFor<UrlProgressiveTrackBuilder>();
  mBuilderMakers[kHttpsScheme] = makerFor<UrlProgressiveTrackBuilder>();
  mBuilderMakers[kCoidScheme] = makerFor<CloudLibraryTrackBuilder>();
  mBuilderMakers[kOwnedScheme] = makerFor<CloudLibraryTrackBuilder>();
  mBuilderMakers[kVeyraUrlScheme] = makerFor<VeyraUrlTrackBuilder>();
  mBuilderMakers[kHlsZelnScheme] = makerFor<HLSTrackBuilder>();
  mBuilderMakers[kHlsUrlScheme] = makerFor<HLSTrackBuilder>();
  mBuilderMakers[kZelnDownloadedScheme] = makerFor<DownloadTrackBuilder>();
  for (const char* scheme : {kZelnScheme, kDashUrlScheme, kAacScheme, kStaticMcidScheme}) {
    mBuilderMakers[scheme] = makerFor<DASHTrackBuilder>();
  }
  mBuilderMakers[kLiveMcidScheme] = makerFor<LiveTrackBuilder>();
  mBuilderMakers[kLiveUrlScheme] = makerFor<LiveTrackBuilder>();
}

}  // namespace plenkor
