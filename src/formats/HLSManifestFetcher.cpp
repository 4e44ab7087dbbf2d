#include "formats/HLSManifestFetcher.h"

#include "config/Config.h"
#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "core/TrackSchemes.h"
#include "core/TrackURI.h"
#include "formats/HLSManifest.h"
#include "formats/M3U8UrlResponseHandler.h"
#include "network/ExponentialRetryPolicy.h"
#include "network/LogRedaction.h"
#include "network/Request.h"
#include "network/RequestFront.h"
#include "network/StreamingRetryPolicy.h"
#include "services/SondrelLocatorService.h"

#include <algorithm>
#include <utility>

namespace plenkor {
namespace {

constexpr char kHlsPlaylistThreadMessage[] = "HLS playlists must be handled on the main thread";

}  // namespace

HLSManifestFetcher::HLSManifestFetcher(const URI& uri, ManifestCallback onManifest,
                                       FailureCallback onFailure)
    : TrackManifestFetcher(uri, std::move(onManifest), std::move(onFailure)) {}

HLSManifestFetcher::~HLSManifestFetcher() = default;

std::shared_ptr<HLSManifestFetcher> HLSManifestFetcher::self() {
  return std::static_pointer_cast<HLSManifestFetcher>(shared_from_this());
}

void HLSManifestFetcher::fetch() {
  if (mURI.getScheme() != "hlszeln") {
    fetchPlaylist(mURI.withScheme(streamFetchScheme(mURI.getScheme())));
    return;
  }
  auto fetcher = self();
  SondrelLocatorService(Config::getEndpoints())
      .getHlsStreamingURLs(
          TrackURI(mURI.toString()), [fetcher](const URI& url) { fetcher->fetchPlaylist(url); },
          [onFailure = mOnFailure](const Error& error) { onFailure(error); },
          std::make_unique<Http::ExponentialRetryPolicy>());
}

void HLSManifestFetcher::fetchPlaylist(const URI& url) { requestPlaylist(PlaylistChain{url}); }

void HLSManifestFetcher::requestPlaylist(const PlaylistChain& chain) {
  auto fetcher = self();
  auto onParsed = Dispatcher::bindCallback(Dispatcher::kMainThread,
                                           [fetcher, chain](const MediaPlaylist& playlist) {
                                             fetcher->onPlaylistParsed(playlist, chain);
                                           });
  auto onFailed = Dispatcher::bindCallback(
      Dispatcher::kMainThread, [fetcher](const Error& error) { fetcher->onPlaylistFailed(error); });
  auto handler = std::make_shared<M3U8UrlResponseHandler>(std::move(onParsed), std::move(onFailed), mURI);
  Http::get(Http::Request(chain.back()), std::static_pointer_cast<Http::ResponseBodyHandler>(handler),
            Http::kRequestIdHeader, new Http::StreamingRetryPolicy(0));
}

void HLSManifestFetcher::onPlaylistParsed(const MediaPlaylist& playlist, const PlaylistChain& chain) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kHlsPlaylistThreadMessage);
  ENGINE_LOG(trace) << "Handling parsed playlist for track uri " << Http::loggableUrl(mURI.toString())
                    << " with MediaPlaylist type " << playlist.type;
  // A fetch made again starts its variants afresh.
  if (chain.size() == 1) mBandwidths.clear();
  if (playlist.type != MediaPlaylist::kMasterPlaylist) {
    mOnManifest(std::make_shared<HLSManifest>(mURI, playlist, mBandwidths));
    return;
  }
  for (const PlaylistEntry& entry : playlist.entries) {
    mBandwidths.push_back(static_cast<uint32_t>(entry.bandwidth));
  }
  const URI& chosen = playlist.entries[playlist.entries.size() / 2].uri;
  // Master playlists that lead to one another without end would be fetched
  // without end.
  const bool seen = std::find(chain.begin(), chain.end(), chosen) != chain.end();
  if (seen || chain.size() > static_cast<size_t>(kMaxMasterLevels)) {
    ENGINE_LOG(error) << "HLS master playlist " << Http::loggableUrl(chain.back().toString())
                      << (seen ? " leads back to a playlist already read" : " is nested too deeply")
                      << " for track: " << Http::loggableUrl(mURI.toString());
    mOnFailure(Error(Error::kManifestParsingFailed));
    return;
  }
  PlaylistChain next = chain;
  next.push_back(chosen);
  requestPlaylist(next);
}

void HLSManifestFetcher::onPlaylistFailed(const Error& error) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kHlsPlaylistThreadMessage);
  mOnFailure(error);
}

}  // namespace plenkor
