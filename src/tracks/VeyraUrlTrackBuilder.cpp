/*
 * Resolves a web address to a catalogue URI through a service, then lets another builder do the
 * real work. fetchManifest rewrites the URI and sends the request; the answer is posted to the
 * main thread, checked, and written into the track's URI, from which the factory chooses the
 * delegate. The delegate's track then replaces this builder's own. Failed lookups, refused schemes
 * and a missing delegate all end in fail.
 */
#include "tracks/VeyraUrlTrackBuilder.h"

#include "config/Config.h"
#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "core/TrackSchemes.h"
#include "network/ExponentialRetryPolicy.h"
#include "services/QuolService.h"
#include "tracks/TrackFactory.h"

#include <plenkor/SequenceEntry.h>

#include <memory>
#include <utility>

namespace plenkor {

namespace {

constexpr const char* kVeyraUrlThreadRule = "VeyraUrl track building happens on the main thread";

// Schemes a service answer may lead to: any track the engine plays, except a
// local file and another lookup.
bool isResolvableScheme(const std::string& scheme) {
  return isSupportedTrackScheme(scheme) && scheme != kFileScheme && scheme != kVeyraUrlScheme;
}

}  // namespace

VeyraUrlTrackBuilder::VeyraUrlTrackBuilder(const TrackConfig& config,
                                           const SuccessCallback& onSuccess,
                                           const FailureCallback& onFailure)
    : TrackBuilder(config, onSuccess, onFailure) {}

VeyraUrlTrackBuilder::~VeyraUrlTrackBuilder() { mDelegate.reset(); }

std::shared_ptr<PrebufferController> VeyraUrlTrackBuilder::createPrebufferController() {
  return nullptr;
}

void VeyraUrlTrackBuilder::fetchManifest() {
  const std::string text = getTrackURI().toString();
  const size_t separator = text.find("://");
  const std::string rest = separator == std::string::npos ? text : text.substr(separator + 3);
  // The sequence id is carried over, so the track keeps its place in the queue under the new
  // address.
  mTrack->getTrackURI() = TrackURI::fromSequenceEntry(
      SequenceEntry(getSequenceId(), std::string(kHttpsScheme) + "://" + rest));
  requestTrackMetadata(getTrackURI());
}

void VeyraUrlTrackBuilder::requestTrackMetadata(const TrackURI& uri) {
  // A strong pointer: the callbacks keep this builder alive until the service has answered.
  const std::shared_ptr<VeyraUrlTrackBuilder> self = selfAs<VeyraUrlTrackBuilder>();
  // A copy made now, so the answer can still be tied to the address that was looked up after the
  // track's URI changes.
  const TrackKey key(uri);
  QuolService(Config::getEndpoints())
      .getTrackAndQueueMetadata(
          uri,
          [self, key](const std::string& identifier, const std::string& identifierType) {
            Dispatcher::post(Dispatcher::kMainThread, [self, key, identifier, identifierType] {
              self->onTrackMetadata(identifier, identifierType, key);
            });
          },
          [self, key](const Error& error) {
            Dispatcher::post(Dispatcher::kMainThread,
                             [self, key, error] { self->onTrackMetadataFailure(error, key); });
          },
          std::make_unique<Http::ExponentialRetryPolicy>());
}

void VeyraUrlTrackBuilder::onTrackMetadata(const std::string& identifier,
                                           const std::string& identifierType, const TrackKey& key) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kVeyraUrlThreadRule);
  ENGINE_LOG(info) << "Track " << key.getTrackURI() << " has vexl identity: " << identifierType
                   << "://" << identifier;
  const TrackURI resolved = TrackURI::fromSequenceEntry(
      SequenceEntry(key.getSequenceId(), makeTrackUriString(identifier, identifierType)));
  // Checked before the track is touched: a refused answer leaves its URI as it was and makes no
  // delegate.
  if (!isResolvableScheme(resolved.getScheme())) {
    ENGINE_LOG(error) << "Refusing the play-queue service's answer " << resolved << " for track "
                      << key.getTrackURI();
    fail(Error(Error::kUnsupportedUri));
    return;
  }
  // Must come before the factory call, since both the choice of builder and the delegate's track
  // use this URI.
  mTrack->getTrackURI() = resolved;
  TrackFactory factory;
  // The delegate gets the owner's callbacks directly, so its results do not pass through this
  // builder.
  mDelegate = factory.createTrackBuilder(getTrackURI(), mParams, mOnSuccess, mOnFailure);
  if (!mDelegate) {
    fail(Error(Error::kUnsupportedUri));
    return;
  }
  // From here on this builder's track is the one the delegate works on.
  mTrack = mDelegate->createTrack(getTrackURI());
}

void VeyraUrlTrackBuilder::onTrackMetadataFailure(const Error& error, const TrackKey& key) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kVeyraUrlThreadRule);
  ENGINE_LOG(info) << "Couldn't find a corresponding track for " << key.getTrackURI()
                   << " Error: " << error;
  fail(error);
}

}  // namespace plenkor
