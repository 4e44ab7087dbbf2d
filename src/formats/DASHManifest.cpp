#include "formats/DASHManifest.h"

#include "core/Log.h"
#include "decode/Fragment.h"
#include "formats/DASHManifestFetcher.h"

#include <plenkor/PlayerAudioQuality.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

namespace plenkor {

namespace {

// The text every out-of-list access of a DASH manifest throws with.
const char kDashIndexOutOfRange[] = "invalid vector<T> subscript";

template <typename T>
const T& elementAt(const std::vector<T>& list, int64_t index) {
  if (index < 0 || static_cast<uint64_t>(index) >= list.size()) {
    throw std::out_of_range(kDashIndexOutOfRange);
  }
  return list[static_cast<size_t>(index)];
}

}  // namespace

DASHManifest::DASHManifest(const TrackURI& uri, const Representations& representations,
                           const std::optional<double>& programLoudness,
                           const std::optional<double>& anchorLoudness,
                           const std::optional<std::string>& substitutedZeln)
    : TrackManifest(uri.getURI()), mSubstitutedZeln(substitutedZeln) {
  if (!representations.empty()) setRepresentations(representations);
  setProgramLoudness(programLoudness);
  setAnchorLoudness(anchorLoudness);
}

DASHManifest::DASHManifest(const URI& uri) : TrackManifest(uri) {}

DASHManifest::~DASHManifest() = default;

const StreamMetadata& DASHManifest::representationAt(int32_t qualityIndex) const {
  return *elementAt(mRepresentations, qualityIndex);
}

FragmentLocator DASHManifest::getFragment(int32_t fragmentIndex, int32_t qualityIndex) const {
  const FragmentList& fragments = getFragments(qualityIndex);
  if (fragmentIndex < 0 || static_cast<size_t>(fragmentIndex) >= fragments.size()) {
    throw std::out_of_range(kDashIndexOutOfRange);
  }
  return fragments[static_cast<size_t>(fragmentIndex)];
}

const FragmentList& DASHManifest::getFragments(int32_t qualityIndex) const {
  return representationAt(qualityIndex).fragments;
}

std::shared_ptr<TrackManifestFetcher> DASHManifest::createFetcher(const URI& uri,
                                                                  ManifestCallback onManifest,
                                                                  FailureCallback onFailure) {
  return std::make_shared<DASHManifestFetcher>(uri, std::move(onManifest), std::move(onFailure));
}

void DASHManifest::updateFragmentTimes(const std::shared_ptr<Fragment>& fragment) {
  const int32_t qualityIndex = fragment->getQualityIndex();
  const int32_t index = fragment->getIndex();
  if (qualityIndex < 0 || static_cast<size_t>(qualityIndex) >= mRepresentations.size() ||
      index < 0 || static_cast<size_t>(index) >= mRepresentations[qualityIndex]->fragments.size()) {
    // A fragment of another manifest (one replaced by a refresh) has no place here.
    ENGINE_LOG(warning) << "Fragment " << index << " of quality index " << qualityIndex
                        << " is not in the manifest; its times are not recorded";
    return;
  }
  // A template counted from the presentation's length lays its segments
  // out on the media's timeline, which a lead-in (an edit list) starts
  // earlier: the presentation's end may then lie in one more segment than
  // the length counts. Only the last segment listed tells whether it does
  // (a segment past it that was never made would be asked for in vain).
  if (fragment->getMediaLeadInSamples() > 0 && !mMediaLeadInApplied &&
      index + 1 == mFragmentCount) {
    mMediaLeadInApplied = true;
    if (const std::optional<long double> end = fragment->getCoveredEndSeconds()) {
      extendByMediaLeadIn(fragment->getMediaLeadInSamples(), fragment->getMediaLeadInRate(), *end);
    }
  }
  // A muxer does not know the duration of the track's last packet and may
  // write none (ffmpeg's fragments do not): by its own times the last
  // fragment ends where that packet starts, and a position in the packet
  // would lie in no fragment. The last fragment (after any lengthening
  // above) holds the track up to its end.
  int64_t endMs = fragment->getLastCoveredMs();
  if (index + 1 == mFragmentCount) endMs = std::max(endMs, mDurationMs);
  mRepresentations[qualityIndex]->fragments.setTimes(static_cast<size_t>(index),
                                                     fragment->getStartTimeMs(), endMs);
}

void DASHManifest::extendByMediaLeadIn(int64_t samples, int32_t sampleRate,
                                       long double lastEndSeconds) {
  size_t count = 0;
  bool first = true;
  for (const auto& representation : mRepresentations) {
    if (representation->mediaTimelineTail) {
      try {
        representation->mediaTimelineTail->extend(representation->fragments, samples, sampleRate,
                                                  lastEndSeconds);
      } catch (const std::exception& exception) {
        // The list as the manifest counts it still plays; only its tail is
        // not heard.
        ENGINE_LOG(warning) << "The fragments past the manifest's end cannot be named: "
                            << exception.what();
      }
    }
    count = first ? representation->fragments.size()
                  : std::min(count, representation->fragments.size());
    first = false;
  }
  // Every quality must hold each fragment the track counts: one that could
  // not grow keeps the others at its length.
  count = std::max(count, static_cast<size_t>(std::max(mFragmentCount, 0)));
  for (const auto& representation : mRepresentations) representation->fragments.truncate(count);
  if (static_cast<int32_t>(count) > mFragmentCount) {
    ENGINE_LOG(info) << "The media starts " << samples << " samples into its timeline: the track "
                     << "has " << count << " fragments where its manifest counts "
                     << mFragmentCount;
    mListedFragmentCount = mFragmentCount;
    mFragmentCount = static_cast<int32_t>(count);
  }
}

bool DASHManifest::endBeforeAddedFragment(int32_t index) {
  if (mListedFragmentCount == 0 || index < mListedFragmentCount || index >= mFragmentCount)
    return false;
  ENGINE_LOG(warning) << "Fragment " << index << " past the " << mListedFragmentCount
                      << " the manifest lists is not on the server: the track ends before it";
  for (const auto& representation : mRepresentations) {
    FragmentList& fragments = representation->fragments;
    fragments.truncate(static_cast<size_t>(index));
    // The last one left holds the track up to its end again.
    const size_t last = fragments.size() - 1;
    fragments.setTimes(last, fragments.startTimeMs(last),
                       std::max(fragments.endTimeMs(last), mDurationMs));
  }
  mFragmentCount = index;
  return true;
}

std::optional<int32_t> DASHManifest::findQualityIndex(int32_t quality) const {
  for (size_t i = 0; i < mRepresentations.size(); ++i) {
    const FragmentList& fragments = mRepresentations[i]->fragments;
    if (!fragments.empty() && fragments.front().quality == quality) return static_cast<int32_t>(i);
  }
  return std::nullopt;
}

std::optional<int32_t> DASHManifest::findStoredQualityIndex(int32_t quality) const {
  if (const std::optional<int32_t> index = findQualityIndex(quality)) return index;
  // A codec without a quality code of its own (AAC) names 0 for its
  // fragments; a download stores and records such a representation as
  // High, so asking for High finds it and is no miss.
  if (quality == static_cast<int32_t>(PlayerAudioQuality::High)) return findQualityIndex(0);
  return std::nullopt;
}

int32_t DASHManifest::getQualityIndex(const int32_t& quality) const {
  if (const std::optional<int32_t> index = findStoredQualityIndex(quality)) return *index;
  ENGINE_LOG(warning)
      << "Unable to find requested quality in manifest. Returning lowest quality index.";
  return 0;
}

std::optional<double> DASHManifest::getProgramLoudness() const {
  if (!mRepresentations.empty() && mRepresentations.front()->programLoudness) {
    return mRepresentations.front()->programLoudness;
  }
  return mProgramLoudness;
}

std::optional<double> DASHManifest::getAnchorLoudness() const {
  if (!mRepresentations.empty() && mRepresentations.front()->anchorLoudness) {
    return mRepresentations.front()->anchorLoudness;
  }
  return mAnchorLoudness;
}

int32_t DASHManifest::getHighestQuality() const {
  if (mRepresentations.empty()) {
    ENGINE_LOG(info) << "No Representations in Manifest. Returning kUnknown for quality.";
    return 0;
  }
  return mRepresentations.back()->quality;
}

std::vector<DASHManifest::InitializationLocator> DASHManifest::getInitializationLocators() const {
  std::vector<InitializationLocator> locators;
  locators.reserve(mRepresentations.size());
  for (const auto& representation : mRepresentations) {
    locators.push_back({representation->bandwidth, representation->initialization});
  }
  return locators;
}

std::vector<DASHManifest::InitializationLocator> DASHManifest::getLaterInitializationLocators()
    const {
  std::vector<InitializationLocator> locators;
  for (const auto& representation : mRepresentations) {
    for (const FragmentLocator& later : representation->laterInitializations)
      locators.push_back({representation->bandwidth, later});
  }
  return locators;
}

void DASHManifest::setRepresentations(const Representations& representations) {
  mRepresentations = representations;
  mBandwidths.clear();
  mVariants.clear();
  mFragmentCount = 0;
  mDurationMs = 0;
  if (!mRepresentations.empty()) {
    const FragmentList& last = mRepresentations.back()->fragments;
    mFragmentCount = static_cast<int32_t>(last.size());
    if (!last.empty()) mDurationMs = last.back().endTimeMs;
  }
  for (const auto& representation : mRepresentations) {
    mBandwidths.push_back(representation->bandwidth);
    mVariants.emplace_back(representation->bandwidth, representation->sampleRate,
                           representation->codecs, representation->quality);
  }
}

void DASHManifest::setAlternateSets(size_t playing, std::vector<AlternateSet> alternates) {
  mPlayingSet = playing;
  mAlternateSets = std::move(alternates);
}

bool DASHManifest::passOverSet(const std::string& reason, std::string& reasons) {
  mPassedOver +=
      (mPassedOver.empty() ? "set " : "; set ") + std::to_string(mPlayingSet) + ": " + reason;
  if (mAlternateSets.empty()) {
    reasons = "No adaptation set can be played: " + mPassedOver;
    return false;
  }
  AlternateSet next = std::move(mAlternateSets.front());
  mAlternateSets.erase(mAlternateSets.begin());
  mPlayingSet = next.number;
  setRepresentations(next.representations);
  return true;
}

std::vector<FragmentList> DASHManifest::getAllFragments() const {
  std::vector<FragmentList> lists;
  lists.reserve(mRepresentations.size());
  for (const auto& representation : mRepresentations) lists.push_back(representation->fragments);
  return lists;
}

bool DASHManifest::hasByteRanges() const {
  return !mRepresentations.empty() && mRepresentations.front()->initialization.rangeEnd != 0;
}

DASHManifest::ProtectionInfo DASHManifest::getProtectionInfo(int32_t quality) const {
  const StreamMetadata& representation = representationAt(getQualityIndex(quality));
  return {representation.psshList, representation.defaultKeyId};
}

std::map<std::string, std::vector<PSSH>> DASHManifest::getPsshByKeyId() const {
  std::map<std::string, std::vector<PSSH>> byKeyId;
  for (const auto& representation : mRepresentations) {
    if (!representation->psshList.empty()) {
      byKeyId.emplace(representation->defaultKeyId, representation->psshList);
    }
    for (const KeyProtection& later : representation->laterProtections)
      byKeyId.emplace(later.defaultKeyId, later.psshList);
  }
  return byKeyId;
}

std::vector<PSSH> DASHManifest::getPsshList() const {
  return mRepresentations.empty() ? std::vector<PSSH>() : mRepresentations.back()->psshList;
}

std::string DASHManifest::getDefaultKeyId() const {
  return mRepresentations.empty() ? std::string() : mRepresentations.back()->defaultKeyId;
}

uint64_t DASHManifest::getLastByte(int32_t quality) const {
  return getFragment(mFragmentCount - 1, getQualityIndex(quality)).rangeEnd;
}

}  // namespace plenkor
