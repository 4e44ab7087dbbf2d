// The base of every manifest kind: one track's quality variants, its fragment
// lists, its fragment count, duration and loudness values. Held by shared
// pointer; read by the track's components, which serialise their access.
#pragma once

#include "core/Error.h"
#include "core/URI.h"
#include "decode/FragmentList.h"
#include "decode/FragmentLocator.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {

class Fragment;
class TrackManifestFetcher;

class TrackManifest {
 public:
  using ManifestCallback = std::function<void(std::shared_ptr<TrackManifest>)>;
  using FailureCallback = std::function<void(const Error&)>;

  struct Variant {
    Variant(uint32_t bandwidth, uint32_t sampleRate, std::string codecs, int32_t quality);

    // 16 for the 16-bit quality codes (up to 7), 24 for the 24-bit ones (8 and above).
    uint32_t getBitDepth() const;

    uint32_t bandwidth;
    uint32_t sampleRate;
    std::string codecs;
    int32_t quality;
  };

  explicit TrackManifest(const URI& uri);
  virtual ~TrackManifest();

  // The first locator of that quality's list whose end is at or after the time;
  // false, leaving `locator` alone, when there is none.
  virtual bool getFragmentAt(int64_t timeMs, int32_t qualityIndex, FragmentLocator& locator) const;
  // The locator at that index of the first list; callers check the list size first.
  // A copy: the lists keep their locators compactly.
  virtual FragmentLocator getFragment(int32_t fragmentIndex, int32_t qualityIndex) const;
  virtual const std::vector<uint32_t>& getBandwidths() const;
  // The fetcher that fetches this manifest's kind again; empty when it has none.
  virtual std::shared_ptr<TrackManifestFetcher> createFetcher(const URI& uri,
                                                              ManifestCallback onManifest,
                                                              FailureCallback onFailure) = 0;
  virtual void updateFragmentTimes(const std::shared_ptr<Fragment>& fragment);
  virtual int32_t getQualityIndex(const int32_t& quality) const;
  virtual std::optional<double> getProgramLoudness() const;
  virtual std::optional<double> getAnchorLoudness() const;
  virtual int32_t getHighestQuality() const;
  virtual const FragmentList& getFragments(int32_t qualityIndex) const;
  // Where the fragment at `index` is one this manifest added past those it
  // lists (the media's lead-in showed the presentation to reach it) and the
  // server does not have it, the list ends before it: true when it did.
  virtual bool endBeforeAddedFragment(int32_t index);

  const URI& getUri() const { return mUri; }
  int32_t getFragmentCount() const { return mFragmentCount; }
  void setFragmentCount(int32_t count) { mFragmentCount = count; }
  int64_t getDurationMs() const { return mDurationMs; }
  void setDurationMs(int64_t durationMs) { mDurationMs = durationMs; }
  const std::vector<Variant>& getVariants() const { return mVariants; }
  // The highest variant index allowed for a device that plays up to
  // `maxSampleRate`; the first three variants are never cut by the sample rate.
  uint32_t getMaxVariantIndex(uint64_t maxSampleRate, bool limitBySampleRate) const;
  void setProgramLoudness(const std::optional<double>& loudness);
  void setAnchorLoudness(const std::optional<double>& loudness);

 protected:
  URI mUri;
  int32_t mFragmentCount = 0;
  int64_t mDurationMs = 0;
  std::vector<uint32_t> mBandwidths;
  std::vector<Variant> mVariants;
  std::optional<double> mProgramLoudness;
  std::optional<double> mAnchorLoudness;
  FragmentList mFragments;
};

}  // namespace plenkor
