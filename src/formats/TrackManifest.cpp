/*
 * Supplies the default behaviour that manifest kinds inherit and may override: one fragment list
 * shared by all qualities, and plain accessors over the protected fields. Fragment lookups go
 * through the virtual getFragments(), so a kind that overrides it changes getFragmentAt() and
 * getFragment() as well. The variants are also used to cap the quality by sample rate.
 */
#include "formats/TrackManifest.h"

#include <algorithm>
#include <utility>

namespace plenkor {

TrackManifest::Variant::Variant(uint32_t bandwidthValue, uint32_t sampleRateValue,
                                std::string codecsValue, int32_t qualityValue)
    : bandwidth(bandwidthValue),
      sampleRate(sampleRateValue),
      codecs(std::move(codecsValue)),
      quality(qualityValue) {}

uint32_t TrackManifest::Variant::getBitDepth() const {
  // Codes 8 and above are 24-bit material; no manifest makes a code above 11.
  return quality >= 8 ? 24 : 16;
}

TrackManifest::TrackManifest(const URI& uri) : mUri(uri) {}

TrackManifest::~TrackManifest() = default;

bool TrackManifest::getFragmentAt(int64_t timeMs, int32_t qualityIndex,
                                  FragmentLocator& locator) const {
  const FragmentList& fragments = getFragments(qualityIndex);
  // The times alone are looked at: making every locator on the way would
  // cost an address per fragment passed.
  for (size_t i = 0; i < fragments.size(); ++i) {
    // The end is inclusive: with ends at 2000, 4000 and 6000, time 4000 gives the second fragment.
    // A time before the first fragment gives the first.
    if (fragments.endTimeMs(i) >= timeMs) {
      locator = fragments[i];
      return true;
    }
  }
  return false;
}

FragmentLocator TrackManifest::getFragment(int32_t fragmentIndex, int32_t /*qualityIndex*/) const {
  return getFragments(0)[static_cast<size_t>(fragmentIndex)];
}

const std::vector<uint32_t>& TrackManifest::getBandwidths() const { return mBandwidths; }

void TrackManifest::updateFragmentTimes(const std::shared_ptr<Fragment>& /*fragment*/) {}

// The base adds no fragments past its list, so there is never one to end before.
bool TrackManifest::endBeforeAddedFragment(int32_t /*index*/) { return false; }

// Code 2 gives index 1 and code 3 gives index 2; any other code falls back to index 0.
int32_t TrackManifest::getQualityIndex(const int32_t& quality) const {
  switch (quality) {
    case 2:
      return 1;
    case 3:
      return 2;
    default:
      return 0;
  }
}

std::optional<double> TrackManifest::getProgramLoudness() const { return mProgramLoudness; }

std::optional<double> TrackManifest::getAnchorLoudness() const { return mAnchorLoudness; }

int32_t TrackManifest::getHighestQuality() const { return 0; }

const FragmentList& TrackManifest::getFragments(int32_t /*qualityIndex*/) const {
  return mFragments;
}

uint32_t TrackManifest::getMaxVariantIndex(uint64_t maxSampleRate, bool limitBySampleRate) const {
  const size_t count = mVariants.size();
  if (count == 0) return 0;
  const size_t last = count - 1;
  if (!limitBySampleRate) return static_cast<uint32_t>(last);
  // Starts past the three variants that are never cut and stops at the first one above the limit,
  // so later variants are not considered. With rates 44100, 44100, 44100, 96000, 192000 and a
  // limit of 96000, it stops at 4 and returns 3. With two variants the loop does not run and min()
  // gives 1.
  size_t index = 3;
  while (index < count && static_cast<uint64_t>(mVariants[index].sampleRate) <= maxSampleRate)
    ++index;
  return static_cast<uint32_t>(std::min(last, index - 1));
}

void TrackManifest::setProgramLoudness(const std::optional<double>& loudness) {
  mProgramLoudness = loudness;
}

void TrackManifest::setAnchorLoudness(const std::optional<double>& loudness) {
  mAnchorLoudness = loudness;
}

}  // namespace plenkor
