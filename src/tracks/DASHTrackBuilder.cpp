/*
 * Takes a DASH track from its fetched manifest to a fragment loader. The DRM layer fills the
 * session table before it calls createLoaders, so either loader is made with the sessions in
 * place, and it posts the build only afterwards. Without byte ranges, the initialization segments
 * may still be on their way at that point. Each response is gathered whole, cut to its range if
 * need be, opened, checked and handed to the URL loader; the last one to arrive starts parsing.
 * Failures on that path meet in onInitSegmentFailed, which lets one through to the builder.
 */
#include "tracks/DASHTrackBuilder.h"

#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/TrackKey.h"
#include "core/TrackSchemes.h"
#include "decode/FragmentBuilder.h"
#include "formats/CdnEventReporting.h"
#include "formats/DASHManifestFetcher.h"
#include "formats/DASHRangeFragmentLoader.h"
#include "formats/DASHUrlFragmentLoader.h"
#include "formats/FragmentResponse.h"
#include "formats/GaplessInfoParser.h"
#include "formats/HlsSegmentKeys.h"
#include "formats/MediaRequest.h"
#include "metrics/Metrics.h"
#include "metrics/TrackLoadEvent.h"
#include "network/HttpFunctions.h"
#include "network/RequestFront.h"
#include "network/StreamingRetryPolicy.h"
#include "streaming/StreamingPrebufferController.h"

#include <memory>
#include <utility>

namespace plenkor {

DASHTrackBuilder::DASHTrackBuilder(const TrackConfig& config, const SuccessCallback& onSuccess,
                                   const FailureCallback& onFailure, SessionSource sessionSource)
    : DRMTrackBuilder(config, onSuccess, onFailure, std::move(sessionSource)) {}

// Drops the builder's hold on the loader before the base destructor clears the sessions the loader
// was made with.
DASHTrackBuilder::~DASHTrackBuilder() { mFragmentLoader.reset(); }

void DASHTrackBuilder::fetchManifest() { startManifestFetch<DASHManifestFetcher>(getURI()); }

void DASHTrackBuilder::onManifestReceived(std::shared_ptr<TrackManifest> manifest) {
  // Must come first: the next call moves `manifest` away, and with an empty pointer no substitute
  // would be announced.
  publishSubstitutedZeln(manifest);
  DRMTrackBuilder::onManifestReceived(std::move(manifest));
}

void DASHTrackBuilder::createLoaders(Error& result) {
  result = Error(Error::kNoError);
  // The cast gives null both for a manifest of another kind and for no manifest, so both end in
  // kManifestParsingFailed.
  const auto manifest = std::dynamic_pointer_cast<DASHManifest>(mManifest);
  if (!manifest) {
    result = Error(Error::kManifestParsingFailed);
    return;
  }
  if (manifest->hasByteRanges()) {
    auto loader = std::make_shared<DASHRangeFragmentLoader>(
        mDrmSessions, manifest->getInitializationLocators(), manifest->getAllFragments());
    const std::shared_ptr<DASHTrackBuilder> self = selfAs<DASHTrackBuilder>();
    // The callback holds the builder strongly, so a failure that comes late still has a track to
    // fail.
    loader->loadInitSegments([self](const Error& error) { self->fail(error); });
    mFragmentLoader = std::move(loader);
    return;
  }
  auto loader = std::make_shared<DASHUrlFragmentLoader>(mDrmSessions);
  // The builder and the initializer share this one loader: the sessions and segments it is given
  // here are what the prebuffer controller later works with.
  mFragmentLoader = loader;
  // The later locators join the same list, so parsing waits for them too: with 3 first and 2 later
  // ones, 5 segments must arrive.
  LoaderInitializer::Entries initializations = manifest->getInitializationLocators();
  for (const DASHManifest::InitializationLocator& later :
       manifest->getLaterInitializationLocators())
    initializations.push_back(later);
  // Nothing here keeps the initializer; the callbacks made in start() do, which is why it must be
  // owned by a shared_ptr before start() runs.
  std::make_shared<LoaderInitializer>(initializations, selfAs<DASHTrackBuilder>(), loader)->start();
}

std::shared_ptr<PrebufferController> DASHTrackBuilder::createPrebufferController() {
  return std::make_shared<StreamingPrebufferController>(getTrackURI(), mManifest, mFragmentLoader,
                                                        mParams.qualitySetting);
}

void DASHTrackBuilder::onFirstFragmentReady(const Error& error,
                                            const TrackComponentFetchResults& results,
                                            TimePoint fetchStart) {
  DRMTrackBuilder::onFirstFragmentReady(error, results, fetchStart);
  // Catalogue manifests carry addresses that expire: only those tracks take
  // part in the periodic refresh.
  const std::string& scheme = getURI().getScheme();
  if (isZelnSchemeEnabled(scheme) || isAacSchemeEnabled(scheme))
    mTrack->manifestState().enableManifestRefresh();
}

DASHTrackBuilder::LoaderInitializer::LoaderInitializer(
    const Entries& initializationLocators, const std::shared_ptr<TrackBuilder>& builder,
    const std::shared_ptr<DASHUrlFragmentLoader>& loader)
    : mInitializationLocators(initializationLocators), mBuilder(builder), mLoader(loader) {}

DASHTrackBuilder::LoaderInitializer::~LoaderInitializer() = default;

void DASHTrackBuilder::LoaderInitializer::start() {
  // Taken once for all requests, so the time reported at the end runs from here to the last
  // segment's arrival, not over one request.
  const auto startTime = std::chrono::steady_clock::now();
  const std::shared_ptr<LoaderInitializer> onLoadedSelf = shared_from_this();
  const std::shared_ptr<LoaderInitializer> onFailedSelf = shared_from_this();
  const InitializationSegmentLoader::LoadedCallback onLoaded =
      [onLoadedSelf, startTime](const FragmentLocator& locator,
                                const InitializationSegment& segment, uint32_t bandwidth) {
        onLoadedSelf->onInitSegmentLoaded(locator, segment, bandwidth, startTime);
      };
  const InitializationSegmentLoader::FailedCallback onFailed = [onFailedSelf](const Error& error,
                                                                              uint16_t status) {
    onFailedSelf->onInitSegmentFailed(error, status);
  };
  for (const DASHManifest::InitializationLocator& entry : mInitializationLocators) {
    // Success is moved to the IO thread, while failure runs wherever it is raised. `entry` refers
    // into the initializer's const list, which doesn't change while requests run.
    auto segmentLoader = std::make_shared<InitializationSegmentLoader>(
        entry, Dispatcher::bind(Dispatcher::kIOThread, onLoaded), onFailed, mBuilder->getTrackURI(),
        mLoader->segmentKeys());
    // Of use only whole, as a segment: one that trickles fails the track
    // within a silence limit, not at the segment deadline.
    Http::get(createMediaRequest(entry.locator), segmentLoader, Http::kRequestIdHeader,
              Http::makeWholeMediaStreamingRetryPolicy());
  }
}

void DASHTrackBuilder::LoaderInitializer::onInitSegmentLoaded(
    const FragmentLocator& locator, const InitializationSegment& segment, uint32_t bandwidth,
    std::chrono::steady_clock::time_point startTime) {
  // Every segment is built after it: one that is no movie with audio fails
  // the track now, instead of each segment after it failing in turn.
  const Error usable = FragmentBuilder::checkInitialisationSegment(segment.data, locator);
  if (usable.isError()) {
    // The error is set, so the status 200 is not looked at. The return leaves the count one short:
    // with 1 bad segment of 3 it stops at 2, and parsing is not started.
    onInitSegmentFailed(usable, 200);
    return;
  }
  const URI& trackUri = mBuilder->getURI();
  // Handed over before it is counted, so that the loader holds every segment by the time the count
  // is full.
  mLoader->onInitSegmentLoaded(locator, segment.data, bandwidth,
                               GaplessInfoParser::readGaplessInfo(segment.data, trackUri));
  ++mLoadedCount;
  ENGINE_LOG(info) << "Initialization segment " << mLoadedCount << " of "
                   << mInitializationLocators.size() << " for track uri " << trackUri
                   << " loaded successfully";
  // With 3 segments, the first two calls end here and the third goes on, in whatever order they
  // arrive.
  if (mLoadedCount != static_cast<int32_t>(mInitializationLocators.size())) return;
  // Only the segment that arrives last has its fetch results published and its cache status put in
  // the metric.
  const TrackComponentFetchResults lastResults = segment.fetchResults;
  lastResults.publish(mBuilder->getSequenceId());
  // Whole milliseconds, rounded down: 1,999,999 ns is reported as 1 ms.
  const int64_t elapsedMs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - startTime)
                                .count() /
                            1000000;
  Metrics::report(TrackLoadEvent::createInitSeg(mBuilder->getTrackURI(), elapsedMs,
                                                lastResults.getCacheStatusName()));
  // Last, as each segment has to be with the loader before fragments are parsed.
  mLoader->triggerParsing();
}

void DASHTrackBuilder::LoaderInitializer::onInitSegmentFailed(const Error& error, uint16_t status) {
  // The exchange returns the old value: the first caller sees false and goes on, later ones see
  // true and leave. It is atomic because failures may come from different threads at once.
  if (mFailureReported.exchange(true)) return;
  // An exchange can fail by status alone, such as a 404 with no error set; the error is then made
  // from the status.
  mBuilder->fail(error.isError() ? error : Http::fragmentErrorFromStatus(status));
  ENGINE_LOG(error) << "Initialization segment loading failed for track uri: "
                    << mBuilder->getURI();
}

DASHTrackBuilder::InitializationSegmentLoader::InitializationSegmentLoader(
    const DASHManifest::InitializationLocator& entry, LoadedCallback onLoaded,
    FailedCallback onFailed, const TrackURI& trackUri, std::shared_ptr<HlsSegmentKeys> keys)
    : mEntry(entry),
      mOnLoaded(std::move(onLoaded)),
      mOnFailed(std::move(onFailed)),
      mTrackUri(trackUri),
      mKeys(std::move(keys)) {}

void DASHTrackBuilder::InitializationSegmentLoader::onHeaders(const Http::Request& request,
                                                              const Http::HeaderMap& headers) {
  mFetchResults.setCacheStatusFromHeaders(headers);
  mFetchResults.setCdnTypeFromUri(URI(request.uri().toString()));
  // A rangeEnd of 0 means that no range was asked for, so a whole file is then the expected answer
  // and is left uncut.
  mWholeFileForRange = mEntry.locator.rangeEnd != 0 && FragmentResponse::answersWholeFile(headers);
}

void DASHTrackBuilder::InitializationSegmentLoader::onBody(const Http::Request& /*request*/,
                                                           const std::string& body) {
  // The body may come in several pieces; it is used only once the exchange is complete.
  mBody.append(body);
}

void DASHTrackBuilder::InitializationSegmentLoader::onComplete(const Http::Request& /*request*/,
                                                               const Http::Response& response) {
  // Ahead of the success check, so that failed exchanges are reported as well.
  reportFragmentCdnEvent(mTrackUri, response, mFetchResults);
  if (Http::isSuccess(response.statusCode, response.error)) {
    // The cut is tried only on a whole-file answer; a body that is already the range would be cut
    // wrongly. If it fails, the explicit error outweighs the successful status passed with it.
    if (mWholeFileForRange && !FragmentResponse::cutRangeFromWholeFile(mEntry.locator, mBody)) {
      ENGINE_LOG(error) << "Initialization segment for track uri " << mTrackUri
                        << " ended before the requested bytes " << mEntry.locator.rangeStart << "-"
                        << mEntry.locator.rangeEnd;
      mOnFailed(Error(Error::kPartialContentResponseFailed), response.statusCode);
      return;
    }
    // The body is moved out, so mBody is not to be read after this. The callback holds this
    // handler, as it still needs the locator, fetch results and bandwidth when the clear bytes
    // come.
    openAes128Segment(
        mKeys, mEntry.locator, std::move(mBody), "HLS initialisation section",
        [self = shared_from_this()](const Error& error, uint16_t status, std::string clear) {
          if (error.isError()) {
            self->mOnFailed(error, status);
            return;
          }
          self->mOnLoaded(self->mEntry.locator,
                          InitializationSegment{std::move(clear), self->mFetchResults},
                          self->mEntry.bandwidth);
        });
    return;
  }
  ENGINE_LOG(error) << "Dash initialization segment CDN request failed for track uri " << mTrackUri
                    << " with response " << Http::responseSummary(response);
  // Both are passed on, since response.error may be unset when only the status is bad.
  mOnFailed(response.error, response.statusCode);
}

}  // namespace plenkor
