/*
 * Resolves a track URI to a manifest through a chain of asynchronous requests. fetch() settles the
 * first playlist URL, requestPlaylist() asks for it, and onPlaylistParsed() either delivers a
 * manifest or hands a master playlist to requestVariants(). That opens a VariantRound whose
 * answers arrive in any order and are counted down until finishVariants() assembles the result. A
 * master playlist in the middle slot closes the round early and goes back through
 * onPlaylistParsed() with a longer chain. The round is touched on the main thread alone, so it has
 * no lock, and mRound tells current answers from late ones.
 */
#include "formats/HLSManifestFetcher.h"

#include "config/Config.h"
#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "core/TrackSchemes.h"
#include "core/TrackURI.h"
#include "formats/AudioLanguage.h"
#include "formats/HLSManifest.h"
#include "formats/HlsAudioRenditions.h"
#include "formats/M3U8UrlResponseHandler.h"
#include "network/ExponentialRetryPolicy.h"
#include "network/LogRedaction.h"
#include "network/Request.h"
#include "network/RequestFront.h"
#include "network/StreamingRetryPolicy.h"
#include "services/SondrelLocatorService.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace plenkor {
namespace {

constexpr char kHlsPlaylistThreadMessage[] = "HLS playlists must be handled on the main thread";

}  // namespace

HLSManifestFetcher::HLSManifestFetcher(const URI& uri, ManifestCallback onManifest,
                                       FailureCallback onFailure)
    : TrackManifestFetcher(uri, std::move(onManifest), std::move(onFailure)) {}

HLSManifestFetcher::~HLSManifestFetcher() = default;

// shared_from_this() yields the base class pointer, hence the cast. A shared pointer must already
// own the fetcher, so this cannot be called from the constructor.
std::shared_ptr<HLSManifestFetcher> HLSManifestFetcher::self() {
  return std::static_pointer_cast<HLSManifestFetcher>(shared_from_this());
}

void HLSManifestFetcher::fetch() {
  if (mURI.getScheme() != "hlszeln") {
    fetchPlaylist(mURI.withScheme(streamFetchScheme(mURI.getScheme())));
    return;
  }
  // The success callback holds the fetcher while the locator works. The failure callback copies
  // mOnFailure instead, so it needs no fetcher.
  auto fetcher = self();
  SondrelLocatorService(Config::getEndpoints())
      .getHlsStreamingURLs(
          TrackURI(mURI.toString()), [fetcher](const URI& url) { fetcher->fetchPlaylist(url); },
          [onFailure = mOnFailure](const Error& error) { onFailure(error); },
          std::make_unique<Http::ExponentialRetryPolicy>());
}

void HLSManifestFetcher::fetchPlaylist(const URI& url) { requestPlaylist(PlaylistChain{url}); }

// The chain's last URL is the one requested. The callbacks carry a copy of the chain, because the
// variants of a master playlist are checked against it once the answer is in.
void HLSManifestFetcher::requestPlaylist(const PlaylistChain& chain) {
  auto fetcher = self();
  auto onParsed = Dispatcher::bindCallback(
      Dispatcher::kMainThread, [fetcher, chain](const std::shared_ptr<MediaPlaylist>& playlist) {
        fetcher->onPlaylistParsed(*playlist, chain);
      });
  auto onFailed = Dispatcher::bindCallback(
      Dispatcher::kMainThread, [fetcher](const Error& error) { fetcher->onPlaylistFailed(error); });
  auto handler =
      std::make_shared<M3U8UrlResponseHandler>(std::move(onParsed), std::move(onFailed), mURI);
  Http::get(Http::Request(chain.back()),
            std::static_pointer_cast<Http::ResponseBodyHandler>(handler), Http::kRequestIdHeader,
            Http::makeSmallAnswerStreamingRetryPolicy());
}

// Reached for the first playlist of a fetch and again from onVariantParsed() for a nested master
// playlist, whose URL is then already the last of `chain`. A media playlist is moved into the
// manifest, so `playlist` must not be read afterwards.
void HLSManifestFetcher::onPlaylistParsed(MediaPlaylist& playlist, const PlaylistChain& chain) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kHlsPlaylistThreadMessage);
  ENGINE_LOG(trace) << "Handling parsed playlist for track uri "
                    << Http::loggableUrl(mURI.toString()) << " with MediaPlaylist type "
                    << playlist.type;
  if (playlist.type != MediaPlaylist::kMasterPlaylist) {
    // A media playlist named directly offers no variants.
    mOnManifest(std::make_shared<HLSManifest>(mURI, std::move(playlist), std::vector<uint32_t>()));
    return;
  }
  requestVariants(playlist, chain);
}

void HLSManifestFetcher::requestVariants(const MediaPlaylist& master, const PlaylistChain& chain) {
  const std::vector<HlsVariantChoice> choices = hlsAudioVariants(master, preferredAudioLanguage());
  if (choices.empty()) {
    ENGINE_LOG(error) << "HLS master playlist " << Http::loggableUrl(chain.back().toString())
                      << " names no variant to play for track: "
                      << Http::loggableUrl(mURI.toString());
    mOnFailure(Error(Error::kManifestParsingFailed));
    return;
  }
  // The index counts the choices, from which merged and dropped variants are already gone: 5
  // choices give index 2, 4 also give 2, and a single one gives 0.
  const size_t middle = choices.size() / 2;
  const URI& chosen = choices[middle].uri;
  // Master playlists that lead to one another without end would be fetched
  // without end.
  const bool seen = std::find(chain.begin(), chain.end(), chosen) != chain.end();
  // The first master playlist arrives with a chain of 1 URL. With a limit of 5, the fifth in a row
  // still has its variants requested, while a sixth arrives with 6 URLs and fails the fetch.
  // Testing the middle choice is enough to stop a loop, since a master playlist in another slot is
  // not followed.
  if (seen || chain.size() > static_cast<size_t>(kMaxMasterLevels)) {
    ENGINE_LOG(error) << "HLS master playlist " << Http::loggableUrl(chain.back().toString())
                      << (seen ? " leads back to a playlist already read" : " is nested too deeply")
                      << " for track: " << Http::loggableUrl(mURI.toString());
    mOnFailure(Error(Error::kManifestParsingFailed));
    return;
  }
  auto round = std::make_shared<VariantRound>();
  round->chain = chain;
  round->middle = middle;
  // All requests are counted before the first is sent, so an early answer cannot bring the count
  // to zero while others are still to go out.
  round->pending = choices.size();
  round->playlists.resize(choices.size());
  // `bandwidths`, `uris` and `playlists` share one index per choice, which is also the index the
  // callbacks below carry.
  for (const HlsVariantChoice& choice : choices) {
    round->bandwidths.push_back(choice.bandwidth);
    round->uris.push_back(choice.uri);
  }
  // Must be set before the requests: an answer whose round is not mRound is dropped.
  mRound = round;
  auto fetcher = self();
  for (size_t i = 0; i < choices.size(); ++i) {
    auto onParsed = Dispatcher::bindCallback(
        Dispatcher::kMainThread,
        [fetcher, round, i](const std::shared_ptr<MediaPlaylist>& playlist) {
          fetcher->onVariantParsed(round, i, *playlist);
        });
    auto onFailed = Dispatcher::bindCallback(
        Dispatcher::kMainThread,
        [fetcher, round, i](const Error& error) { fetcher->onVariantFailed(round, i, error); });
    auto handler =
        std::make_shared<M3U8UrlResponseHandler>(std::move(onParsed), std::move(onFailed), mURI);
    Http::get(Http::Request(round->uris[i]),
              std::static_pointer_cast<Http::ResponseBodyHandler>(handler), Http::kRequestIdHeader,
              Http::makeSmallAnswerStreamingRetryPolicy());
  }
}

void HLSManifestFetcher::onVariantParsed(const std::shared_ptr<VariantRound>& round, size_t variant,
                                         MediaPlaylist& playlist) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kHlsPlaylistThreadMessage);
  // A finished or abandoned round has been cleared from mRound, so its late answers stop here and
  // can neither count down nor report a second result.
  if (round != mRound) return;
  if (playlist.type == MediaPlaylist::kMasterPlaylist && variant == round->middle) {
    // The middle variant is another master playlist: its variants are the
    // choice, and this round's answers no longer count.
    mRound.reset();
    // `round` refers to the copy held by the running callback, so the round is still alive after
    // the reset above.
    PlaylistChain next = round->chain;
    next.push_back(round->uris[variant]);
    onPlaylistParsed(playlist, next);
    return;
  }
  // A master playlist in a slot other than the middle leaves that slot empty but still counts as
  // an answer. finishVariants() then leaves it out.
  if (playlist.type != MediaPlaylist::kMasterPlaylist)
    round->playlists[variant] = std::move(playlist);
  if (--round->pending == 0) finishVariants(*round);
}
void HLSManifestFetcher::onVariantFailed(const std::shared_ptr<VariantRound>& round, size_t variant,
                                         const Error& error) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kHlsPlaylistThreadMessage);
  if (round != mRound) return;
  // The middle variant's failure is only recorded here and is reported once the remaining requests
  // have answered. Failures of other variants show up later as empty slots.
  if (variant == round->middle) round->middleError = error;
  if (--round->pending == 0) finishVariants(*round);
}

// Runs once per completed round, after its last answer. `round` stays valid through the reset
// because the calling callback owns a share of it.
void HLSManifestFetcher::finishVariants(VariantRound& round) {
  mRound.reset();
  if (round.middleError) {
    mOnFailure(*round.middleError);
    return;
  }
  // The middle slot is filled here: a failure returned above, and a master playlist would have
  // ended the round earlier. Both values are read before the loop, which moves the playlists out.
  // The middle variant matches itself, so at least one variant is delivered.
  const size_t middleCount = round.playlists[round.middle]->entries.size();
  const bool middleMapped = round.playlists[round.middle]->initSection.has_value();
  std::vector<HLSManifest::VariantPlaylist> variants;
  for (size_t i = 0; i < round.playlists.size(); ++i) {
    std::optional<MediaPlaylist>& playlist = round.playlists[i];
    // A switch is exact only between segments that start and end at the
    // same samples; variants cut otherwise are not offered.
    const bool linesUp = playlist && playlist->entries.size() == middleCount &&
                         playlist->initSection.has_value() == middleMapped;
    if (!linesUp) {
      ENGINE_LOG(warning) << "HLS variant " << Http::loggableUrl(round.uris[i].toString())
                          << (playlist ? " is segmented unlike the others"
                                       : " is no media playlist that could be read")
                          << " and is left out for track: " << Http::loggableUrl(mURI.toString());
      continue;
    }
    variants.push_back({round.bandwidths[i], std::move(*playlist)});
  }
  // The selectors take the variants lowest first.
  std::stable_sort(variants.begin(), variants.end(),
                   [](const HLSManifest::VariantPlaylist& a,
                      const HLSManifest::VariantPlaylist& b) { return a.bandwidth < b.bandwidth; });
  mOnManifest(std::make_shared<HLSManifest>(mURI, std::move(variants)));
}

// Serves the first playlist's request alone. Nested playlists are requested as variants, so their
// failures go through onVariantFailed().
void HLSManifestFetcher::onPlaylistFailed(const Error& error) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kHlsPlaylistThreadMessage);
  mOnFailure(error);
}

}  // namespace plenkor
