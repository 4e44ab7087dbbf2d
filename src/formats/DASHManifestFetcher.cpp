/*
 * Obtains the text of a DASH manifest and turns it into a parsed manifest or an error. The scheme
 * picks the road: for "zeln" and "aac" the locator supplies the text itself, for "staticmcid" it
 * supplies a URL to download, and other schemes download from the track's own URI. A downloaded
 * body gathers in mBody until onComplete takes it. When streaming, both roads meet in
 * parseOnIOThread and end in the callbacks given at construction. Pending steps hold the fetcher
 * by shared pointer, so it must be owned by one before fetch() is called.
 */
#include "formats/DASHManifestFetcher.h"

#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/Masked.h"
#include "core/TrackSchemes.h"
#include "formats/CdnEventReporting.h"
#include "formats/DASHManifest.h"
#include "formats/DASHParser.h"
#include "formats/DashSegmentIndexLoader.h"
#include "formats/ManifestFetchError.h"
#include "metrics/Metrics.h"
#include "metrics/TrackLoadEvent.h"
#include "network/DownloadRetryPolicy.h"
#include "network/ExponentialRetryPolicy.h"
#include "network/HttpFunctions.h"
#include "network/LogRedaction.h"
#include "network/Request.h"
#include "network/RequestFront.h"
#include "network/StreamingRetryPolicy.h"

#include <memory>
#include <utility>

namespace plenkor {

namespace {

const char kFetchingDashLog[] = " Fetching DASH Manifest for track with uri ";

}  // namespace

// mTrackUri keeps the URI as text for the locator, the parser and the metrics. The locator is used
// only for "zeln", "aac" and "staticmcid".
DASHManifestFetcher::DASHManifestFetcher(const URI& uri, ManifestCallback onManifest,
                                         FailureCallback onFailure,
                                         std::shared_ptr<DashLocator> locator)
    : TrackManifestFetcher(uri, std::move(onManifest), std::move(onFailure)),
      mTrackUri(uri.toString()),
      mLocator(std::move(locator)) {}

DASHManifestFetcher::~DASHManifestFetcher() = default;

std::shared_ptr<DASHManifestFetcher> DASHManifestFetcher::self() {
  // shared_from_this() throws std::bad_weak_ptr when no shared pointer owns the object.
  return std::static_pointer_cast<DASHManifestFetcher>(shared_from_this());
}

void DASHManifestFetcher::fetch() {
  ENGINE_LOG(trace) << kFetchingDashLog << mURI;
  const std::string& scheme = mURI.getScheme();
  if (scheme == "zeln" || scheme == "aac") {
    auto fetcher = self();
    mLocator->getDashManifestsV2(
        mTrackUri,
        [fetcher](const std::string& text, const std::optional<std::string>& substitutedZeln) {
          fetcher->parseOnIOThread(text, substitutedZeln);
        },
        serviceFailure(), std::make_unique<Http::ExponentialRetryPolicy>());
    return;
  }
  fetchByUrl();
}

// The lambda holds its own copy of mOnFailure, so it does not need the fetcher. Only fetch()
// converts errors this way; fetchForDownload passes mOnFailure as it is.
DASHManifestFetcher::FailureCallback DASHManifestFetcher::serviceFailure() const {
  return [onFailure = mOnFailure](const Error& error) {
    onFailure(unreachableServiceAsUnavailable(error));
  };
}

void DASHManifestFetcher::fetchByUrl() {
  if (mURI.getScheme() == "staticmcid") {
    auto fetcher = self();
    mLocator->getOnDemandStreamingURLs(
        mTrackUri, [fetcher](const URI& url) { fetcher->fetchFromUrl(url); }, mOnFailure,
        std::make_unique<Http::ExponentialRetryPolicy>());
    return;
  }
  fetchFromUrl(mURI.withScheme(streamFetchScheme(mURI.getScheme())));
}

void DASHManifestFetcher::fetchFromUrl(const URI& url) {
  // A fetcher asked again must not join a new body to the last one.
  mBody.clear();
  Http::get(Http::Request(url), self(), Http::kRequestIdHeader,
            Http::makeSmallAnswerStreamingRetryPolicy());
}

void DASHManifestFetcher::fetchForDownload(DashLocator::ManifestSuccess onManifest,
                                           const DownloadItem* item) {
  ENGINE_LOG(trace) << kFetchingDashLog << mURI;
  const std::string& scheme = mURI.getScheme();
  if (scheme == "aac" || scheme == "zeln") {
    // Nothing is parsed here: the answer goes straight to the caller's onManifest. This road never
    // calls self(), so it also works for a fetcher on the stack. The item is passed for "zeln"
    // only; "aac" gets null.
    mLocator->getOfflineDashManifestsV2(mTrackUri, std::move(onManifest), mOnFailure,
                                        scheme == "zeln" ? item : nullptr,
                                        std::make_unique<Http::DownloadRetryPolicy>());
    return;
  }
  // The weak pointer is expired when no shared pointer ever owned the fetcher; testing it turns
  // what would be an exception from self() into a reported failure.
  if (weak_from_this().expired()) {
    // These roads hold the fetcher until the answer; one made on the stack
    // cannot be held.
    ENGINE_LOG(error) << "DASH manifest fetcher for " << mURI
                      << " is not owned by a shared pointer; cannot fetch its manifest";
    mOnFailure(Error(Error::kInternalError));
    return;
  }
  // From here the outcome arrives through the callbacks given at construction.
  fetchByUrl();
}

void DASHManifestFetcher::parseOnIOThread(std::string text,
                                          const std::optional<std::string>& substitutedZeln) {
  auto fetcher = self();
  // Held by pointer: the pool copies the task on its way, and a manifest of
  // tens of MB would be copied with it.
  auto held = std::make_shared<std::string>(std::move(text));
  Dispatcher::post(Dispatcher::kIOThread, [fetcher, held, substitutedZeln] {
    // Moving the text out means the task can parse it only once; all copies of the task share the
    // one string.
    const std::string parsed = std::move(*held);
    fetcher->parseManifest(parsed, substitutedZeln);
  });
}

void DASHManifestFetcher::parseManifest(const std::string& text,
                                        const std::optional<std::string>& substitutedZeln) {
  // A representation that is one file with a segment index gets its
  // fragments from that index before the manifest is handed on.
  const ManifestCallback onManifest = mOnManifest;
  // Copies of both callbacks, so that the lambda below captures no pointer to the fetcher.
  const FailureCallback onFailure = mOnFailure;
  // onComplete sets mManifestUrl before it posts the parse. kReadByCaller leaves the segment
  // indexes to the loader called in the success lambda.
  DASHParser::parseOnDemandManifest(
      text, mTrackUri,
      [onManifest, onFailure](std::shared_ptr<TrackManifest> manifest) {
        auto dash = std::dynamic_pointer_cast<DASHManifest>(manifest);
        // The cast gives null for a manifest of another kind, which is handed on unchanged.
        if (!dash) {
          onManifest(std::move(manifest));
          return;
        }
        DashSegmentIndexLoader::complete(dash, onManifest, onFailure);
      },
      mOnFailure, substitutedZeln, mManifestUrl, DASHParser::SegmentIndexes::kReadByCaller);
}

void DASHManifestFetcher::onBody(const Http::Request& request, const std::string& body) {
  takeBody(request, std::string(body));
}

void DASHManifestFetcher::takeBody(const Http::Request& request, std::string&& body) {
  ENGINE_LOG(debug) << "Response body from " << Http::loggableUrl(request.uri().toString()) << ":\n"
                    << Http::loggableBody(body);
  // The first piece is moved in without a copy and later ones are appended: pieces of 3 MB and 2
  // MB leave 5 MB in mBody.
  if (mBody.empty()) {
    mBody = std::move(body);
  } else {
    mBody += body;
  }
}

void DASHManifestFetcher::onComplete(const Http::Request& request, const Http::Response& response) {
  // Reported before the status is examined, so failed requests are covered too.
  reportManifestCdnEvent(mTrackUri, response);
  const Masked trackUri = Masked::url(mURI);
  // Tested ahead of the general failure path so that a 403 reaches the caller as kManifestExpired.
  if (response.statusCode == 403) {
    ENGINE_LOG(error) << "Dash manifest CDN url: " << Http::loggableUrl(request.uri().toString())
                      << " has either expired or is forbidden for track uri " << trackUri;
    mOnFailure(Error(Error::kManifestExpired));
    return;
  }
  if (Http::isSuccess(response.statusCode, response.error)) {
    ENGINE_LOG(info) << "Dash manifest successfully received for track uri " << trackUri;
    Metrics::report(TrackLoadEvent::createManifest(mTrackUri, response.durationMs));
    // Relative addresses in the manifest lead from where it was found.
    mManifestUrl = response.finalUrl.empty() ? request.uri().toString() : response.finalUrl;
    // The text is held once, until it is parsed.
    std::string text;
    text.swap(mBody);
    parseOnIOThread(std::move(text), std::nullopt);
    return;
  }
  ENGINE_LOG(error) << "Dash manifest CDN request failed for track uri " << trackUri
                    << " with response " << Http::responseSummary(response);
  // A partial body may remain in mBody here; fetchFromUrl clears it before the next request.
  mOnFailure(manifestFetchFailure(response));
}

}  // namespace plenkor
