/*
 * Checks how a live DASH manifest is parsed and how it then answers for fragments: their URLs,
 * times, numbers and count. Text helpers write MPDs, a parse helper collects what DASHParser hands
 * to its callbacks, and other tests skip the parser and build a LiveManifest from one period. Most
 * questions go through getFragment, by number and quality, or getFragmentAt, by time. Manifests
 * that cannot describe fragments must end in a parsing error and a log message naming the cause.
 * Further tests cover expiry on refresh, the delay setting, URL resolution, SegmentTimeline and
 * the choice of language.
 */
#include "formats/LiveManifest.h"

#include "config/Config.h"
#include "decode/Fragment.h"
#include "formats/DASHParser.h"
#include "formats/LiveManifestFetcher.h"
#include "support/LogCapture.h"
#include "support/ScopedSettings.h"
#include "support/TestClock.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {
namespace {

// Names the track that a manifest belongs to. The address a manifest was fetched from is passed
// separately, so this one never shows up in an expected fragment URL.
const char kLiveTrackUri[] = "liveurl://origin.test/live/stream.mpd";
// Absolute and ending in a slash: it is joined directly to what a template expands to.
const char kLiveBaseUrl[] = "https://origin.test/live/";

// A dynamic MPD: `periods` is the text of its Period elements; `extra` more
// MPD attributes.
std::string liveMpdText(const std::string& periods, const std::string& extra = "") {
  // The start time 00:16:40 after the epoch is 1000 s, which the tests expect back as 1000000 ms.
  // The extra attributes follow timeShiftBufferDepth without a separator, so they have to begin
  // with a space. Several tests search this text for an attribute or the BaseURL and replace it,
  // so a change in the wording here must be made there too.
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"dynamic\" "
         "availabilityStartTime=\"1970-01-01T00:16:40Z\" suggestedPresentationDelay=\"PT10S\" "
         "minimumUpdatePeriod=\"PT10S\" timeShiftBufferDepth=\"PT30S\"" +
         extra + ">\n  <BaseURL>" + kLiveBaseUrl + "</BaseURL>\n" + periods +
         "  <UTCTiming schemeIdUri=\"urn:mpeg:dash:utc:http-iso:2014\" "
         "value=\"https://origin.test/time\"/>\n"
         "</MPD>\n";
}

// One period with a template at adaptation-set level and the representations given.
std::string livePeriodText(
    const std::string& id, const std::string& start, const std::string& templateAttributes,
    const std::vector<std::pair<std::string, std::string>>& representations) {
  // The template is written as an empty element inside the adaptation set, so the representations
  // listed after it share it and differ by their id and bandwidth.
  std::string text =
      "  <Period id=\"" + id + "\" start=\"" + start +
      "\">\n"
      "    <AdaptationSet id=\"0\" contentType=\"audio\">\n"
      "      <InbandEventStream schemeIdUri=\"urn:plenkor:test:emsg\" value=\"1\"/>\n"
      "      <SegmentTemplate " +
      templateAttributes + "/>\n";
  for (const auto& [representationId, bandwidth] : representations) {
    text += "      <Representation id=\"" + representationId + "\" bandwidth=\"" + bandwidth +
            "\" codecs=\"mp4a.40.2\" audioSamplingRate=\"44100\"/>\n";
  }
  return text + "    </AdaptationSet>\n  </Period>\n";
}

// With a timescale of 1000 the duration is already in ms: segments of 2 s, numbered from 1.
const char kLiveTemplate[] =
    "timescale=\"1000\" duration=\"2000\" startNumber=\"1\" "
    "initialization=\"init-$RepresentationID$.m4s\" "
    "media=\"seg-$RepresentationID$-$Number$.m4s\"";

struct LiveParse {
  // Null when the parser reported an error, and also when it delivered a manifest of another type,
  // because the cast then gives null.
  std::shared_ptr<LiveManifest> manifest;
  Error error = Error(Error::kNoError);
};

LiveParse parseLiveText(const std::string& text, const URI& from = URI(), int64_t expiration = 0,
                        int64_t liveStart = 0) {
  // The callbacks write to this local by reference and it is returned right after the call, so the
  // helper relies on the parser calling back before it returns.
  LiveParse result;
  DASHParser::parseLiveManifest(
      text, from, expiration, liveStart, TrackURI(kLiveTrackUri),
      [&](std::shared_ptr<TrackManifest> manifest) {
        result.manifest = std::dynamic_pointer_cast<LiveManifest>(manifest);
      },
      [&](const Error& error) { result.error = error; });
  return result;
}

std::shared_ptr<LiveManifest> standardLiveManifest() {
  LiveParse parsed = parseLiveText(liveMpdText(
      livePeriodText("p0", "PT0S", kLiveTemplate, {{"a1", "64000"}, {"a2", "128000"}})));
  // An ASSERT cannot be used in a function that returns a value, so a failed parse still returns
  // null and a caller has to check before using the manifest.
  EXPECT_TRUE(parsed.manifest) << parsed.error;
  return parsed.manifest;
}

// A manifest made directly from one period.
std::shared_ptr<LiveManifest> livePeriodManifest(LiveManifest::PeriodInfo period,
                                                 const std::string& baseUrl,
                                                 int64_t durationMs = 0) {
  auto attributes = std::make_unique<LiveManifest::MpdAttributes>();
  attributes->baseUrl = baseUrl;
  // A duration of 0 stands for a stream without a known end; the count test below shows what the
  // manifest makes of it.
  attributes->mediaPresentationDurationMs = durationMs;
  auto periods = std::make_shared<LiveManifest::Periods>();
  periods->push_back(std::move(period));
  return std::make_shared<LiveManifest>(URI(kLiveTrackUri), std::move(attributes),
                                        std::move(periods));
}

LiveManifest::PeriodInfo liveTemplatePeriod(const std::string& media, int64_t segmentMs = 2000,
                                            uint32_t startNumber = 1) {
  LiveManifest::PeriodInfo period;
  period.id = "p0";
  period.segmentDurationMs = segmentMs;
  period.startNumber = startNumber;
  period.mediaTemplate = media;
  period.initializationTemplate = "init-$RepresentationID$.m4s";
  // Quality is an index into this list, so quality 2 is a3. Its bandwidth is the largest 32-bit
  // unsigned value, which a template prints as -1 because it is formatted as a signed number.
  period.representations = {{"a1", 64000}, {"a2", 128000}, {"a3", 4294967295u}};
  return period;
}

TEST(LiveManifestTest, TemplatesExpandIntoUrls) {
  struct Case {
    const char* name;
    const char* media;
    uint32_t number;
    int32_t quality;
    // Empty: the template cannot be used.
    const char* url;
  };
  // A width pads with zeros but never cuts: 12345 with %02d stays 12345. Two dollar signs give one
  // literal dollar. A width is accepted on the number and the bandwidth but not on the
  // representation id, and it has to be a zero, a width and a d. $Time$ is refused here because
  // these periods have no timeline.
  const Case cases[] = {
      {"representation and number", "seg-$RepresentationID$-$Number$.m4s", 42, 1,
       "live/seg-a2-42.m4s"},
      {"no identifier", "plain.m4s", 42, 1, "live/plain.m4s"},
      {"number of five digits", "chunk-stream0-$Number%05d$.m4s", 1, 0,
       "live/chunk-stream0-00001.m4s"},
      {"number longer than its width", "c-$Number%02d$.m4s", 12345, 0, "live/c-12345.m4s"},
      {"bandwidth of eight digits", "b$Bandwidth%08d$-$Number%03d$", 3, 0, "live/b00064000-003"},
      {"a dollar sign", "seg$$-$Number$.m4s", 7, 0, "live/seg$-7.m4s"},
      {"negative bandwidth", "b$Bandwidth$.m4s", 3, 2, "live/b-1.m4s"},
      {"bandwidth", "b$Bandwidth$-$Number$", 3, 0, "live/b64000-3"},
      {"odd delimiter", "seg-$Number$-$Rep.m4s", 42, 1, ""},
      {"time identifier", "seg-$Time$.m4s", 7, 0, ""},
      {"unknown identifier", "seg-$SubNumber$.m4s", 7, 0, ""},
      {"representation id with a width", "seg-$RepresentationID%05d$.m4s", 7, 0, ""},
      {"width without its zero", "seg-$Number%5d$.m4s", 7, 0, ""},
      {"format other than decimal", "seg-$Number%05x$.m4s", 7, 0, ""},
      {"width of nothing", "seg-$Number%0d$.m4s", 7, 0, ""},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    // Built without the parser, which would refuse the relative base and several of these
    // templates before they could be expanded.
    const auto manifest = livePeriodManifest(liveTemplatePeriod(each.media), "live/");
    LogCapture log;
    EXPECT_EQ(manifest->expandTemplate(each.media, each.number, each.quality), each.url);
    // An unusable template logs one message for one expansion. The count is taken before
    // getFragment is called, so that call's own messages do not enter it.
    EXPECT_EQ(log.containing("cannot be used").size(), std::string(each.url).empty() ? 1u : 0u);
    // The locator carries the text as a URI.
    EXPECT_EQ(manifest->getFragment(static_cast<int32_t>(each.number), each.quality).uri.toString(),
              URI(each.url).toString());
  }
}

// ffmpeg's DASH muxer numbers its segments with five digits by default.
TEST(LiveManifestTest, NumbersWithAWidthGiveEachFragmentItsOwnUrl) {
  LiveParse parsed = parseLiveText(
      liveMpdText(livePeriodText("p0", "PT0S",
                                 "timescale=\"1000\" duration=\"2000\" startNumber=\"1\" "
                                 "initialization=\"init-stream$RepresentationID$.m4s\" "
                                 "media=\"chunk-stream$RepresentationID$-$Number%05d$.m4s\"",
                                 {{"0", "64000"}})));
  ASSERT_TRUE(parsed.manifest) << parsed.error;
  // Without the padding being understood, the fragments would get no URL of their own; numbers 1
  // and 2 must give 00001 and 00002.
  EXPECT_EQ(parsed.manifest->getFragment(1, 0).uri.toString(),
            "https://origin.test/live/chunk-stream0-00001.m4s");
  EXPECT_EQ(parsed.manifest->getFragment(2, 0).uri.toString(),
            "https://origin.test/live/chunk-stream0-00002.m4s");
  const auto inits = parsed.manifest->getInitializationLocators();
  // There is one initialisation locator for each representation, with the representation's id
  // filled in and no segment number involved.
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0].locator.uri.toString(), "https://origin.test/live/init-stream0.m4s");
}

TEST(LiveManifestTest, TimesFindTheFragmentThatHoldsThem) {
  const auto manifest = livePeriodManifest(liveTemplatePeriod("s$Number$"), "");
  const struct {
    int64_t timeMs;
    uint32_t number;
  } cases[] = {{0, 1}, {1999, 1}, {2000, 1}, {2001, 2}, {50000, 25}};
  // A segment holds the times after its start up to and including its end, so 2000 still belongs
  // to number 1 and 2001 is the first of number 2. Time 0 has no segment before it and goes to the
  // first. For 50000, 25 segments of 2000 ms end exactly there, which gives 25.
  for (const auto& each : cases) {
    FragmentLocator locator;
    ASSERT_TRUE(manifest->getFragmentAt(each.timeMs, 0, locator));
    EXPECT_EQ(locator.index, each.number) << each.timeMs;
    EXPECT_EQ(locator.startTimeMs, (each.number - 1) * 2000);
    EXPECT_EQ(locator.endTimeMs, each.number * 2000);
    EXPECT_EQ(locator.uri.toString(), URI("s" + std::to_string(each.number)).toString());
  }
}

TEST(LiveManifestTest, CacheKeepsTheTwentyLatestLocators) {
  const auto manifest = livePeriodManifest(liveTemplatePeriod("s$Number$"), "");
  // One more fragment than the cache holds, so that number 1 is pushed out and 21 stays.
  for (int32_t number = 1; number <= 21; ++number) manifest->getFragment(number, 0);
  EXPECT_EQ(manifest->getCachedLocatorCount(), 20u);

  // Times recorded for a cached fragment stick; the evicted first one comes
  // back rebuilt from the template.
  auto loaded = Fragment::create(nullptr, 21, 0, 0, Error(Error::kNoError));
  manifest->updateFragmentTimes(loaded);
  // The template alone would give number 21 an end of 42000. The 0 from the loaded fragment shows
  // that the cached locator was changed and is handed out again.
  EXPECT_EQ(manifest->getFragment(21, 0).endTimeMs, 0);
  const FragmentLocator first = manifest->getFragment(1, 0);
  // Number 1 was rebuilt and put back in the cache, so another locator had to leave for the total
  // to stay at 20.
  EXPECT_EQ(first.endTimeMs, 2000);
  EXPECT_EQ(manifest->getCachedLocatorCount(), 20u);
  // Another quality and a long run of new numbers: the limit covers the whole cache and is not
  // kept for each quality apart.
  for (int32_t number = 1000; number < 3000; ++number) manifest->getFragment(number, 1);
  EXPECT_EQ(manifest->getCachedLocatorCount(), 20u);
}

TEST(LiveManifestTest, DurationDecidesTheFragmentCount) {
  // The count is an exclusive upper bound for fragment numbers, not the number of segments. 10000
  // ms in segments of 3000 makes 4 segments, the last one short; numbered from 0 they end at 3, so
  // the count is 4. With no duration, both the duration and the count become the largest 32-bit
  // signed value.
  const struct {
    int64_t durationMs;
    int64_t segmentMs;
    uint32_t startNumber;
    int64_t expectedDuration;
    int32_t expectedCount;
  } cases[] = {{0, 2000, 1, 2147483647, 2147483647},
               {10000, 3000, 0, 10000, 4},
               // Numbers 1 to 6: the count is the number after the last.
               {12000, 2000, 1, 12000, 7}};
  for (const auto& each : cases) {
    const auto manifest = livePeriodManifest(
        liveTemplatePeriod("s", each.segmentMs, each.startNumber), "", each.durationMs);
    EXPECT_EQ(manifest->getDurationMs(), each.expectedDuration);
    EXPECT_EQ(manifest->getFragmentCount(), each.expectedCount);
  }
}

TEST(LiveManifestTest, PresentationDelayComesFromTheSettingOrTheManifest) {
  const auto manifest = standardLiveManifest();
  ASSERT_TRUE(manifest);
  // The manifest's own value, from suggestedPresentationDelay="PT10S".
  EXPECT_EQ(manifest->getPresentationDelayMs(), 10000);
  test::ScopedSettings settings(
      "{\"zarnel\":{\"prebuffer\":{\"live\":{\"presentationDelayMS\":5000}}}}");
  // The same manifest object answers differently once the setting exists, so the setting is looked
  // up when asked and not fixed at parsing.
  EXPECT_EQ(manifest->getPresentationDelayMs(), 5000);
}

TEST(LiveManifestTest, RefreshFetchesTheSameUrlUntilItExpires) {
  test::TestClock clock;
  LiveParse parsed =
      parseLiveText(liveMpdText(livePeriodText("p0", "PT0S", kLiveTemplate, {{"a1", "64000"}})),
                    URI("https://cdn.test/live.mpd?token=1"), 5000, 1500000000000);
  ASSERT_TRUE(parsed.manifest);
  // The manifest compares its expiration with this clock, so the test can step to the exact
  // millisecond of the change.
  parsed.manifest->setClock(clock);
  const auto fetcherAt = [&](int64_t at) {
    clock.setWallMillis(at);
    return std::dynamic_pointer_cast<LiveManifestFetcher>(
        parsed.manifest->createFetcher(URI("livemcid://catalogue/42"), nullptr, nullptr));
  };
  const auto early = fetcherAt(4999);
  // The cast must succeed before the fetcher's getters can be used; a fetcher of another type
  // would give null here.
  ASSERT_TRUE(early);
  EXPECT_EQ(early->getManifestUri().toString(), "https://cdn.test/live.mpd?token=1");
  EXPECT_EQ(early->getLiveStartTimeMs(), 1500000000000);
  EXPECT_EQ(early->getExpirationTimeMs(), 5000);
  // The expiration moment itself already counts as expired. From then on the fetcher carries no
  // manifest URL, and the start and expiration that came with the old URL are reset to 0, so stale
  // values are not mixed with whatever a new lookup finds.
  for (int64_t at : {5000, 9000}) {
    const auto late = fetcherAt(at);
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->getManifestUri().isEmpty());
    EXPECT_EQ(late->getLiveStartTimeMs(), 0);
    EXPECT_EQ(late->getExpirationTimeMs(), 0);
  }
}

TEST(LiveManifestTest, TranslationKeepsEveryPeriodAndItsExactSegmentDuration) {
  const std::string periods =
      livePeriodText(
          "p0", "PT0S",
          "timescale=\"1000\" duration=\"4800\" startNumber=\"1\" presentationTimeOffset=\"3000\" "
          "initialization=\"i-$RepresentationID$.m4s\" media=\"s-$RepresentationID$-$Number$.m4s\"",
          {{"a1", "64000"}, {"a2", "128000"}}) +
      livePeriodText("p1", "PT60S",
                     "timescale=\"48000\" duration=\"240000\" startNumber=\"14\" "
                     "presentationTimeOffset=\"96000\" "
                     "initialization=\"j.m4s\" media=\"t-$RepresentationID$-$Number$.m4s\"",
                     {{"b1", "96000"}});
  // The expiration 7 and live start 9 are arbitrary small values that have to come back unchanged
  // from the getters below.
  LiveParse parsed = parseLiveText(liveMpdText(periods, " mediaPresentationDuration=\"PT2M\""),
                                   URI("https://cdn.test/live.mpd"), 7, 9);
  ASSERT_TRUE(parsed.manifest) << parsed.error;
  const LiveManifest& manifest = *parsed.manifest;
  ASSERT_EQ(manifest.getPeriods().size(), 2u);
  EXPECT_EQ(manifest.getPeriods()[0].id, "p0");
  EXPECT_EQ(manifest.getPeriods()[0].segmentDurationMs, 4800);
  EXPECT_EQ(manifest.getPeriods()[0].presentationTimeOffset, 3000);
  EXPECT_EQ(manifest.getPeriods()[0].eventSchemeIdUri, "urn:plenkor:test:emsg");
  EXPECT_EQ(manifest.getPeriods()[1].id, "p1");
  EXPECT_EQ(manifest.getPeriods()[1].startMs, 60000);
  // 240000 units at 48000 per second are 5 s. Treating the units as ms would give 240000.
  EXPECT_EQ(manifest.getPeriods()[1].segmentDurationMs, 5000);
  // Timescale units become ms.
  EXPECT_EQ(manifest.getPeriods()[1].presentationTimeOffset, 2000);
  // The manifest-wide offset and segment duration are those of the first period, not of the second
  // with its 2000 and 5000.
  EXPECT_EQ(manifest.getPresentationTimeOffset(), 3000);
  EXPECT_EQ(manifest.getSegmentDurationMs(), 4800);
  EXPECT_EQ(manifest.getAvailabilityStartTime(), std::optional<int64_t>(1000000));
  EXPECT_EQ(manifest.getTimeServerUri().toString(), "https://origin.test/time");
  EXPECT_EQ(manifest.getManifestUri().toString(), "https://cdn.test/live.mpd");
  EXPECT_EQ(manifest.getExpirationTime(), 7);
  EXPECT_EQ(manifest.getLiveStartTime(), 9);
  // 120 s of 4.8 s segments numbered from 1: the number after the last, 25.
  EXPECT_EQ(manifest.getFragmentCount(), 26);
  // The qualities are those of the first period; the 96000 of the second period is not added.
  EXPECT_EQ(manifest.getBandwidths(), (std::vector<uint32_t>{64000, 128000}));
  ASSERT_EQ(manifest.getVariants().size(), 2u);
  // The codec string mp4a.40.2 is translated into the engine's own name for it.
  EXPECT_EQ(manifest.getVariants()[1].codecs, "aac");

  const auto inits = manifest.getInitializationLocators();
  // The initialisation sections come from the first period's two representations; j.m4s of the
  // second period is not among them.
  ASSERT_EQ(inits.size(), 2u);
  EXPECT_EQ(inits[1].locator.uri.toString(), "https://origin.test/live/i-a2.m4s");
  EXPECT_EQ(inits[1].locator.representationIndex, 1);
  EXPECT_EQ(inits[1].bandwidth, 128000u);

  // The later period lists one representation: quality 1 names none there.
  LogCapture log;
  // The period is found by fragment number. The first period lasts 60 s and needs 13 segments of
  // 4.8 s, numbers 1 to 13, so 14 is the startNumber of the second period and uses its template.
  EXPECT_EQ(manifest.getFragment(14, 0).uri.toString(), "https://origin.test/live/t-b1-14.m4s");
  // Asking for a quality that the period lacks gives a locator with an empty URL and one message,
  // not a fragment of another quality.
  EXPECT_TRUE(manifest.getFragment(14, 1).uri.isEmpty());
  EXPECT_EQ(log.containing("beyond the representations").size(), 1u);
}

TEST(LiveManifestTest, ManifestsThatCannotDescribeFragmentsAreRefused) {
  const std::string representation = "<Representation id=\"a\" bandwidth=\"1\"/>";
  // The cases break the manifest at successive depths: no period, a period without a set, a set
  // without a template, a template without usable timing, and XML that is cut off. They share one
  // error code, so callers cannot tell them apart by it.
  const struct {
    const char* name;
    std::string periods;
  } cases[] = {
      {"no period", ""},
      {"no adaptation set", "<Period id=\"p\" start=\"PT0S\"></Period>\n"},
      {"no template",
       "<Period id=\"p\"><AdaptationSet>" + representation + "</AdaptationSet></Period>\n"},
      {"timescale 0",
       livePeriodText("p", "PT0S", "timescale=\"0\" duration=\"2000\" media=\"s\"", {{"a", "1"}})},
      {"duration 0",
       livePeriodText("p", "PT0S", "timescale=\"1000\" duration=\"0\" media=\"s\"", {{"a", "1"}})},
      {"not a manifest", "<Period"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    LiveParse parsed = parseLiveText(liveMpdText(each.periods));
    EXPECT_FALSE(parsed.manifest);
    EXPECT_EQ(parsed.error.getCode(), Error::kManifestParsingFailed);
  }
}

// Segments that are not whole seconds, or not whole ms: every fragment's
// times, the count and the fragment found at a time follow the template's
// exact duration, with no drift however far into the stream.
TEST(LiveManifestTest, SegmentTimesFollowTheExactDuration) {
  // The last case is 88064 samples at 44100 per second, 1996.916 ms. Rounded to 1997 ms, fragment
  // 1000 would start at 999 * 1997 = 1995003 instead of 1994919, a drift of 84 ms.
  const struct {
    const char* name;
    const char* attributes;
    int64_t exactNumerator;  // segment duration in ms = numerator / denominator
    int64_t exactDenominator;
  } cases[] = {
      {"1.92 s", "timescale=\"48000\" duration=\"92160\"", 1920, 1},
      {"1.28 s", "timescale=\"1000\" duration=\"1280\"", 1280, 1},
      {"86 AAC frames at 44.1 kHz", "timescale=\"44100\" duration=\"88064\"", 88064000, 44100},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string periods = livePeriodText("p", "PT0S",
                                               std::string(each.attributes) +
                                                   " startNumber=\"1\" initialization=\"i.m4s\" "
                                                   "media=\"s-$Number$.m4s\"",
                                               {{"a", "64000"}});
    LiveParse parsed = parseLiveText(liveMpdText(periods, " mediaPresentationDuration=\"PT1H\""));
    ASSERT_TRUE(parsed.manifest) << parsed.error;
    const LiveManifest& manifest = *parsed.manifest;
    // Multiplies before dividing, so the fraction is dropped once per position and not once per
    // segment. The first segment of the 44.1 kHz case ends at 1996 and the second at 3993, not
    // 3992.
    const auto exactStart = [&](int64_t position) {
      return position * each.exactNumerator / each.exactDenominator;
    };
    // The hour in ms divided by the segment duration, rounded up in whole numbers. For 1.28 s this
    // is 2812.5, so 2813 segments are needed.
    const int64_t segments =
        (3600000 * each.exactDenominator + each.exactNumerator - 1) / each.exactNumerator;
    // One is added because the numbers start at 1 and the count is the number after the last.
    EXPECT_EQ(manifest.getFragmentCount(), segments + 1);
    for (const int64_t number : std::vector<int64_t>{1, 2, 31, 1000, segments}) {
      const FragmentLocator locator = manifest.getFragment(static_cast<int32_t>(number), 0);
      EXPECT_EQ(locator.startTimeMs, exactStart(number - 1)) << number;
      // The last segment's end is not cut to the presentation's duration: 2813 segments of 1280 ms
      // end at 3600640, past the hour.
      EXPECT_EQ(locator.endTimeMs, exactStart(number)) << number;
      FragmentLocator found;
      // The start itself belongs to the segment before, so one ms is added to land inside this
      // one.
      ASSERT_TRUE(manifest.getFragmentAt(locator.startTimeMs + 1, 0, found));
      EXPECT_EQ(found.index, static_cast<uint32_t>(number));
      // A boundary belongs to the fragment that ends there.
      ASSERT_TRUE(manifest.getFragmentAt(locator.endTimeMs, 0, found));
      EXPECT_EQ(found.index, static_cast<uint32_t>(number));
    }
  }
}

TEST(LiveManifestTest, TemplatesThatCannotGiveUrlsAreRefused) {
  // There is no startNumber here, and what is written for the two templates is inserted as given,
  // so a case can hold broken identifiers.
  const auto withTemplates = [](const std::string& initialization, const std::string& media) {
    return liveMpdText(livePeriodText("p", "PT0S",
                                      "timescale=\"1000\" duration=\"2000\" initialization=\"" +
                                          initialization + "\" media=\"" + media + "\"",
                                      {{"a", "1"}}));
  };
  // The MPD's BaseURL replaced; an empty base drops it.
  const auto withBase = [&](const std::string& base, const std::string& initialization,
                            const std::string& media) {
    std::string text = withTemplates(initialization, media);
    // Has to match the element as liveMpdText writes it. If it were not found, replace would get
    // npos as its position and throw.
    const std::string written = std::string("<BaseURL>") + kLiveBaseUrl + "</BaseURL>";
    text.replace(text.find(written), written.size(),
                 base.empty() ? "" : "<BaseURL>" + base + "</BaseURL>");
    return text;
  };
  // logged is a part of the one message expected for the case; it names the template at fault, so
  // a case with one good and one bad template also shows which of them was refused.
  const struct {
    const char* name;
    std::string text;
    const char* logged;
  } cases[] = {
      {"time identifier", withTemplates("i.m4s", "s-$Time$.m4s"), "s-$Time$.m4s cannot be used"},
      {"unpaired delimiter in the initialization",
       withTemplates("i-$RepresentationID.m4s", "s-$Number$.m4s"),
       "i-$RepresentationID.m4s cannot be used"},
      {"width on the representation id", withTemplates("i-$RepresentationID%02d$.m4s", "s.m4s"),
       "cannot be used"},
      {"relative base URL", withBase("live/", "i.m4s", "s-$Number$.m4s"),
       "i.m4s gives a URL that is not absolute: live/i.m4s"},
      {"no base URL", withBase("", "https://cdn.test/i.m4s", "s-$Number$.m4s"),
       "s-$Number$.m4s gives a URL that is not absolute: s-$Number$.m4s"},
      {"no number in the media template", withTemplates("i.m4s", "s-$RepresentationID$.m4s"),
       "s-$RepresentationID$.m4s has no $Number$"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    LogCapture log;
    // parseLiveText passes neither a fetched address nor a locator URL here, so a relative result
    // has nothing to be resolved against and is refused.
    LiveParse parsed = parseLiveText(each.text);
    EXPECT_FALSE(parsed.manifest);
    EXPECT_EQ(parsed.error.getCode(), Error::kManifestParsingFailed);
    EXPECT_EQ(
        log.containing(std::string("Failed to parse Live manifest. The segment template ")).size(),
        1u);
    EXPECT_EQ(log.containing(each.logged).size(), 1u);
  }

  // Absolute templates need no base URL.
  const LiveParse parsed =
      parseLiveText(withBase("", "https://cdn.test/i.m4s", "https://cdn.test/s-$Number$.m4s"));
  ASSERT_TRUE(parsed.manifest) << parsed.error;
  EXPECT_EQ(parsed.manifest->getFragment(3, 0).uri.toString(), "https://cdn.test/s-3.m4s");
}

TEST(LiveManifestTest, TimeServerUrlIsUnescapedLikeEveryOtherUrl) {
  std::string text = liveMpdText(livePeriodText("p0", "PT0S", kLiveTemplate, {{"a1", "64000"}}));
  // Has to be the UTCTiming value exactly as liveMpdText writes it, or the replacement below
  // throws.
  const std::string written = "value=\"https://origin.test/time\"";
  text.replace(text.find(written), written.size(),
               "value=\"https://origin.test/time?fmt=iso&amp;sig=a1&amp;x=&lt;\"");
  LiveParse parsed = parseLiveText(text);
  ASSERT_TRUE(parsed.manifest) << parsed.error;
  // The XML entities are decoded, so the query separators are plain ampersands and the last value
  // is a plain less-than sign.
  EXPECT_EQ(parsed.manifest->getTimeServerUri().toString(),
            "https://origin.test/time?fmt=iso&sig=a1&x=<");
}

TEST(LiveManifestTest, AvailabilityStartTimeIsKeptAsItReads) {
  const std::string period = livePeriodText("p0", "PT0S", kLiveTemplate, {{"a1", "64000"}});
  std::string text = liveMpdText(period);
  const std::string written = "availabilityStartTime=\"1970-01-01T00:16:40Z\"";
  // Found once and reused on three copies of the text, each changed on its own from the unchanged
  // original.
  const size_t at = text.find(written);
  ASSERT_NE(at, std::string::npos);

  // The same moment written in another zone.
  std::string zoned = text;
  // 01:46:40.250 in a zone 1 h 30 min ahead is 00:16:40.250 UTC, so 1000250 ms: the offset is
  // subtracted and the fraction kept.
  zoned.replace(at, written.size(), "availabilityStartTime=\"1970-01-01T01:46:40.250+01:30\"");
  LiveParse parsed = parseLiveText(zoned);
  ASSERT_TRUE(parsed.manifest);
  EXPECT_EQ(parsed.manifest->getAvailabilityStartTime(), std::optional<int64_t>(1000250));

  LogCapture log;
  std::string unreadable = text;
  unreadable.replace(at, written.size(), "availabilityStartTime=\"yesterday\"");
  parsed = parseLiveText(unreadable);
  ASSERT_TRUE(parsed.manifest);
  // An unreadable time does not fail the parse. It gives -1, which callers can tell from the empty
  // optional of an absent attribute checked below.
  EXPECT_EQ(parsed.manifest->getAvailabilityStartTime(), std::optional<int64_t>(-1));
  EXPECT_EQ(log.containing("Parse availability start time failed. Time string: yesterday").size(),
            1u);

  std::string absent = text;
  absent.erase(at, written.size());
  parsed = parseLiveText(absent);
  ASSERT_TRUE(parsed.manifest);
  EXPECT_FALSE(parsed.manifest->getAvailabilityStartTime());
}

// A parse as the live fetcher makes it: the text, where the fetch ended
// after redirects, and the locator's URL.
LiveParse parseFetchedLive(const std::string& text, const std::string& fetchedUrl,
                           const URI& from = URI()) {
  // Unlike parseLiveText, this passes the fetched address as the last argument, with from as the
  // second possible source of a base. Expiration and live start are left at 0.
  LiveParse result;
  DASHParser::parseLiveManifest(
      text, from, 0, 0, TrackURI(kLiveTrackUri),
      [&](std::shared_ptr<TrackManifest> manifest) {
        result.manifest = std::dynamic_pointer_cast<LiveManifest>(manifest);
      },
      [&](const Error& error) { result.error = error; }, fetchedUrl);
  return result;
}

// A dynamic MPD with a BaseURL (none when empty) at each level and the
// representations' own elements (a SegmentTemplate, say) inside them.
struct LiveLevels {
  std::string mpdBase;
  std::string periodBase;
  std::string setBase;
  std::string representationBase;
  std::string setTemplate;  // attributes; none when empty
  // Its length sets how many representations are written, up to two; an empty string still makes a
  // representation, one without elements of its own.
  std::vector<std::string> representationInner = {"", ""};
};

std::string layeredLiveMpd(const LiveLevels& levels) {
  // An empty URL writes no element at all, which is different from an empty BaseURL element.
  const auto base = [](const std::string& url, const char* indent) {
    return url.empty() ? std::string() : indent + std::string("<BaseURL>") + url + "</BaseURL>\n";
  };
  std::string text =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"dynamic\" "
      "availabilityStartTime=\"1970-01-01T00:16:40Z\" suggestedPresentationDelay=\"PT10S\" "
      "mediaPresentationDuration=\"PT12S\">\n" +
      base(levels.mpdBase, "  ") + "  <Period id=\"p0\" start=\"PT0S\">\n" +
      base(levels.periodBase, "    ") + "    <AdaptationSet id=\"0\" contentType=\"audio\">\n" +
      base(levels.setBase, "      ");
  if (!levels.setTemplate.empty()) text += "      <SegmentTemplate " + levels.setTemplate + "/>\n";
  const char* const ids[] = {"a1", "a2"};
  // The limit of 2 matches the two ids above. Both representations get the same BaseURL, and their
  // bandwidths are 64000 and 128000.
  for (size_t i = 0; i < levels.representationInner.size() && i < 2; ++i) {
    text += std::string("      <Representation id=\"") + ids[i] + "\" bandwidth=\"" +
            std::to_string(64000 * (i + 1)) +
            "\" codecs=\"mp4a.40.2\" audioSamplingRate=\"48000\">\n" +
            base(levels.representationBase, "        ") + levels.representationInner[i] +
            "      </Representation>\n";
  }
  return text + "    </AdaptationSet>\n  </Period>\n</MPD>\n";
}

std::string liveSetTemplate(const std::string& media) {
  // Always has a duration, so a template made here is timed by it and gives $Time$ no timeline to
  // take its value from.
  return "timescale=\"1000\" duration=\"2000\" startNumber=\"1\" "
         "initialization=\"i-$RepresentationID$.m4s\" "
         "media=\"" +
         media + "\"";
}

// The service's manifests (an absolute MPD BaseURL, nothing inside it) keep
// the template joined to that BaseURL; every other form resolves the
// BaseURLs of each level and then the template's result against the address
// the manifest was fetched from, after redirects.
TEST(LiveManifestTest, RelativeUrlsResolveAgainstWhereTheManifestWasFound) {
  const std::string fetched = "https://cdn.test/a/b/live.mpd?token=1";
  // In the prefix case plain joining gives s-seg-3.m4s, whereas resolving would have dropped the
  // s- after the last slash. In the case with a BaseURL at each level, root/ and p/ give root/p/,
  // then ../as/ gives root/as/ and r1/ gives root/as/r1/. The initialisation template stays
  // relative throughout, so where the media template is absolute or starts at the root, the two
  // results part ways.
  const struct {
    const char* name;
    LiveLevels levels;
    std::string fetchedUrl;
    // Used as the base when fetchedUrl is empty; otherwise the address after redirects wins.
    URI locatorUrl;
    const char* fragment;  // number 3 of the first representation
    const char* initialization;
  } cases[] = {
      {"the service's form",
       {"https://origin.test/live/", "", "", "", liveSetTemplate("seg-$Number$.m4s")},
       fetched,
       URI(),
       "https://origin.test/live/seg-3.m4s",
       "https://origin.test/live/i-a1.m4s"},
      {"the service's form with a BaseURL that is a prefix",
       {"https://origin.test/live/s-", "", "", "", liveSetTemplate("seg-$Number$.m4s")},
       fetched,
       URI(),
       "https://origin.test/live/s-seg-3.m4s",
       "https://origin.test/live/s-i-a1.m4s"},
      {"no BaseURL",
       {"", "", "", "", liveSetTemplate("seg-$Number$.m4s")},
       fetched,
       URI(),
       "https://cdn.test/a/b/seg-3.m4s",
       "https://cdn.test/a/b/i-a1.m4s"},
      {"a relative MPD BaseURL",
       {"media/", "", "", "", liveSetTemplate("seg-$Number$.m4s")},
       fetched,
       URI(),
       "https://cdn.test/a/b/media/seg-3.m4s",
       "https://cdn.test/a/b/media/i-a1.m4s"},
      {"every level",
       {"https://cdn2.test/root/", "p/", "../as/", "r1/", liveSetTemplate("seg-$Number$.m4s")},
       fetched,
       URI(),
       "https://cdn2.test/root/as/r1/seg-3.m4s",
       "https://cdn2.test/root/as/r1/i-a1.m4s"},
      {"an absolute representation BaseURL",
       {"https://cdn2.test/root/", "", "", "https://rep.test/r/",
        liveSetTemplate("seg-$Number$.m4s")},
       fetched,
       URI(),
       "https://rep.test/r/seg-3.m4s",
       "https://rep.test/r/i-a1.m4s"},
      {"dot segments in the template",
       {"", "", "", "", liveSetTemplate("../up/seg-$Number$.m4s")},
       fetched,
       URI(),
       "https://cdn.test/a/up/seg-3.m4s",
       "https://cdn.test/a/b/i-a1.m4s"},
      {"a template from the host's root",
       {"", "", "", "", liveSetTemplate("/root/seg-$Number$.m4s")},
       fetched,
       URI(),
       "https://cdn.test/root/seg-3.m4s",
       "https://cdn.test/a/b/i-a1.m4s"},
      {"an absolute template under a relative base",
       {"media/", "", "", "", liveSetTemplate("https://other.test/x/seg-$Number$.m4s")},
       fetched,
       URI(),
       "https://other.test/x/seg-3.m4s",
       "https://cdn.test/a/b/media/i-a1.m4s"},
      {"the locator's URL when the fetch names none",
       {"", "", "", "", liveSetTemplate("seg-$Number$.m4s")},
       "",
       URI("https://locator.test/l/live.mpd"),
       "https://locator.test/l/seg-3.m4s",
       "https://locator.test/l/i-a1.m4s"},
      {"redirected away from the locator's URL",
       {"", "", "", "", liveSetTemplate("seg-$Number$.m4s")},
       "https://moved.test/new/live.mpd",
       URI("https://locator.test/l/live.mpd"),
       "https://moved.test/new/seg-3.m4s",
       "https://moved.test/new/i-a1.m4s"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    // The source addresses are passed in the order of their priority, first the fetched one and
    // then the locator's.
    const LiveParse parsed =
        parseFetchedLive(layeredLiveMpd(each.levels), each.fetchedUrl, each.locatorUrl);
    ASSERT_TRUE(parsed.manifest) << parsed.error;
    EXPECT_EQ(parsed.manifest->getFragment(3, 0).uri.toString(), each.fragment);
    const auto inits = parsed.manifest->getInitializationLocators();
    ASSERT_EQ(inits.size(), 2u);
    // The first locator belongs to a1, the same representation as the fragment checked above.
    EXPECT_EQ(inits[0].locator.uri.toString(), each.initialization);
  }
}

// A template inside a representation wins over the adaptation set's, which
// wins over the period's; attributes a level leaves out come from outside.
TEST(LiveManifestTest, TemplatesOfTheInnerLevelWin) {
  // Leaves out the timescale, duration and start number, so these have to come from the adaptation
  // set.
  const std::string own =
      "        <SegmentTemplate initialization=\"own-init.m4s\" media=\"own-$Number%03d$.m4s\"/>\n";
  LiveLevels inSet{"",       "", "", "", liveSetTemplate("set-$RepresentationID$-$Number$.m4s"),
                   {"", own}};
  LiveParse parsed = parseFetchedLive(layeredLiveMpd(inSet), "https://cdn.test/live/s.mpd");
  ASSERT_TRUE(parsed.manifest) << parsed.error;
  EXPECT_EQ(parsed.manifest->getFragment(3, 0).uri.toString(),
            "https://cdn.test/live/set-a1-3.m4s");
  EXPECT_EQ(parsed.manifest->getFragment(3, 1).uri.toString(), "https://cdn.test/live/own-003.m4s");
  // The duration the representation leaves out is the adaptation set's.
  EXPECT_EQ(parsed.manifest->getFragment(3, 1).startTimeMs, 4000);
  // 12 s in segments of 2 s are numbers 1 to 6, and the count is one more.
  EXPECT_EQ(parsed.manifest->getFragmentCount(), 7);
  auto inits = parsed.manifest->getInitializationLocators();
  ASSERT_EQ(inits.size(), 2u);
  EXPECT_EQ(inits[0].locator.uri.toString(), "https://cdn.test/live/i-a1.m4s");
  // The representation's own initialisation replaces the set's for a2 while a1 keeps the set's, so
  // inheritance is decided for each representation.
  EXPECT_EQ(inits[1].locator.uri.toString(), "https://cdn.test/live/own-init.m4s");

  // Templates in the representations only, as ffmpeg writes them.
  const std::string inRepresentation =
      "        <SegmentTemplate " + liveSetTemplate("r-$RepresentationID$-$Number$.m4s") + "/>\n";
  parsed =
      parseFetchedLive(layeredLiveMpd({"", "", "", "", "", {inRepresentation, inRepresentation}}),
                       "https://cdn.test/live/s.mpd");
  ASSERT_TRUE(parsed.manifest) << parsed.error;
  EXPECT_EQ(parsed.manifest->getFragment(2, 1).uri.toString(), "https://cdn.test/live/r-a2-2.m4s");
  // The timing is found even though no template stands outside the representations.
  EXPECT_EQ(parsed.manifest->getSegmentDurationMs(), 2000);

  // A template at Period level only, with the duration a representation's own overrides.
  std::string inPeriod = layeredLiveMpd(
      {"",
       "",
       "",
       "",
       "",
       {"", "        <SegmentTemplate duration=\"2000\" media=\"a2-$Number$.m4s\"/>\n"}});
  const std::string period = "<Period id=\"p0\" start=\"PT0S\">\n";
  // Inserted right behind the Period's opening tag, which has to be written exactly as in
  // layeredLiveMpd for the search to find it.
  inPeriod.insert(inPeriod.find(period) + period.size(),
                  "    <SegmentTemplate timescale=\"1000\" duration=\"4000\" startNumber=\"5\" "
                  "initialization=\"p-init.m4s\" media=\"p-$Number$.m4s\"/>\n");
  parsed = parseFetchedLive(inPeriod, "https://cdn.test/live/s.mpd");
  // The first representation inherits 4000 ms and the second sets 2000. One fragment number would
  // then mean different times in the two, and switching quality would jump, so the manifest is
  // refused.
  EXPECT_FALSE(parsed.manifest) << "the two representations are timed differently";
  // 15 is the length of duration="2000". The Period's own duration already reads 4000, so the
  // first match is the representation's.
  inPeriod.replace(inPeriod.find("duration=\"2000\""), 15, "duration=\"4000\"");
  parsed = parseFetchedLive(inPeriod, "https://cdn.test/live/s.mpd");
  ASSERT_TRUE(parsed.manifest) << parsed.error;
  EXPECT_EQ(parsed.manifest->getFragment(6, 0).uri.toString(), "https://cdn.test/live/p-6.m4s");
  // Numbering starts at 5, inherited from the period, so number 6 is the second segment and starts
  // after one duration of 4000 ms.
  EXPECT_EQ(parsed.manifest->getFragment(6, 0).startTimeMs, 4000);
  EXPECT_EQ(parsed.manifest->getFragment(6, 1).uri.toString(), "https://cdn.test/live/a2-6.m4s");
  inits = parsed.manifest->getInitializationLocators();
  ASSERT_EQ(inits.size(), 2u);
  // a2 sets only its duration and media, so its initialisation section is the period's.
  EXPECT_EQ(inits[1].locator.uri.toString(), "https://cdn.test/live/p-init.m4s");
}

// Positions on a SegmentTimeline: each segment's times come from the
// timeline's own clock, $Time$ is its start, a boundary belongs to the
// segment that ends there, and past the last entry segments go on with the
// last duration.
TEST(LiveManifestTest, TimelineSegmentsHaveTheirOwnTimesAndUrls) {
  // ffmpeg's timeline for 12 s of AAC at 48 kHz in 2 s segments.
  LiveManifest::PeriodInfo period = liveTemplatePeriod("s-$Time$-$Number$.m4s", 2000);
  period.timescale = 48000;
  // Each entry holds a start, a duration and a number of segments, in units of 1/48000 s. The
  // entries join without gaps: 95232 + 4 * 96256 = 480256, and 480256 + 95744 = 576000, which is
  // 12 s.
  period.timeline = {{0, 95232, 1}, {95232, 96256, 4}, {480256, 95744, 1}};
  const auto manifest = livePeriodManifest(period, "https://cdn.test/", 12000);
  // Numbers 1 to 6: the count is the number after the last.
  EXPECT_EQ(manifest->getFragmentCount(), 7);
  // Times are converted from units and cut to whole ms: number 2 ends at 191488 / 48 = 3989.33, so
  // 3989. Number 7 lies past the last entry and repeats its 95744 units, from 576000 to 671744,
  // which is 13994 ms.
  const struct {
    int32_t number;
    int64_t startMs;
    int64_t endMs;
    const char* url;
  } fragments[] = {
      {1, 0, 1984, "https://cdn.test/s-0-1.m4s"},
      {2, 1984, 3989, "https://cdn.test/s-95232-2.m4s"},
      {5, 8000, 10005, "https://cdn.test/s-384000-5.m4s"},
      {6, 10005, 12000, "https://cdn.test/s-480256-6.m4s"},
      {7, 12000, 13994, "https://cdn.test/s-576000-7.m4s"},
  };
  for (const auto& each : fragments) {
    SCOPED_TRACE(each.number);
    const FragmentLocator locator = manifest->getFragment(each.number, 0);
    EXPECT_EQ(locator.startTimeMs, each.startMs);
    EXPECT_EQ(locator.endTimeMs, each.endMs);
    EXPECT_EQ(locator.uri.toString(), each.url);
  }
  // At 100000 ms, 88000 ms have passed since the timeline's end. That is 4224000 units or 44.1
  // segments of 95744, so the time falls into the 45th further segment, number 6 + 45 = 51.
  const struct {
    int64_t timeMs;
    uint32_t number;
  } times[] = {{0, 1},    {1983, 1},  {1984, 1},  {1985, 2},  {3989, 2},
               {3990, 3}, {11999, 6}, {12000, 6}, {12001, 7}, {100000, 51}};
  for (const auto& each : times) {
    FragmentLocator locator;
    ASSERT_TRUE(manifest->getFragmentAt(each.timeMs, 0, locator));
    EXPECT_EQ(locator.index, each.number) << each.timeMs;
  }
}

// The timeline as written (inside the representation, as ffmpeg writes it):
// t where it jumps, r repeats, r = -1 up to the next entry's t or, last, on
// with the segments to come; times from the presentation time offset.
TEST(LiveManifestTest, TimelinesAreReadWithTheirRepeatsAndOffset) {
  // Expands to starts 1000 and 1010, then every 20 units from 1020 up to the jump at 1100, which
  // makes four segments, then one of 30, then segments of 40 from 1130 onwards.
  const std::string timeline =
      "<SegmentTimeline><S t=\"1000\" d=\"10\" r=\"1\"/><S d=\"20\" r=\"-1\"/><S t=\"1100\" "
      "d=\"30\"/>"
      "<S d=\"40\" r=\"-1\"/></SegmentTimeline>";
  const std::string text = liveMpdText(
      "  <Period id=\"p0\" start=\"PT0S\"><AdaptationSet id=\"0\"><Representation id=\"a\" "
      "bandwidth=\"1\">"
      "<SegmentTemplate timescale=\"100\" presentationTimeOffset=\"1000\" startNumber=\"1\" "
      "initialization=\"i.m4s\" media=\"s-$Time%06d$-$Number$.m4s\">" +
      timeline + "</SegmentTemplate></Representation></AdaptationSet></Period>\n");
  const LiveParse parsed = parseFetchedLive(text, "https://ignored.test/x.mpd");
  ASSERT_TRUE(parsed.manifest) << parsed.error;
  const LiveManifest& manifest = *parsed.manifest;
  // These are the units below less the offset of 1000, times 10 because the timescale is 100.
  // There is one start more than fragments checked, since the end of number 10 is the start of
  // number 11.
  const int64_t starts[] = {0, 100, 200, 400, 600, 800, 1000, 1300, 1700, 2100, 2500};
  // $Time$ carries the timeline's own value with the offset still in it, so the first URL says
  // 1000 although that fragment starts at 0 ms.
  const int64_t units[] = {1000, 1010, 1020, 1040, 1060, 1080, 1100, 1130, 1170, 1210, 1250};
  for (int32_t number = 1; number <= 10; ++number) {
    SCOPED_TRACE(number);
    const FragmentLocator locator = manifest.getFragment(number, 0);
    EXPECT_EQ(locator.startTimeMs, starts[number - 1]);
    EXPECT_EQ(locator.endTimeMs, starts[number]);
    std::string time = std::to_string(units[number - 1]);
    // Pads with zeros as %06d does. The units used have four digits, so the count of zeros cannot
    // go below zero.
    time.insert(0, 6 - time.size(), '0');
    // The service's form: the MPD's absolute BaseURL, joined.
    EXPECT_EQ(locator.uri.toString(),
              std::string(kLiveBaseUrl) + "s-" + time + "-" + std::to_string(number) + ".m4s");
    FragmentLocator found;
    ASSERT_TRUE(manifest.getFragmentAt(starts[number - 1] + 1, 0, found));
    EXPECT_EQ(found.index, static_cast<uint32_t>(number));
  }
  // The offset of 1000 units at 100 per second is 10 s.
  EXPECT_EQ(manifest.getPresentationTimeOffset(), 10000);
  // Paced by the longest segment.
  EXPECT_EQ(manifest.getSegmentDurationMs(), 400);

  // A template with a duration keeps to it, timeline or not, as the
  // service's templates always have.
  const std::string attributes =
      "timescale=\"1000\" duration=\"2000\" startNumber=\"1\" initialization=\"i.m4s\" "
      "media=\"s-$Number$.m4s\"";
  std::string both = liveMpdText(livePeriodText("p0", "PT0S", attributes, {{"a", "1"}}));
  const std::string closed = attributes + "/>";
  // Opens up the empty template element to put a timeline of ten 500 ms segments inside it.
  both.replace(
      both.find(closed), closed.size(),
      attributes +
          "><SegmentTimeline><S t=\"0\" d=\"500\" r=\"9\"/></SegmentTimeline></SegmentTemplate>");
  const LiveParse withDuration = parseFetchedLive(both, "https://ignored.test/x.mpd");
  ASSERT_TRUE(withDuration.manifest) << withDuration.error;
  // Number 3 starts after two durations of 2000 ms; by the timeline it would start at 1000.
  EXPECT_EQ(withDuration.manifest->getFragment(3, 0).startTimeMs, 4000);
  // The timeline is not kept in the period at all, so nothing later can time fragments by it.
  EXPECT_TRUE(withDuration.manifest->getPeriods().front().timeline.empty());
}

TEST(LiveManifestTest, TimelinesAndTemplatesThatCannotDescribeFragmentsAreRefused) {
  // The template has no duration, so the entries given are what the segments have to be timed by.
  const auto withTimeline = [](const std::string& entries, const std::string& media) {
    return liveMpdText(
        "  <Period id=\"p0\" start=\"PT0S\"><AdaptationSet id=\"0\">"
        "<SegmentTemplate timescale=\"1000\" initialization=\"i.m4s\" media=\"" +
        media + "\"><SegmentTimeline>" + entries +
        "</SegmentTimeline></SegmentTemplate><Representation id=\"a\" bandwidth=\"1\"/>"
        "</AdaptationSet></Period>\n");
  };
  // Conflicts with the 2000 ms of the set's template, which the other representation in that case
  // inherits.
  const std::string ownDuration = "        <SegmentTemplate duration=\"4000\"/>\n";
  // Has a duration but no timeline, so there is no segment start in units to put in place of
  // $Time$.
  const std::string ownTime =
      "        <SegmentTemplate " + liveSetTemplate("t-$Time$.m4s") + "/>\n";
  const std::string ownRelative =
      "        <SegmentTemplate " + liveSetTemplate("r-$Number$.m4s") + "/>\n";
  // The first three cases have faults in the timeline's entries, the next two in what the template
  // asks for, and the rest in how representations, timing and base URLs fit together.
  const struct {
    const char* name;
    std::string text;
    const char* logged;
  } cases[] = {
      {"a duration of 0", withTimeline("<S t=\"0\" d=\"0\"/>", "s-$Time$.m4s"),
       "A SegmentTimeline entry has no duration"},
      {"a segment that starts before the last ends",
       withTimeline("<S t=\"100\" d=\"10\"/><S t=\"105\" d=\"10\"/>", "s-$Time$.m4s"),
       "A SegmentTimeline entry starts before the one before it ends"},
      {"no segment", withTimeline("", "s-$Time$.m4s"), "A SegmentTimeline has no segment"},
      {"neither number nor time", withTimeline("<S t=\"0\" d=\"10\"/>", "s.m4s"),
       "The segment template s.m4s has neither $Number$ nor $Time$"},
      {"a time of another format", withTimeline("<S t=\"0\" d=\"10\"/>", "s-$Time%05x$.m4s"),
       "The segment template s-$Time%05x$.m4s cannot be used"},
      {"representations timed differently",
       layeredLiveMpd(
           {kLiveBaseUrl, "", "", "", liveSetTemplate("s-$Number$.m4s"), {"", ownDuration}}),
       "The representations of a period have different segment timings"},
      {"a time without a timeline",
       layeredLiveMpd({kLiveBaseUrl, "", "", "", "", {ownTime, ownTime}}),
       "$Time$ is not supported"},
      {"relative with nowhere to resolve from",
       layeredLiveMpd({"live/", "", "", "", "", {ownRelative, ownRelative}}),
       "gives a URL that is not absolute: live/i-$RepresentationID$.m4s"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    LogCapture log;
    const LiveParse parsed = parseLiveText(each.text);
    EXPECT_FALSE(parsed.manifest);
    EXPECT_EQ(parsed.error.getCode(), Error::kManifestParsingFailed);
    // The common prefix must appear once, so a refused manifest reports one cause and does not go
    // on to list others.
    EXPECT_EQ(log.containing(std::string("Failed to parse Live manifest. ")).size(), 1u);
    EXPECT_EQ(log.containing(each.logged).size(), 1u);
  }
}

// A live stream in two languages keeps one: the first listed, or the one
// the setting asks for, among the sets the engine can play; its qualities
// are that set's representations.
TEST(LiveManifestTest, OneLanguageOfAPeriodMakesTheStream) {
  // The sets share a template, so the representation ids, made from the prefix and 1 or 2, are
  // what shows in a URL which set was chosen.
  const auto languageSet = [](const char* lang, const char* prefix,
                              const char* mimeType = "audio/mp4") {
    return std::string("    <AdaptationSet contentType=\"audio\" mimeType=\"") + mimeType +
           "\" lang=\"" + lang + "\">\n      <SegmentTemplate " + kLiveTemplate +
           "/>\n      <Representation id=\"" + prefix + "1\" bandwidth=\"64000\"/>\n" +
           "      <Representation id=\"" + prefix +
           "2\" bandwidth=\"128000\"/>\n    </AdaptationSet>\n";
  };
  const std::string text =
      liveMpdText("  <Period id=\"p0\" start=\"PT0S\">\n" + languageSet("eng", "e") +
                  languageSet("fre", "f") + "  </Period>\n");
  // The first French set is WebM and the second is MP4. A choice by language alone would take the
  // w set, and a choice of the first playable set would take English.
  const std::string webmFirst =
      liveMpdText("  <Period id=\"p0\" start=\"PT0S\">\n" + languageSet("fr", "w", "audio/webm") +
                  languageSet("en", "e") + languageSet("fr", "f") + "  </Period>\n");
  // The setting fr-CA picks a set marked fr, so the region does not have to match.
  const struct {
    const char* name;
    const std::string& text;
    const char* settings;  // empty: no settings store
    const char* prefix;
  } cases[] = {
      {"first listed", text, "", "e"},
      {"setting", text, R"({"zarnel": {"device": {"audioLanguage": "fre"}}})", "f"},
      {"a set the engine cannot play passed over", webmFirst,
       R"({"zarnel": {"device": {"audioLanguage": "fr-CA"}}})", "f"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    // Created inside the loop and filled only for cases with settings, so one case's language does
    // not carry over to the next.
    std::optional<test::ScopedSettings> settings;
    if (*each.settings != '\0') settings.emplace(each.settings);
    const LiveParse parsed = parseLiveText(each.text);
    ASSERT_TRUE(parsed.manifest) << parsed.error;
    // Both qualities have to come from the chosen set; mixing the sets would show as a different
    // prefix at one of the indexes.
    for (int32_t quality = 0; quality < 2; ++quality) {
      EXPECT_EQ(parsed.manifest->getFragment(3, quality).uri.toString(),
                std::string(kLiveBaseUrl) + "seg-" + each.prefix + std::to_string(quality + 1) +
                    "-3.m4s");
    }
  }
}

}  // namespace
}  // namespace plenkor
