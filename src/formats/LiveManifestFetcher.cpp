/*
 * Settles where a live manifest is to be read from and passes its text on to the DASH parser.
 * fetch() takes the address from the stored manifest URI, from the locator's answer or from the
 * track's own URI, in that order of preference. The locator path goes through onStreamingUrl(),
 * which must store the URL and both times before it starts the download, because parseManifest()
 * reads those members once the text has arrived.
 */
#include "formats/LiveManifestFetcher.h"

#include "config/Config.h"
#include "core/Log.h"
#include "core/TrackSchemes.h"
#include "formats/DASHParser.h"
#include "network/ExponentialRetryPolicy.h"
#include "services/SondrelLocatorService.h"

#include <memory>
#include <utility>

namespace plenkor {

LiveManifestFetcher::LiveManifestFetcher(const URI& trackUri, ManifestCallback onManifest,
                                         FailureCallback onFailure)
    : DASHManifestFetcher(trackUri, std::move(onManifest), std::move(onFailure)),
      mTrack(trackUri.toString()) {}

LiveManifestFetcher::LiveManifestFetcher(const URI& manifestUri, const URI& trackUri,
                                         ManifestCallback onManifest, FailureCallback onFailure,
                                         int64_t liveStartTimeMs, int64_t expirationTimeMs)
    : DASHManifestFetcher(trackUri, std::move(onManifest), std::move(onFailure)),
      mTrack(trackUri.toString()),
      mManifestUri(manifestUri),
      mLiveStartTimeMs(liveStartTimeMs),
      mExpirationTimeMs(expirationTimeMs) {}

LiveManifestFetcher::~LiveManifestFetcher() = default;

void LiveManifestFetcher::fetch() {
  // A stored URL wins over the scheme, so a second fetch() after the locator has answered does not
  // ask it again.
  if (!mManifestUri.isEmpty()) {
    fetchFromUrl(mManifestUri);
    return;
  }
  if (mURI.getScheme() == kLiveMcidScheme) {
    // The callback holds this pointer until the locator answers; shared_from_this() needs a shared
    // owner to exist already.
    auto self = std::static_pointer_cast<LiveManifestFetcher>(shared_from_this());
    SondrelLocatorService(Config::getEndpoints())
        .getLiveStreamingURLs(
            mTrack,
            [self](const URI& url, int64_t startSeconds, int64_t expirationSeconds) {
              self->onStreamingUrl(url, startSeconds, expirationSeconds);
            },
            mOnFailure, std::make_unique<Http::ExponentialRetryPolicy>());
    return;
  }
  // mManifestUri stays empty on this path, and parseManifest() passes it on empty.
  fetchFromUrl(mURI.withScheme("https"));
}

void LiveManifestFetcher::onStreamingUrl(const URI& manifestUri, int64_t streamStartSeconds,
                                         int64_t expirationSeconds) {
  mManifestUri = manifestUri;
  mExpirationTimeMs = static_cast<int64_t>(static_cast<double>(expirationSeconds) * 1000.0);
  mLiveStartTimeMs = static_cast<int64_t>(static_cast<double>(streamStartSeconds) * 1000.0);
  fetchFromUrl(mManifestUri);
}

void LiveManifestFetcher::parseManifest(const std::string& text,
                                        const std::optional<std::string>& /*substitutedZeln*/) {
  // Relative URLs in the manifest lead from where it was found.
  DASHParser::parseLiveManifest(text, mManifestUri, mExpirationTimeMs, mLiveStartTimeMs, mTrack,
                                mOnManifest, mOnFailure, fetchedManifestUrl());
}

}  // namespace plenkor
