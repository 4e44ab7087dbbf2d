#include "formats/HLSManifest.h"

#include "core/Log.h"
#include "decode/Fragment.h"
#include "formats/HLSManifestFetcher.h"

#include <cmath>
#include <limits>
#include <utility>

namespace plenkor {
namespace {

constexpr uint32_t kHlsVariantSampleRate = 44100;
constexpr char kHlsVariantCodecs[] = "aac";

// Seconds to whole ms, truncated toward zero. A playlist may name times
// whose ms do not fit: they stop at the ends of the range instead of
// converting to nothing in particular.
int64_t playlistSecondsToMs(double seconds) {
  const double ms = seconds * 1000.0;
  if (std::isnan(ms)) return 0;
  constexpr double kLimit = 9.2e18;  // just inside int64
  if (ms >= kLimit) return std::numeric_limits<int64_t>::max();
  if (ms <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ms);
}

// The locator of a whole segment or of its byte range.
FragmentLocator playlistLocator(const PlaylistEntry& entry, const URI& trackUri) {
  FragmentLocator locator(entry.uri, trackUri);
  locator.rangeStart = entry.byteRangeOffset;
  if (entry.byteRangeLength != 0) {
    locator.rangeEnd = uint64_t{entry.byteRangeOffset} + entry.byteRangeLength - 1;
  }
  return locator;
}

}  // namespace

HLSManifest::HLSManifest(const URI& trackUri, const MediaPlaylist& playlist,
                         const std::vector<uint32_t>& bandwidths)
    : TrackManifest(trackUri) {
  if (playlist.initSection) {
    mInitSection = playlistLocator(*playlist.initSection, mUri);
    mInitSection->keyUri = playlist.initSection->keyUri;
    mInitSection->keyIv = playlist.initSection->keyIv;
  }
  for (const PlaylistEntry& entry : playlist.entries) {
    FragmentLocator locator = playlistLocator(entry, mUri);
    locator.startTimeMs = playlistSecondsToMs(entry.startTime);
    locator.endTimeMs = playlistSecondsToMs(entry.startTime + entry.duration);
    locator.keyUri = entry.keyUri;
    locator.keyIv = entry.keyIv;
    locator.index = static_cast<uint32_t>(mFragmentCount++);
    mFragments.push_back(std::move(locator));
  }
  if (!playlist.entries.empty()) {
    const PlaylistEntry& last = playlist.entries.back();
    mDurationMs = playlistSecondsToMs(last.startTime + last.duration);
  }
  mBandwidths = bandwidths;
  for (uint32_t bandwidth : mBandwidths) {
    mVariants.emplace_back(bandwidth, kHlsVariantSampleRate, kHlsVariantCodecs, 0);
  }
}

HLSManifest::~HLSManifest() = default;

std::shared_ptr<TrackManifestFetcher> HLSManifest::createFetcher(const URI& uri,
                                                                 ManifestCallback onManifest,
                                                                 FailureCallback onFailure) {
  return std::make_shared<HLSManifestFetcher>(uri, std::move(onManifest), std::move(onFailure));
}

void HLSManifest::updateFragmentTimes(const std::shared_ptr<Fragment>& fragment) {
  const int32_t index = fragment->getIndex();
  if (index < 0 || static_cast<size_t>(index) >= mFragments.size()) {
    ENGINE_LOG(error) << "HLS fragment #" << index << " is not one of the " << mFragments.size()
                      << " fragments of track uri " << mUri;
    return;
  }
  FragmentLocator& locator = mFragments[static_cast<size_t>(index)];
  locator.startTimeMs = fragment->getStartTimeMs();
  locator.endTimeMs = fragment->getEndTimeMs();
}

}  // namespace plenkor
