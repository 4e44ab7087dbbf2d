// The manifest of an on-demand DASH track: one StreamMetadata per playable
// representation, lowest quality first, each position being the quality
// index of its locators. Built whole by the DASH reader on the thread that
// completed the fetch; afterwards only the fragments' times change.
#pragma once

#include "core/TrackURI.h"
#include "core/URI.h"
#include "formats/PSSH.h"
#include "formats/StreamMetadata.h"
#include "formats/TrackManifest.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {

class DASHManifest : public TrackManifest {
 public:
  using Representations = std::vector<std::shared_ptr<StreamMetadata>>;

  struct InitializationLocator {
    uint32_t bandwidth;
    FragmentLocator locator;
  };

  // An adaptation set that may take the place of the one playing, named by
  // its number in the period (from 1).
  struct AlternateSet {
    size_t number = 0;
    Representations representations;
  };

  struct ProtectionInfo {
    std::vector<PSSH> psshList;
    std::string defaultKeyId;
  };

  // The loudness values are the MPD's own; a representation's win over them.
  DASHManifest(const TrackURI& uri, const Representations& representations,
               const std::optional<double>& programLoudness,
               const std::optional<double>& anchorLoudness,
               const std::optional<std::string>& substitutedZeln);
  // No representations: for kinds that fill their own data.
  explicit DASHManifest(const URI& uri);
  ~DASHManifest() override;

  // Both throw std::out_of_range for an index outside the lists.
  FragmentLocator getFragment(int32_t fragmentIndex, int32_t qualityIndex) const override;
  const FragmentList& getFragments(int32_t qualityIndex) const override;
  std::shared_ptr<TrackManifestFetcher> createFetcher(const URI& uri, ManifestCallback onManifest,
                                                      FailureCallback onFailure) override;
  // A fragment whose index or quality index is outside the lists changes
  // nothing. The first fragment to show the media's lead-in lengthens the
  // lists of templates counted from the presentation's length by the
  // segments that lead-in pushes the presentation's end into.
  void updateFragmentTimes(const std::shared_ptr<Fragment>& fragment) override;
  bool endBeforeAddedFragment(int32_t index) override;
  // The first representation whose first fragment carries the quality code;
  // for High, failing that, the first whose codec names no quality (AAC,
  // which downloads store as High); 0 (the lowest) when none does.
  int32_t getQualityIndex(const int32_t& quality) const override;
  // The representation whose fragments are of that quality; none, without a
  // log line, when there is none.
  std::optional<int32_t> findQualityIndex(int32_t quality) const;
  // The same, where for High a representation whose codec names no quality
  // (AAC, which downloads store and record as High) serves as well.
  std::optional<int32_t> findStoredQualityIndex(int32_t quality) const;
  std::optional<double> getProgramLoudness() const override;
  std::optional<double> getAnchorLoudness() const override;
  int32_t getHighestQuality() const override;
  virtual std::vector<InitializationLocator> getInitializationLocators() const;
  // Those of the Periods that start the audio afresh (StreamMetadata::
  // laterInitializations), representation by representation.
  std::vector<InitializationLocator> getLaterInitializationLocators() const;

  void setRepresentations(const Representations& representations);
  // The set playing (by its number) and those that may take its place, in
  // the order to try them.
  void setAlternateSets(size_t playing, std::vector<AlternateSet> alternates);
  // The set playing cannot be played after all, for `reason`: the next
  // alternate becomes the track's representations (true), or, none being
  // left, false with `reasons` naming each set passed over and why. Only
  // before the manifest is handed on.
  bool passOverSet(const std::string& reason, std::string& reasons);
  // The set playing is playable: the others are let go.
  void forgetAlternateSets() { mAlternateSets.clear(); }
  const Representations& getRepresentations() const { return mRepresentations; }
  const std::optional<std::string>& getSubstitutedZeln() const { return mSubstitutedZeln; }

  std::vector<FragmentList> getAllFragments() const;
  bool hasByteRanges() const;
  // Throws std::out_of_range when there is no representation.
  ProtectionInfo getProtectionInfo(int32_t quality) const;
  // Default key id to the PSSH list of the first representation that has it,
  // the keys of later Periods included.
  std::map<std::string, std::vector<PSSH>> getPsshByKeyId() const;
  std::vector<PSSH> getPsshList() const;
  std::string getDefaultKeyId() const;
  // The last byte of the last fragment at that quality; throws
  // std::out_of_range when there is no such fragment.
  uint64_t getLastByte(int32_t quality) const;

 private:
  const StreamMetadata& representationAt(int32_t qualityIndex) const;
  void extendByMediaLeadIn(int64_t samples, int32_t sampleRate, long double lastEndSeconds);

  Representations mRepresentations;
  size_t mPlayingSet = 0;
  std::vector<AlternateSet> mAlternateSets;
  // "set N: why" for each set passed over, in order.
  std::string mPassedOver;
  std::optional<std::string> mSubstitutedZeln;
  bool mMediaLeadInApplied = false;
  // The fragments the manifest itself lists, before any lengthening.
  int32_t mListedFragmentCount = 0;
};

}  // namespace plenkor
