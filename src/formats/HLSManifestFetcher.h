// Fetches the playlist of an HLS track ("hlsurl", "hlszeln") and ends in an
// HLSManifest or one Error. "hlszeln" asks the locator service for the
// playlist's URL; any other scheme fetches the track URI itself over https,
// host, path and query unchanged. After a master playlist every variant's
// media playlist is read; those whose segments line up with the middle
// variant's (the upper middle one of an even count: as many segments, and
// an initialisation section where it has one) become the manifest's
// variants, lowest bandwidth first, so that the network can choose among
// them at every segment. The middle variant decides: its failure fails the
// fetch, a master playlist in its place is followed, and another variant
// that fails or does not line up is left out with a warning.
//
// fetch() runs on its caller's thread. Playlists are parsed on the thread
// that completes their request; what follows (the next request after a
// master playlist, the manifest, a playlist failure) happens on the main
// thread. A locator failure reaches onFailure on the locator's thread.
//
// Owned by a shared pointer: each request in flight holds the fetcher, so its
// creator may drop it once fetch() has returned.
#pragma once

#include "core/Error.h"
#include "core/URI.h"
#include "formats/M3U8Parser.h"
#include "formats/TrackManifestFetcher.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace plenkor {

class HLSManifestFetcher : public TrackManifestFetcher {
 public:
  // Master playlists followed one after another, at most.
  static constexpr int kMaxMasterLevels = 5;

  HLSManifestFetcher(const URI& uri, ManifestCallback onManifest, FailureCallback onFailure);
  ~HLSManifestFetcher() override;

  void fetch() override;
  // One request for the playlist at the URL, the first of a fetch.
  void fetchPlaylist(const URI& url);

 private:
  // The URLs of a fetch's playlists up to the one requested, the first one
  // first: every one before the last was a master playlist.
  using PlaylistChain = std::vector<URI>;
  // The variants of one master playlist while their playlists arrive.
  struct VariantRound {
    PlaylistChain chain;
    std::vector<uint32_t> bandwidths;
    std::vector<URI> uris;
    std::vector<std::optional<MediaPlaylist>> playlists;
    size_t pending = 0;
    size_t middle = 0;
    std::optional<Error> middleError;
  };

  std::shared_ptr<HLSManifestFetcher> self();
  void requestPlaylist(const PlaylistChain& chain);
  // Main thread.
  // Each parsed playlist has this fetcher as its only reader, which takes
  // its contents rather than copying them.
  void onPlaylistParsed(MediaPlaylist& playlist, const PlaylistChain& chain);
  void onPlaylistFailed(const Error& error);
  void requestVariants(const MediaPlaylist& master, const PlaylistChain& chain);
  void onVariantParsed(const std::shared_ptr<VariantRound>& round, size_t variant,
                       MediaPlaylist& playlist);
  void onVariantFailed(const std::shared_ptr<VariantRound>& round, size_t variant,
                       const Error& error);
  void finishVariants(VariantRound& round);

  // The round whose answers still count; main thread only.
  std::shared_ptr<VariantRound> mRound;
};

}  // namespace plenkor
