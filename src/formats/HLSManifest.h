// The manifest of an HLS track: one list of fragment locators made from the
// media playlist of the chosen variant, with times in ms and optional byte
// ranges, the initialisation section of fragmented MP4 segments where the
// playlist names one, and the variants the master playlist offered
// (bandwidth only; an HLS variant is taken as 44.1 kHz AAC). Built on the
// main thread.
#pragma once

#include "formats/M3U8Parser.h"
#include "formats/TrackManifest.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace plenkor {

class HLSManifest : public TrackManifest {
 public:
  // `bandwidths`: those of the master playlists that led to the playlist,
  // in their order; empty when the track named a media playlist directly.
  // The playlist has at least one entry.
  HLSManifest(const URI& trackUri, const MediaPlaylist& playlist, const std::vector<uint32_t>& bandwidths);
  ~HLSManifest() override;

  // A new, unstarted HLS fetcher.
  std::shared_ptr<TrackManifestFetcher> createFetcher(const URI& uri, ManifestCallback onManifest,
                                                      FailureCallback onFailure) override;
  // The loaded fragment's own times replace the playlist's nominal ones.
  void updateFragmentTimes(const std::shared_ptr<Fragment>& fragment) override;

  // #EXT-X-MAP's section (quality 0, like every segment); none for MPEG-TS
  // segments.
  const std::optional<FragmentLocator>& getInitSection() const { return mInitSection; }

 private:
  std::optional<FragmentLocator> mInitSection;
};

}  // namespace plenkor
