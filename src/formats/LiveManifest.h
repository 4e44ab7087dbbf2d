// The manifest of a live DASH stream: an MPD whose adaptation set is
// addressed by a SegmentTemplate, with fragment numbers and either a fixed
// segment duration or a SegmentTimeline. It keeps no fragment lists: each
// fragment's URL and time span is computed from its period on request, and
// the last twenty answers are cached, so a stream of any length costs
// constant memory. It also carries what the live controller needs to find
// the live edge (availability start, presentation delay, time server) and
// the two times the locator service gave with the manifest URL, which
// decide how the manifest is fetched again.
//
// Built on the IO thread by the live translation; afterwards used only on
// the main thread (the cache changes on reads), so it takes no lock.
#pragma once

#include "core/Clock.h"
#include "core/URI.h"
#include "formats/DASHManifest.h"
#include "formats/LiveTimeSource.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {

class LiveManifest : public DASHManifest {
 public:
  struct MpdAttributes {
    std::string baseUrl;
    URI timeServerUri;
    // Every server-time source the MPD lists, in its order.
    std::vector<LiveTimeSource> timeSources;
    // -1 when the MPD's text did not parse; empty when it has none.
    std::optional<int64_t> availabilityStartTimeMs;
    int64_t suggestedPresentationDelayMs = 0;
    int64_t timeShiftBufferDepthMs = 0;
    int64_t minimumUpdatePeriodMs = 0;
    int64_t mediaPresentationDurationMs = 0;
  };

  struct PeriodInfo {
    struct Representation {
      std::string id;
      uint32_t bandwidth = 0;
      // Where the representation's URLs are resolved from (the manifest's
      // own address with every BaseURL around it applied); empty: the
      // template follows the MPD's BaseURL as written.
      std::string baseUrl{};
      // The representation's own templates; empty: the period's.
      std::string initializationTemplate{};
      std::string mediaTemplate{};
    };

    // `count` segments of `duration` (template units), the first at `time`.
    struct TimelineRun {
      uint64_t time = 0;
      uint64_t duration = 0;
      uint64_t count = 0;
    };

    std::string id;
    int64_t startMs = 0;
    // Rounded to the nearest ms: pacing only. Times and counts use the
    // exact duration below.
    int64_t segmentDurationMs = 0;
    // The template's exact segment duration, in its timescale's units; 0
    // takes segmentDurationMs as exact.
    uint64_t segmentDuration = 0;
    uint64_t timescale = 0;
    // In ms (converted from the template's timescale by the translation).
    int64_t presentationTimeOffset = 0;
    uint32_t startNumber = 0;
    std::string initializationTemplate;
    std::string mediaTemplate;
    // The SegmentTimeline, in order; empty: every segment lasts the fixed
    // duration above. Past its last run, segments go on with the last
    // run's duration until a newer manifest says otherwise.
    std::vector<TimelineRun> timeline;
    // The presentation time offset in the template's units (timeline only).
    uint64_t presentationTime = 0;
    std::string eventSchemeIdUri;
    std::vector<Representation> representations;
  };

  using Periods = std::vector<PeriodInfo>;

  // The periods must not be empty and every segment duration must be above
  // 0: the translation refuses manifests that break either.
  LiveManifest(const URI& trackUri, std::unique_ptr<MpdAttributes> attributes,
               std::shared_ptr<const Periods> periods);
  ~LiveManifest() override;

  void setSource(const URI& manifestUri, int64_t expirationTimeMs, int64_t liveStartTimeMs);
  // The clock that tells whether the manifest's URL has expired: the
  // machine's unless set. It must outlive the manifest.
  void setClock(const Clock& clock) { mClock = &clock; }

  // The fragment that holds the time; a time on a boundary belongs to the
  // fragment that ends there, time 0 to the first.
  bool getFragmentAt(int64_t timeMs, int32_t qualityIndex, FragmentLocator& locator) const override;
  // A reference into the cache: copy it before the next call.
  FragmentLocator getFragment(int32_t fragmentIndex, int32_t qualityIndex) const override;
  // A fetcher of the same URL before the URL expires, otherwise one that
  // starts from the track URI again.
  std::shared_ptr<TrackManifestFetcher> createFetcher(const URI& uri, ManifestCallback onManifest,
                                                      FailureCallback onFailure) override;
  void updateFragmentTimes(const std::shared_ptr<Fragment>& fragment) override;
  std::vector<InitializationLocator> getInitializationLocators() const override;

  std::optional<int64_t> getAvailabilityStartTime() const {
    return mAttributes->availabilityStartTimeMs;
  }
  int64_t getSegmentDurationMs() const;
  int64_t getLiveStartTime() const { return mLiveStartTimeMs; }
  int64_t getExpirationTime() const { return mExpirationTimeMs; }
  const URI& getManifestUri() const { return mManifestUri; }
  // In ms, as a playback position.
  int64_t getPresentationTimeOffset() const;
  // The presentation delay setting, with the MPD's suggestion as default.
  int64_t getPresentationDelayMs() const;
  const URI& getTimeServerUri() const { return mAttributes->timeServerUri; }
  const std::vector<LiveTimeSource>& getTimeSources() const { return mAttributes->timeSources; }
  const Periods& getPeriods() const { return *mPeriods; }
  size_t getCachedLocatorCount() const { return mLocatorCache.size(); }

  // The time in ms at which `count` segments of the period end (with a
  // timeline: at which segment `count` starts), counted from its start;
  // exact to the ms (rounded down), however many segments.
  static int64_t segmentsDurationMs(const PeriodInfo& period, int64_t count);
  // How many whole segments of the period fit into `ms` (rounded down); with
  // a timeline, the position of the last segment that starts at or before it.
  static int64_t segmentsWithin(const PeriodInfo& period, int64_t ms);
  // The start of the segment at `position` of the period's timeline, in the
  // template's units.
  static __int128 timelineTime(const PeriodInfo& period, uint64_t position);

  // The last period whose start number is at most the number; the first when none is.
  const PeriodInfo& findPeriodForNumber(uint32_t fragmentNumber) const;
  // The last period whose start is at most the time; the first when none is.
  const PeriodInfo& findPeriodForTime(int64_t timeMs) const;

  // The template after the base URL with its identifiers filled; empty (with
  // an error line) when the template cannot be used, which the translation
  // refuses at once.
  std::string expandTemplate(const std::string& text, uint32_t fragmentNumber,
                             int32_t qualityIndex) const;

 private:
  const PeriodInfo::Representation* representationOf(const PeriodInfo& period,
                                                     int32_t qualityIndex) const;
  const std::string& mediaTemplateOf(const PeriodInfo& period, int32_t qualityIndex) const;
  const FragmentLocator& cachedLocator(int32_t key, const PeriodInfo& period,
                                       uint32_t fragmentNumber, int32_t qualityIndex) const;

  std::unique_ptr<MpdAttributes> mAttributes;
  std::shared_ptr<const Periods> mPeriods;
  mutable std::map<int32_t, FragmentLocator> mLocatorCache;
  int64_t mLiveStartTimeMs = 0;
  int64_t mExpirationTimeMs = 0;
  const Clock* mClock = &systemClock();
  URI mManifestUri;
};

}  // namespace plenkor
