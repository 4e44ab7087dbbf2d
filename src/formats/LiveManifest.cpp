/*
 * Computes the URL and time span of a live stream's fragment from the period that holds it. A
 * request by time is first turned into a fragment number, a request by number goes straight on,
 * and both end in cachedLocator, which fills the template and works out the times on a miss.
 * Positions and milliseconds are converted by segmentsWithin and segmentsDurationMs, which
 * calculate in 128 bits from the exact units so that rounding does not build up. Until setSource
 * has run the expiry time is 0, so createFetcher takes the manifest URL for expired.
 */
#include "formats/LiveManifest.h"

#include "config/Config.h"
#include "config/SettingsKeys.h"
#include "core/Log.h"
#include "core/Masked.h"
#include "core/UriResolution.h"
#include "decode/Fragment.h"
#include "formats/DashTemplateSegments.h"
#include "formats/LiveManifestFetcher.h"
#include "formats/UrlTemplate.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

namespace plenkor {

namespace {

// The largest int32_t. It stands for "no known end" as a duration and also caps the fragment
// count, which is stored as an int32_t.
constexpr int64_t kUnboundedDurationMs = 2147483647;
constexpr size_t kLocatorCacheCapacity = 20;
constexpr uint32_t kQualitiesPerNumber = 128;
const char kLiveCodecs[] = "aac";
constexpr uint32_t kLiveSampleRate = 44100;

// A fragment number and a quality index as one key, wrapping as 32-bit
// arithmetic does.
int32_t cacheKey(uint32_t fragmentNumber, int32_t qualityIndex) {
  // Fragment 5 at quality 2 gives 5 * 128 + 2 = 642. A quality index of 128 would collide with
  // quality 0 of the next fragment. The sum is unsigned because signed overflow would be
  // undefined.
  return static_cast<int32_t>(fragmentNumber * kQualitiesPerNumber +
                              static_cast<uint32_t>(qualityIndex));
}

const LiveManifest::PeriodInfo& noPeriod() {
  // Static, so that the lookups can return a reference to it when there are no periods; its zero
  // durations and empty lists send callers down their "nothing here" branches.
  static const LiveManifest::PeriodInfo kNone;
  return kNone;
}

}  // namespace

LiveManifest::LiveManifest(const URI& trackUri, std::unique_ptr<MpdAttributes> attributes,
                           std::shared_ptr<const Periods> periods)
    : DASHManifest(trackUri),
      mAttributes(attributes ? std::move(attributes) : std::make_unique<MpdAttributes>()),
      mPeriods(periods ? std::move(periods) : std::make_shared<const Periods>()) {
  // Null arguments became empty objects in the initialisers, so from here on both pointers are
  // dereferenced unchecked. An MPD duration of 0 means that the stream has no stated end.
  mDurationMs = mAttributes->mediaPresentationDurationMs != 0
                    ? mAttributes->mediaPresentationDurationMs
                    : kUnboundedDurationMs;
  const int64_t firstSegmentMs = mPeriods->empty() ? 0 : mPeriods->front().segmentDurationMs;
  if (mDurationMs == kUnboundedDurationMs || firstSegmentMs <= 0) {
    mFragmentCount = static_cast<int32_t>(kUnboundedDurationMs);
  } else {
    // Fragments go by number, from the first period's start number: the
    // count is the number after the last one, so that the last is loaded.
    const PeriodInfo& first = mPeriods->front();
    // With 4000 ms segments, a 10000 ms presentation and start number 1, two whole segments fit,
    // the cut one makes three, and the count is 4: fragments 1 to 3 exist.
    int64_t whole = segmentsWithin(first, mDurationMs);
    // A last segment cut short by the presentation's end still counts.
    if (segmentsDurationMs(first, whole) < mDurationMs) ++whole;
    const int64_t count = whole + static_cast<int64_t>(first.startNumber);
    mFragmentCount = static_cast<int32_t>(std::min<int64_t>(count, kUnboundedDurationMs));
  }
  // The order of this list is what gives a quality index its meaning. getInitializationLocators
  // walks the same period in the same order, so the two stay in step.
  for (const PeriodInfo::Representation& representation : findPeriodForNumber(0).representations) {
    mBandwidths.push_back(representation.bandwidth);
    mVariants.emplace_back(representation.bandwidth, kLiveSampleRate, kLiveCodecs, 0);
  }
}

LiveManifest::~LiveManifest() = default;

void LiveManifest::setSource(const URI& manifestUri, int64_t expirationTimeMs,
                             int64_t liveStartTimeMs) {
  mManifestUri = manifestUri;
  mExpirationTimeMs = expirationTimeMs;
  mLiveStartTimeMs = liveStartTimeMs;
}

const LiveManifest::PeriodInfo& LiveManifest::findPeriodForNumber(uint32_t fragmentNumber) const {
  if (mPeriods->empty()) return noPeriod();
  // Searched from the back, so the latest matching period wins; this relies on the periods being
  // in ascending order. With start numbers 1 and 100, number 99 finds the first period and 100 the
  // second.
  for (auto period = mPeriods->rbegin(); period != mPeriods->rend(); ++period) {
    if (period->startNumber <= fragmentNumber) return *period;
  }
  return mPeriods->front();
}

const LiveManifest::PeriodInfo& LiveManifest::findPeriodForTime(int64_t timeMs) const {
  if (mPeriods->empty()) return noPeriod();
  for (auto period = mPeriods->rbegin(); period != mPeriods->rend(); ++period) {
    // A time exactly on a later period's start selects that later period; getFragmentAt then steps
    // back to the fragment that ends there.
    if (period->startMs <= timeMs) return *period;
  }
  return mPeriods->front();
}

namespace {

// The exact duration as a fraction of seconds: units over units per second.
void exactDuration(const LiveManifest::PeriodInfo& period, __int128& units, __int128& perSecond) {
  // Both values are needed for the exact fraction, for example 1001 units at 30000 per second. If
  // either is 0 the rounded milliseconds serve instead, so perSecond is never 0 as a divisor.
  if (period.segmentDuration != 0 && period.timescale != 0) {
    units = period.segmentDuration;
    perSecond = period.timescale;
  } else {
    units = period.segmentDurationMs;
    perSecond = 1000;
  }
}

__int128 floorDivide(__int128 value, __int128 divisor) {
  // Integer division truncates towards zero, which would round negative times up: -1500 / 1000
  // gives -1, and the correction makes it -2. The divisor must be positive.
  __int128 quotient = value / divisor;
  if (value % divisor != 0 && value < 0) --quotient;
  return quotient;
}

int64_t clampedMs(__int128 ms) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  return ms > kMax ? kMax : ms < kMin ? kMin : static_cast<int64_t>(ms);
}

__int128 timescaleOf(const LiveManifest::PeriodInfo& period) {
  // A timescale that was not set counts as 1, which keeps the division in timelineMs defined.
  return period.timescale == 0 ? 1 : static_cast<__int128>(period.timescale);
}

// A timeline time as ms from the period's start.
int64_t timelineMs(const LiveManifest::PeriodInfo& period, __int128 time) {
  // The result is negative for a segment that starts before the period does, hence the floor. At
  // timescale 90000, time 270000 with offset 180000 gives 1000 ms.
  return clampedMs(floorDivide((time - period.presentationTime) * 1000, timescaleOf(period)));
}

}  // namespace

__int128 LiveManifest::timelineTime(const PeriodInfo& period, uint64_t position) {
  if (period.timeline.empty()) return 0;
  uint64_t first = 0;
  for (const PeriodInfo::TimelineRun& run : period.timeline) {
    // The unsigned subtraction cannot wrap, since first only grows by a run's count once the
    // position is known to lie beyond that run. For runs of 3 and 2 segments, position 4 is the
    // second segment of the second run.
    if (position - first < run.count) {
      return static_cast<__int128>(run.time) +
             static_cast<__int128>(position - first) * run.duration;
    }
    first += run.count;
  }
  const PeriodInfo::TimelineRun& last = period.timeline.back();
  return static_cast<__int128>(last.time) + static_cast<__int128>(last.count) * last.duration +
         static_cast<__int128>(position - first) * last.duration;
}

int64_t LiveManifest::segmentsDurationMs(const PeriodInfo& period, int64_t count) {
  if (!period.timeline.empty()) {
    return timelineMs(period,
                      timelineTime(period, static_cast<uint64_t>(std::max<int64_t>(count, 0))));
  }
  __int128 units = 0;
  __int128 perSecond = 1;
  exactDuration(period, units, perSecond);
  // Multiplies before the single division, so the error stays below 1 ms for any count: 30
  // segments of 1001/30000 s give 1001 ms, where adding up rounded 33 ms steps would give 990.
  return static_cast<int64_t>(static_cast<__int128>(count) * units * 1000 / perSecond);
}

int64_t LiveManifest::segmentsWithin(const PeriodInfo& period, int64_t ms) {
  if (!period.timeline.empty()) {
    // The last run that starts at or before the time, then the last of its
    // segments that does (the last run goes on without end).
    const PeriodInfo::TimelineRun* found = nullptr;
    uint64_t foundFirst = 0;
    uint64_t first = 0;
    for (const PeriodInfo::TimelineRun& run : period.timeline) {
      // Stopping at the first later run requires the runs to be in time order.
      if (timelineMs(period, run.time) > ms) break;
      found = &run;
      foundFirst = first;
      first += run.count;
    }
    if (found == nullptr || found->duration == 0) return 0;
    // Segment k starts at or before ms while (time + k d - offset) * 1000 < (ms + 1) * timescale.
    const __int128 room = (static_cast<__int128>(ms) + 1) * timescaleOf(period) -
                          (static_cast<__int128>(found->time) - period.presentationTime) * 1000;
    // The ms + 1 matches the rounding down in timelineMs, and room - 1 keeps the comparison
    // strict. With 2000 ms segments from time 0 at timescale 1000, 3999 ms gives position 1 and
    // 4000 ms gives position 2.
    __int128 k = (room - 1) / (static_cast<__int128>(found->duration) * 1000);
    // A time in a gap between two runs stays with the last segment of the earlier run instead of
    // counting into the next one.
    if (found != &period.timeline.back() && k >= static_cast<__int128>(found->count)) {
      k = static_cast<__int128>(found->count) - 1;
    }
    return clampedMs(static_cast<__int128>(foundFirst) + k);
  }
  __int128 units = 0;
  __int128 perSecond = 1;
  exactDuration(period, units, perSecond);
  if (units <= 0) return 0;
  return static_cast<int64_t>(static_cast<__int128>(ms) * perSecond / (units * 1000));
}

int64_t LiveManifest::getSegmentDurationMs() const {
  return findPeriodForNumber(0).segmentDurationMs;
}

int64_t LiveManifest::getPresentationTimeOffset() const {
  return findPeriodForNumber(0).presentationTimeOffset;
}

int64_t LiveManifest::getPresentationDelayMs() const {
  const int64_t suggested = mAttributes->suggestedPresentationDelayMs;
  // The setting can only be read once the configuration exists; before that the MPD's suggestion
  // stands alone.
  if (!Config::isInitialized()) return suggested;
  return settings::kPrebufferLivePresentationDelayMS.get(suggested);
}

const LiveManifest::PeriodInfo::Representation* LiveManifest::representationOf(
    const PeriodInfo& period, int32_t qualityIndex) const {
  // The sign is tested first, because a negative index cast to size_t would become a huge one.
  if (qualityIndex < 0 || static_cast<size_t>(qualityIndex) >= period.representations.size()) {
    return nullptr;
  }
  return &period.representations[static_cast<size_t>(qualityIndex)];
}

const std::string& LiveManifest::mediaTemplateOf(const PeriodInfo& period,
                                                 int32_t qualityIndex) const {
  const PeriodInfo::Representation* representation = representationOf(period, qualityIndex);
  return representation && !representation->mediaTemplate.empty() ? representation->mediaTemplate
                                                                  : period.mediaTemplate;
}

std::string LiveManifest::expandTemplate(const std::string& text, uint32_t fragmentNumber,
                                         int32_t qualityIndex) const {
  const PeriodInfo& period = findPeriodForNumber(fragmentNumber);
  std::string filled = text;
  if (!period.timeline.empty()) {
    // Before the period's first number (the initialisation) the time is the first segment's.
    const uint64_t position = fragmentNumber >= period.startNumber
                                  ? static_cast<uint32_t>(fragmentNumber - period.startNumber)
                                  : 0;
    const __int128 time = timelineTime(period, position);
    try {
      // Checked before the cast to uint64_t, which would silently wrap. The throw lands in the
      // catch below, so this case and a failure in fillTemplateTime both end in one log line and
      // an empty result.
      if (time < 0 || time > static_cast<__int128>(std::numeric_limits<int64_t>::max())) {
        throw std::runtime_error("a segment time is too large");
      }
      filled = fillTemplateTime(text, static_cast<uint64_t>(time));
    } catch (const std::exception& e) {
      ENGINE_LOG(error) << "The URL template " << Masked::url(text)
                        << " cannot be used: " << e.what();
      return std::string();
    }
  }
  // Parsed after the time was filled in, so the parts handled below are only text, number,
  // representation id and bandwidth.
  const UrlTemplate parsed = parseUrlTemplate(filled);
  if (!parsed.problem.empty()) {
    ENGINE_LOG(error) << "The URL template " << Masked::url(text)
                      << " cannot be used: " << parsed.problem;
    return std::string();
  }
  const PeriodInfo::Representation* representation = representationOf(period, qualityIndex);
  // A later period may list fewer representations than the first: the
  // index then names none, and no URL can be made from it.
  const bool resolves =
      !period.representations.empty() && !period.representations.front().baseUrl.empty();
  // The dereferences of representation further down depend on this return. A template that needs
  // neither a representation nor its base URL still works with an unknown index.
  if (!representation && (parsed.namesRepresentation() || resolves)) {
    ENGINE_LOG(error) << "Quality index " << qualityIndex
                      << " is beyond the representations of the period of fragment #"
                      << fragmentNumber;
    return std::string();
  }
  std::string result;
  for (const UrlTemplatePart& part : parsed.parts) {
    switch (part.kind) {
      case UrlTemplatePart::Kind::kText:
        result += part.text;
        break;
      case UrlTemplatePart::Kind::kNumber:
        result += formatTemplateNumber(fragmentNumber, part.width);
        break;
      case UrlTemplatePart::Kind::kRepresentationId:
        result += representation->id;
        break;
      case UrlTemplatePart::Kind::kBandwidth:
        result += formatTemplateNumber(static_cast<int32_t>(representation->bandwidth), part.width);
        break;
    }
  }
  // The service's manifests put the template straight after the MPD's
  // BaseURL; others are resolved against the address they came from.
  if (resolves) return resolveUriReference(representation->baseUrl, result);
  return mAttributes->baseUrl + result;
}

const FragmentLocator& LiveManifest::cachedLocator(int32_t key, const PeriodInfo& period,
                                                   uint32_t fragmentNumber,
                                                   int32_t qualityIndex) const {
  // A hit also returns any times that updateFragmentTimes has corrected since the entry was made.
  const auto found = mLocatorCache.find(key);
  if (found != mLocatorCache.end()) return found->second;

  FragmentLocator locator;
  locator.uri =
      URI(expandTemplate(mediaTemplateOf(period, qualityIndex), fragmentNumber, qualityIndex));
  const int64_t position =
      static_cast<int64_t>(static_cast<uint32_t>(fragmentNumber - period.startNumber));
  locator.startTimeMs = segmentsDurationMs(period, position) + period.startMs;
  // The end is the start of the next position, so neighbouring fragments meet exactly, without a
  // rounding gap.
  locator.endTimeMs = segmentsDurationMs(period, position + 1) + period.startMs;
  locator.index = fragmentNumber;
  locator.representationIndex = qualityIndex;
  locator.trackUri = mUri;
  // The oldest fragment number goes first.
  if (mLocatorCache.size() >= kLocatorCacheCapacity) mLocatorCache.erase(mLocatorCache.begin());
  return mLocatorCache.emplace(key, std::move(locator)).first->second;
}

FragmentLocator LiveManifest::getFragment(int32_t fragmentIndex, int32_t qualityIndex) const {
  const uint32_t number = static_cast<uint32_t>(fragmentIndex);
  return cachedLocator(cacheKey(number, qualityIndex), findPeriodForNumber(number), number,
                       qualityIndex);
}

bool LiveManifest::getFragmentAt(int64_t timeMs, int32_t qualityIndex,
                                 FragmentLocator& locator) const {
  const PeriodInfo& byTime = findPeriodForTime(timeMs);
  if (byTime.segmentDurationMs <= 0) return false;
  const int64_t offset = timeMs - byTime.startMs;
  int64_t quotient = 0;
  bool endsHere = false;
  if (offset >= 0) {
    quotient = segmentsWithin(byTime, offset);
    // True when the offset is exactly the start of the segment found, which is also the end of the
    // one before.
    endsHere = segmentsDurationMs(byTime, quotient) == offset;
  } else {
    quotient = offset / byTime.segmentDurationMs;
    // A remainder of a negative offset is never positive, so this always holds and the number
    // steps back below the period's first.
    endsHere = offset % byTime.segmentDurationMs <= 0;
  }
  uint32_t number = byTime.startNumber + static_cast<uint32_t>(quotient);
  // With 4000 ms segments and start number 1, time 4000 gives 2 and steps back to 1, while 4001
  // stays at 2. Time 0 is exempt, as no fragment ends there.
  if (timeMs != 0 && endsHere) --number;
  // On the start of a later period the number is the last one of the period
  // before: that period keeps its URL and times consistent.
  const PeriodInfo& period = number >= byTime.startNumber ? byTime : findPeriodForNumber(number);
  locator = cachedLocator(cacheKey(number, qualityIndex), period, number, qualityIndex);
  return true;
}

std::shared_ptr<TrackManifestFetcher> LiveManifest::createFetcher(const URI& uri,
                                                                  ManifestCallback onManifest,
                                                                  FailureCallback onFailure) {
  if (mClock->wallMillis() >= mExpirationTimeMs) {
    return std::make_shared<LiveManifestFetcher>(uri, std::move(onManifest), std::move(onFailure));
  }
  return std::make_shared<LiveManifestFetcher>(mManifestUri, uri, std::move(onManifest),
                                               std::move(onFailure), mLiveStartTimeMs,
                                               mExpirationTimeMs);
}

void LiveManifest::updateFragmentTimes(const std::shared_ptr<Fragment>& fragment) {
  const auto found = mLocatorCache.find(
      cacheKey(static_cast<uint32_t>(fragment->getIndex()), fragment->getQualityIndex()));
  // An entry already evicted is left alone; a later request computes the nominal times again.
  if (found == mLocatorCache.end()) return;
  found->second.startTimeMs = fragment->getStartTimeMs();
  found->second.endTimeMs = fragment->getLastCoveredMs();
}

std::vector<DASHManifest::InitializationLocator> LiveManifest::getInitializationLocators() const {
  std::vector<InitializationLocator> locators;
  const PeriodInfo& period = findPeriodForNumber(0);
  for (size_t i = 0; i < period.representations.size(); ++i) {
    FragmentLocator locator;
    const PeriodInfo::Representation& representation = period.representations[i];
    const std::string& initialization = representation.initializationTemplate.empty()
                                            ? period.initializationTemplate
                                            : representation.initializationTemplate;
    // Number 0 lets a time identifier resolve to the first segment's time when the period starts
    // at a higher number.
    locator.uri = URI(expandTemplate(initialization, 0, static_cast<int32_t>(i)));
    // The URL loader files each initialisation segment under its quality index.
    locator.representationIndex = static_cast<int32_t>(i);
    locator.trackUri = mUri;
    locators.push_back({period.representations[i].bandwidth, std::move(locator)});
  }
  return locators;
}

}  // namespace plenkor
