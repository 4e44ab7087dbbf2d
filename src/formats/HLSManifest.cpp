/*
 * Converts parsed media playlists into lists of fragment locators and serves them by quality and
 * fragment index. Both constructors pass each playlist through addVariantList, which appends one
 * entry to mLists and one to mInitSections, so the same index addresses both. Later initialisation
 * sections of all lists share one vector and are told apart by representationIndex. After
 * construction, updateFragmentTimes is what changes a list, as loaded fragments report their own
 * times.
 */
#include "formats/HLSManifest.h"

#include "core/Log.h"
#include "decode/Fragment.h"
#include "formats/HLSManifestFetcher.h"

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace plenkor {
namespace {

constexpr uint32_t kHlsVariantSampleRate = 44100;
constexpr char kHlsVariantCodecs[] = "aac";

// Seconds to whole ms, truncated toward zero. A playlist may name times
// whose ms do not fit: they stop at the ends of the range instead of
// converting to nothing in particular.
int64_t playlistSecondsToMs(double seconds) {
  const double ms = seconds * 1000.0;
  // NaN would pass both limit tests below and reach the cast.
  if (std::isnan(ms)) return 0;
  constexpr double kLimit = 9.2e18;  // just inside int64
  if (ms >= kLimit) return std::numeric_limits<int64_t>::max();
  if (ms <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ms);
}

// The locator of a whole segment or of its byte range.
FragmentLocator playlistLocator(PlaylistEntry& entry, const URI& trackUri) {
  // Takes the entry's strings by move, so the caller must not read them from the entry afterwards.
  // Times, index and quality are left for the caller to fill in.
  FragmentLocator locator;
  locator.uri = std::move(entry.uri);
  locator.trackUri = trackUri;
  locator.keyUri = std::move(entry.keyUri);
  locator.keyIv = std::move(entry.keyIv);
  locator.startsAfresh = entry.discontinuity;
  locator.initialization = entry.initialization;
  locator.rangeStart = entry.byteRangeOffset;
  if (entry.byteRangeLength != 0) {
    // The end is inclusive: offset 1000 with length 500 gives 1499. Without a length, rangeEnd
    // keeps its default, and the response handler reads 0 as no range.
    locator.rangeEnd = uint64_t{entry.byteRangeOffset} + entry.byteRangeLength - 1;
  }
  return locator;
}

}  // namespace

HLSManifest::HLSManifest(const URI& trackUri, MediaPlaylist playlist,
                         const std::vector<uint32_t>& bandwidths)
    : TrackManifest(trackUri) {
  addVariantList(playlist, 0);
  mBandwidths = bandwidths;
  for (uint32_t bandwidth : mBandwidths) {
    mVariants.emplace_back(bandwidth, kHlsVariantSampleRate, kHlsVariantCodecs, 0);
  }
}

HLSManifest::HLSManifest(const URI& trackUri, std::vector<VariantPlaylist> variants)
    : TrackManifest(trackUri) {
  for (VariantPlaylist& variant : variants) {
    // The size before the call is the position the new list will take: 0 for the first variant, 1
    // for the second.
    addVariantList(variant.playlist, static_cast<int32_t>(mLists.size()));
    mBandwidths.push_back(variant.bandwidth);
    mVariants.emplace_back(variant.bandwidth, kHlsVariantSampleRate, kHlsVariantCodecs, 0);
  }
  // getInitSection() calls front(), which needs an element even when there are no variants.
  if (mLists.empty()) mInitSections.emplace_back();
}

void HLSManifest::addVariantList(MediaPlaylist& playlist, int32_t qualityIndex) {
  // A slot is added even when the playlist names no section, which keeps the slots aligned with
  // mLists.
  std::optional<FragmentLocator>& initSection = mInitSections.emplace_back();
  if (playlist.initSection) {
    initSection = playlistLocator(*playlist.initSection, mUri);
    initSection->representationIndex = qualityIndex;
  }
  // Each later section starts its encode where its first segment starts.
  std::vector<bool> placed(playlist.laterInitSections.size(), false);
  for (size_t n = 0; n < playlist.laterInitSections.size(); ++n) {
    FragmentLocator& later =
        mLaterInitSections.emplace_back(playlistLocator(playlist.laterInitSections[n], mUri));
    later.representationIndex = qualityIndex;
    // Numbered from 1 within the playlist, because 0 in a segment stands for the list's own
    // section.
    later.initialization = static_cast<uint32_t>(n + 1);
  }
  // Where this playlist's sections begin in the shared vector. If an earlier variant left 1 and
  // this one added 2, the size is 3 and the start is 1, so section number 2 lies at 1 + 2 - 1 = 2.
  const size_t firstLater = mLaterInitSections.size() - playlist.laterInitSections.size();
  FragmentList& list = mLists.emplace_back();
  const PlaylistEntries& entries = playlist.entries;
  list.reserve(entries.size());
  // The addresses stay where the playlist's table keeps them.
  list.adoptTexts(playlist.entries.takeTexts());
  int64_t endMs = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    // The texts now belong to the list, so the entry has to be read against list.texts() and not
    // the playlist.
    PlaylistEntry entry = entries.entryAt(i, list.texts());
    // Only the first segment that names a section places it; later ones skip this block. The upper
    // bound guards the indexing against a number with no matching section.
    if (entry.initialization != 0 && entry.initialization <= placed.size() &&
        !placed[entry.initialization - 1]) {
      placed[entry.initialization - 1] = true;
      FragmentLocator& later = mLaterInitSections[firstLater + entry.initialization - 1];
      later.startTimeMs = playlistSecondsToMs(entry.startTime);
      later.endTimeMs = later.startTimeMs;
    }
    FragmentLocator locator = playlistLocator(entry, mUri);
    locator.startTimeMs = playlistSecondsToMs(entry.startTime);
    // Added in seconds before truncating, so that rounding losses do not pile up: 9.0096 s plus
    // 9.0096 s ends at 18019 ms, where two truncated values would add up to 18018.
    endMs = playlistSecondsToMs(entry.startTime + entry.duration);
    locator.endTimeMs = endMs;
    locator.index = static_cast<uint32_t>(list.size());
    locator.representationIndex = qualityIndex;
    list.pushWithAddress(locator, entries.uriSlice(i));
  }
  playlist.entries.clear();
  // Every list is as long as the first, which gives the count and duration.
  if (qualityIndex != 0) return;
  mFragmentCount = static_cast<int32_t>(list.size());
  // The duration is the end of the last entry, not a sum of the durations. An empty list leaves it
  // untouched.
  if (!list.empty()) mDurationMs = endMs;
}

HLSManifest::~HLSManifest() = default;

std::shared_ptr<TrackManifestFetcher> HLSManifest::createFetcher(const URI& uri,
                                                                 ManifestCallback onManifest,
                                                                 FailureCallback onFailure) {
  return std::make_shared<HLSManifestFetcher>(uri, std::move(onManifest), std::move(onFailure));
}

FragmentLocator HLSManifest::getFragment(int32_t fragmentIndex, int32_t qualityIndex) const {
  // A negative index turns into a huge size_t, so at() rejects it like one past the end.
  return getFragments(qualityIndex).at(static_cast<size_t>(fragmentIndex));
}

const FragmentList& HLSManifest::getFragments(int32_t qualityIndex) const {
  return mLists.at(static_cast<size_t>(qualityIndex));
}

std::vector<FragmentLocator> HLSManifest::getInitSections() const {
  std::vector<FragmentLocator> sections;
  for (const std::optional<FragmentLocator>& section : mInitSections) {
    // Variants without a section are skipped, so a position in the result need not equal the
    // quality index; read that from representationIndex.
    if (section) sections.push_back(*section);
  }
  return sections;
}

void HLSManifest::updateFragmentTimes(const std::shared_ptr<Fragment>& fragment) {
  const int32_t index = fragment->getIndex();
  const int32_t quality = fragment->getQualityIndex();
  // Negative values are ruled out before the casts, and the quality before it is used to index
  // mLists.
  if (quality < 0 || static_cast<size_t>(quality) >= mLists.size() || index < 0 ||
      static_cast<size_t>(index) >= mLists[static_cast<size_t>(quality)].size()) {
    ENGINE_LOG(error) << "HLS fragment #" << index << " at quality index " << quality
                      << " is not one of the fragments of track uri " << mUri;
    return;
  }
  // A segment whose packets carry no usable times (random bytes where the
  // audio should be) keeps the playlist's times.
  const int64_t startMs = fragment->getStartTimeMs();
  const int64_t endMs = fragment->getLastCoveredMs();
  // Equal times count as unusable too, so a fragment never shrinks to zero length here.
  if (endMs <= startMs) return;
  // Only this quality's list changes; the other variants keep their times, and mDurationMs stays
  // as the playlist gave it.
  mLists[static_cast<size_t>(quality)].setTimes(static_cast<size_t>(index), startMs, endMs);
}

}  // namespace plenkor
