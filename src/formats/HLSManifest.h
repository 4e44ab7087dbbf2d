// The manifest of an HLS track: one list of fragment locators per variant,
// made from that variant's media playlist, with times in ms and optional byte
// ranges, and the initialisation section of fragmented MP4 segments where the
// playlist names one. The variants are those of the master playlist whose
// segments line up with one another, lowest bandwidth first, each position
// being the quality index of its locators (bandwidth only; an HLS variant is
// taken as 44.1 kHz AAC). A media playlist named directly is one list and no
// variants. Built on the main thread.
#pragma once

#include "decode/FragmentList.h"
#include "decode/FragmentLocator.h"
#include "formats/M3U8Parser.h"
#include "formats/TrackManifest.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace plenkor {

class HLSManifest : public TrackManifest {
 public:
  struct VariantPlaylist {
    // Bits per second, as the master playlist states it.
    uint32_t bandwidth;
    MediaPlaylist playlist;
  };

  // `bandwidths`: those of the master playlists that led to the playlist,
  // in their order; empty when the track named a media playlist directly.
  // The playlist has at least one entry.
  // The playlists are taken by value: one moved in gives its strings to the
  // locators instead of being copied.
  HLSManifest(const URI& trackUri, MediaPlaylist playlist, const std::vector<uint32_t>& bandwidths);
  // One list per variant, in the order given (lowest bandwidth first); each
  // playlist has as many entries as the first, at least one.
  HLSManifest(const URI& trackUri, std::vector<VariantPlaylist> variants);
  ~HLSManifest() override;

  // Both throw std::out_of_range for an index outside the lists.
  FragmentLocator getFragment(int32_t fragmentIndex, int32_t qualityIndex) const override;
  const FragmentList& getFragments(int32_t qualityIndex) const override;

  // A new, unstarted HLS fetcher.
  std::shared_ptr<TrackManifestFetcher> createFetcher(const URI& uri, ManifestCallback onManifest,
                                                      FailureCallback onFailure) override;
  // The loaded fragment's own times replace the playlist's nominal ones.
  void updateFragmentTimes(const std::shared_ptr<Fragment>& fragment) override;

  // #EXT-X-MAP's section of the first variant; none for MPEG-TS segments.
  const std::optional<FragmentLocator>& getInitSection() const { return mInitSections.front(); }
  // Each variant's section, its quality index in the locator's
  // representation index; empty for MPEG-TS segments.
  std::vector<FragmentLocator> getInitSections() const;
  // The sections named after another one in a variant's playlist (its
  // fragments name them by FragmentLocator::initialization), each starting
  // where its first segment does; empty where each variant has one.
  const std::vector<FragmentLocator>& getLaterInitSections() const { return mLaterInitSections; }

 private:
  // Empties the playlist's entries into the list.
  void addVariantList(MediaPlaylist& playlist, int32_t qualityIndex);

  // One per list: the lists' own sections.
  std::vector<std::optional<FragmentLocator>> mInitSections;
  std::vector<FragmentList> mLists;
  std::vector<FragmentLocator> mLaterInitSections;
};

}  // namespace plenkor
