// Fetches the playlist of an HLS track ("hlsurl", "hlszeln") and ends in an
// HLSManifest or one Error. "hlszeln" asks the locator service for the
// playlist's URL; any other scheme fetches the track URI itself over https,
// host, path and query unchanged. A master playlist is followed to its
// middle variant (the upper middle one of an even count), and its
// bandwidths become the manifest's variants.
//
// fetch() runs on its caller's thread. Playlists are parsed on the thread
// that completes their request; what follows (the next request after a
// master playlist, the manifest, a playlist failure) happens on the main
// thread. A locator failure reaches onFailure on the locator's thread.
//
// Owned by a shared pointer: each request in flight holds the fetcher, so its
// creator may drop it once fetch() has returned.
#pragma once

#include "core/URI.h"
#include "formats/M3U8Parser.h"
#include "formats/TrackManifestFetcher.h"

#include <cstdint>
#include <memory>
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

  std::shared_ptr<HLSManifestFetcher> self();
  void requestPlaylist(const PlaylistChain& chain);
  // Main thread.
  void onPlaylistParsed(const MediaPlaylist& playlist, const PlaylistChain& chain);
  void onPlaylistFailed(const Error& error);

  // The bandwidths of every master playlist of the current fetch, in playlist
  // order. Main thread only.
  std::vector<uint32_t> mBandwidths;
};

}  // namespace plenkor
