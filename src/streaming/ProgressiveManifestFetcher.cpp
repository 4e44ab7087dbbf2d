/*
 * Turns a track URI into a manifest with a download URL. fetch either uses the URI itself or asks
 * the injected source, whose answer passes through onStreamingURL; both ways end in
 * deliverManifest. Whether that updates a manifest or makes one depends on refetch having stored
 * it beforehand.
 */
#include "streaming/ProgressiveManifestFetcher.h"

#include "config/Config.h"
#include "core/Log.h"
#include "core/TrackSchemes.h"
#include "core/TrackURI.h"
#include "network/ExponentialRetryPolicy.h"
#include "network/LogRedaction.h"
#include "services/SondrelLocatorService.h"
#include "streaming/ProgressiveManifest.h"

#include <utility>

namespace plenkor {

ProgressiveManifestFetcher::ProgressiveManifestFetcher(const URI& uri, ManifestCallback onManifest,
                                                       FailureCallback onFailure,
                                                       StreamingUrlSource source)
    : TrackManifestFetcher(uri, std::move(onManifest), std::move(onFailure)),
      mSource(std::move(source)) {}

ProgressiveManifestFetcher::~ProgressiveManifestFetcher() { mManifest.reset(); }

void ProgressiveManifestFetcher::requestFromLocator(const URI& track, UrlCallback onUrl,
                                                    FailureCallback onFailure) {
  SondrelLocatorService(Config::getEndpoints())
      .getProgressiveStreamingURLs(TrackURI(track.toString()), std::move(onUrl),
                                   std::move(onFailure),
                                   std::make_unique<Http::ExponentialRetryPolicy>());
}

void ProgressiveManifestFetcher::fetch() {
  const std::string scheme = mURI.getScheme();
  if (scheme != kCoidScheme && scheme != kOwnedScheme) {
    deliverManifest(mURI, mURI);
    return;
  }
  // The request holds this fetcher until the locator has answered.
  const auto self = std::static_pointer_cast<ProgressiveManifestFetcher>(shared_from_this());
  UrlCallback onUrl = [self](const URI& url) { self->onStreamingURL(url); };
  // mOnFailure is copied, not moved, since onStreamingURL still needs it for an empty URL. A
  // failure of the source goes straight to that copy, past this class.
  mSource(mURI, std::move(onUrl), mOnFailure);
}

void ProgressiveManifestFetcher::refetch(const std::shared_ptr<TrackManifest>& current) {
  // Stored before fetch, which for a direct URL delivers before it returns. The cast gives null
  // for another manifest type, and a new manifest is then delivered.
  mManifest = std::dynamic_pointer_cast<ProgressiveManifest>(current);
  fetch();
}

void ProgressiveManifestFetcher::onStreamingURL(const URI& url) {
  // An empty answer ends as a failure, and a manifest under refresh keeps its old URL.
  if (url.isEmpty()) {
    ENGINE_LOG(error) << "Invalid url from Vexl : " << Http::loggableUrl(url.toString());
    mOnFailure(Error(Error::kManifestFetchFailed));
    return;
  }
  deliverManifest(mURI, url);
}

void ProgressiveManifestFetcher::deliverManifest(const URI& trackUri, const URI& streamingUri) {
  if (mManifest) {
    // A refresh keeps the duration and the locators already learned.
    mManifest->setStreamingURI(streamingUri);
    mOnManifest(mManifest);
    return;
  }
  mOnManifest(std::make_shared<ProgressiveManifest>(trackUri, streamingUri));
}

}  // namespace plenkor
