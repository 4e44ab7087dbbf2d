/*
 * Lays out a progressive file as a row of timed fragments and records where in the file each one
 * lies. The count follows from the duration by the length rule of fragmentTargetMs, so empty
 * locators are made first, filled in as fragments are parsed, and cut back if fewer came. The lock
 * guards only the streaming URL; the locator calls rely on running on one thread.
 */
#include "streaming/ProgressiveManifest.h"

#include "config/SettingsKeys.h"
#include "core/Log.h"
#include "network/LogRedaction.h"
#include "streaming/ProgressiveManifestFetcher.h"

#include <algorithm>
#include <utility>

namespace plenkor {

namespace {

int64_t usableFragmentDuration(int64_t fragmentDurationMs) {
  if (fragmentDurationMs > 0) return fragmentDurationMs;
  // The setting can be changed remotely; a divisor of 0 or below must not
  // stop the engine or make a nonsense count.
  const int64_t fallback = settings::kProgressiveFragmentDurationMS.defaultValue;
  ENGINE_LOG(warning) << "Fragment duration of " << fragmentDurationMs
                      << " ms is not usable, using " << fallback << " ms";
  return fallback;
}

}  // namespace

ProgressiveManifest::ProgressiveManifest(const URI& trackUri, const URI& streamingUri)
    : TrackManifest(trackUri), mStreamingURI(streamingUri) {}

ProgressiveManifest::~ProgressiveManifest() = default;

std::shared_ptr<TrackManifestFetcher> ProgressiveManifest::createFetcher(
    const URI& uri, ManifestCallback onManifest, FailureCallback onFailure) {
  return std::make_shared<ProgressiveManifestFetcher>(uri, std::move(onManifest),
                                                      std::move(onFailure));
}

URI ProgressiveManifest::getStreamingURI() const {
  MutexLock lock(mStreamingURIMutex);
  return mStreamingURI;
}

void ProgressiveManifest::setStreamingURI(const URI& uri) {
  MutexLock lock(mStreamingURIMutex);
  mStreamingURI = uri;
}

int64_t ProgressiveManifest::fragmentTargetMs(int64_t index, int64_t fragmentDurationMs) {
  const int64_t fragmentMs = usableFragmentDuration(fragmentDurationMs);
  int64_t target = kFirstFragmentMs;
  // With 10000 ms the targets run 2000, 2800, 3920, 5488, 7683 (integer division drops the
  // fraction), then 10756, which the min cuts to 10000. Stopping at the limit keeps the loop short
  // for a large index.
  for (int64_t i = 0; i < index && target < fragmentMs; ++i) target = target * 7 / 5;
  return std::min(target, fragmentMs);
}

int64_t ProgressiveManifest::fragmentCountFor(int64_t durationMs, int64_t fragmentDurationMs) {
  if (durationMs <= 0) return 0;
  const int64_t fragmentMs = usableFragmentDuration(fragmentDurationMs);
  // The short fragments of the start, then whole fragment durations.
  int64_t count = 0;
  int64_t covered = 0;
  while (covered < durationMs) {
    const int64_t target = fragmentTargetMs(count, fragmentMs);
    // From the first full-length target on, all are equal, so the rest is divided instead of
    // stepped through. For 30000 ms at 10000, five short fragments cover 21891 and the remaining
    // 8109 round up to one more: 6.
    if (target >= fragmentMs) break;
    covered += target;
    ++count;
  }
  if (covered >= durationMs) return count;
  const int64_t rest = durationMs - covered;
  return count + rest / fragmentMs + (rest % fragmentMs != 0 ? 1 : 0);
}

void ProgressiveManifest::initFragmentLocators(int64_t durationMs, int64_t fragmentDurationMs) {
  const int64_t count = fragmentCountFor(durationMs, fragmentDurationMs);
  // Checked before a member is touched, so a refused call keeps the earlier duration and locators.
  // The limit also makes the cast to int32_t below lossless.
  if (count > kMaxFragmentLocators) {
    ENGINE_LOG(error) << "Refusing " << count << " fragment locators for a duration of "
                      << durationMs << " ms of " << Http::loggableUrl(mUri.toString());
    return;
  }
  mDurationMs = durationMs;
  mFragmentCount = static_cast<int32_t>(count);
  mFragments.clear();
  if (count == 0) return;
  mFragments.reserve(static_cast<size_t>(count));
  const URI streamingUri = getStreamingURI();
  for (int64_t index = 0; index < count; ++index) {
    FragmentLocator locator(streamingUri, mUri);
    locator.index = static_cast<uint32_t>(index);
    mFragments.push_back(locator);
  }
}

void ProgressiveManifest::updateFragmentLocator(uint32_t index, int64_t startMs, int64_t endMs,
                                                int64_t firstByte, int64_t lastByte,
                                                int64_t firstPacketPts) {
  // A file can yield more fragments than its stated duration gave locators for; the extra ones are
  // logged and left out.
  if (index >= mFragments.size()) {
    ENGINE_LOG(warning) << "Could not update fragment locator at index " << index
                        << " because there are only " << mFragments.size() << " locators";
    return;
  }
  FragmentLocator locator = mFragments[index];
  // Filled means a positive time span and differing range ends. A fragment parsed again after a
  // seek is ignored, while one stored with no duration can still be replaced.
  if (locator.endTimeMs - locator.startTimeMs > 0 && locator.rangeEnd != locator.rangeStart) {
    ENGINE_LOG(debug) << "Not updating fragment locator at index " << index
                      << "; already up to date";
    return;
  }
  locator.startTimeMs = startMs;
  locator.endTimeMs = endMs;
  locator.rangeStart = static_cast<uint64_t>(firstByte);
  locator.rangeEnd = static_cast<uint64_t>(lastByte);
  locator.firstPacketPts = firstPacketPts;
  mFragments.set(index, locator);
}

uint32_t ProgressiveManifest::truncateFragmentLocators(uint32_t count) {
  // The list never grows here: a count at or past its end changes nothing.
  if (count >= mFragments.size()) return static_cast<uint32_t>(mFragments.size());
  mFragments.truncate(count);
  mFragmentCount = static_cast<int32_t>(count);
  return count;
}

}  // namespace plenkor
