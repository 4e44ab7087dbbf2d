#include "formats/LiveManifest.h"

#include "config/Config.h"
#include "decode/Fragment.h"
#include "formats/DASHParser.h"
#include "formats/LiveManifestFetcher.h"
#include "network/TimeFunctions.h"
#include "support/LogCapture.h"
#include "support/ScopedSettings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace {

const char kLiveTrackUri[] = "liveurl://origin.test/live/stream.mpd";
const char kLiveBaseUrl[] = "https://origin.test/live/";

// A dynamic MPD: `periods` is the text of its Period elements; `extra` more
// MPD attributes.
std::string liveMpdText(const std::string& periods, const std::string& extra = "") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"dynamic\" "
         "availabilityStartTime=\"1970-01-01T00:16:40Z\" suggestedPresentationDelay=\"PT10S\" "
         "minimumUpdatePeriod=\"PT10S\" timeShiftBufferDepth=\"PT30S\"" +
         extra + ">\n  <BaseURL>" + kLiveBaseUrl + "</BaseURL>\n" + periods +
         "  <UTCTiming schemeIdUri=\"urn:mpeg:dash:utc:http-iso:2014\" value=\"https://origin.test/time\"/>\n"
         "</MPD>\n";
}

// One period with a template at adaptation-set level and the representations given.
std::string livePeriodText(const std::string& id, const std::string& start, const std::string& templateAttributes,
                           const std::vector<std::pair<std::string, std::string>>& representations) {
  std::string text = "  <Period id=\"" + id + "\" start=\"" + start + "\">\n"
                     "    <AdaptationSet id=\"0\" contentType=\"audio\">\n"
                     "      <InbandEventStream schemeIdUri=\"urn:plenkor:test:emsg\" value=\"1\"/>\n"
                     "      <SegmentTemplate " + templateAttributes + "/>\n";
  for (const auto& [representationId, bandwidth] : representations) {
    text += "      <Representation id=\"" + representationId + "\" bandwidth=\"" + bandwidth +
            "\" codecs=\"mp4a.40.2\" audioSamplingRate=\"44100\"/>\n";
  }
  return text + "    </AdaptationSet>\n  </Period>\n";
}

const char kLiveTemplate[] =
    "timescale=\"1000\" duration=\"2000\" startNumber=\"1\" initialization=\"init-$RepresentationID$.m4s\" "
    "media=\"seg-$RepresentationID$-$Number$.m4s\"";

struct LiveParse {
  std::shared_ptr<LiveManifest> manifest;
  Error error = Error(Error::kNoError);
};

LiveParse parseLiveText(const std::string& text, const URI& from = URI(), int64_t expiration = 0,
                        int64_t liveStart = 0) {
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
  LiveParse parsed =
      parseLiveText(liveMpdText(livePeriodText("p0", "PT0S", kLiveTemplate, {{"a1", "64000"}, {"a2", "128000"}})));
  EXPECT_TRUE(parsed.manifest) << parsed.error;
  return parsed.manifest;
}

// A manifest made directly from one period.
std::shared_ptr<LiveManifest> livePeriodManifest(LiveManifest::PeriodInfo period, const std::string& baseUrl,
                                                 int64_t durationMs = 0) {
  auto attributes = std::make_unique<LiveManifest::MpdAttributes>();
  attributes->baseUrl = baseUrl;
  attributes->mediaPresentationDurationMs = durationMs;
  auto periods = std::make_shared<LiveManifest::Periods>();
  periods->push_back(std::move(period));
  return std::make_shared<LiveManifest>(URI(kLiveTrackUri), std::move(attributes), std::move(periods));
}

LiveManifest::PeriodInfo liveTemplatePeriod(const std::string& media, int64_t segmentMs = 2000,
                                            uint32_t startNumber = 1) {
  LiveManifest::PeriodInfo period;
  period.id = "p0";
  period.segmentDurationMs = segmentMs;
  period.startNumber = startNumber;
  period.mediaTemplate = media;
  period.initializationTemplate = "init-$RepresentationID$.m4s";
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
  const Case cases[] = {
      {"representation and number", "seg-$RepresentationID$-$Number$.m4s", 42, 1, "live/seg-a2-42.m4s"},
      {"no identifier", "plain.m4s", 42, 1, "live/plain.m4s"},
      {"number of five digits", "chunk-stream0-$Number%05d$.m4s", 1, 0, "live/chunk-stream0-00001.m4s"},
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
    const auto manifest = livePeriodManifest(liveTemplatePeriod(each.media), "live/");
    LogCapture log;
    EXPECT_EQ(manifest->expandTemplate(each.media, each.number, each.quality), each.url);
    EXPECT_EQ(log.containing("cannot be used").size(), std::string(each.url).empty() ? 1u : 0u);
    // The locator carries the text as a URI.
    EXPECT_EQ(manifest->getFragment(static_cast<int32_t>(each.number), each.quality).uri.toString(),
              URI(each.url).toString());
  }
}

// ffmpeg's DASH muxer numbers its segments with five digits by default.
TEST(LiveManifestTest, NumbersWithAWidthGiveEachFragmentItsOwnUrl) {
  LiveParse parsed = parseLiveText(liveMpdText(livePeriodText(
      "p0", "PT0S",
      "timescale=\"1000\" duration=\"2000\" startNumber=\"1\" initialization=\"init-stream$RepresentationID$.m4s\" "
      "media=\"chunk-stream$RepresentationID$-$Number%05d$.m4s\"",
      {{"0", "64000"}})));
  ASSERT_TRUE(parsed.manifest) << parsed.error;
  EXPECT_EQ(parsed.manifest->getFragment(1, 0).uri.toString(), "https://origin.test/live/chunk-stream0-00001.m4s");
  EXPECT_EQ(parsed.manifest->getFragment(2, 0).uri.toString(), "https://origin.test/live/chunk-stream0-00002.m4s");
  const auto inits = parsed.manifest->getInitializationLocators();
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0].locator.uri.toString(), "https://origin.test/live/init-stream0.m4s");
}

TEST(LiveManifestTest, TimesFindTheFragmentThatHoldsThem) {
  const auto manifest = livePeriodManifest(liveTemplatePeriod("s$Number$"), "");
  const struct {
    int64_t timeMs;
    uint32_t number;
  } cases[] = {{0, 1}, {1999, 1}, {2000, 1}, {2001, 2}, {50000, 25}};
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
  for (int32_t number = 1; number <= 21; ++number) manifest->getFragment(number, 0);
  EXPECT_EQ(manifest->getCachedLocatorCount(), 20u);

  // Times recorded for a cached fragment stick; the evicted first one comes
  // back rebuilt from the template.
  auto loaded = Fragment::create(nullptr, 21, 0, 0, Error(Error::kNoError));
  manifest->updateFragmentTimes(loaded);
  EXPECT_EQ(manifest->getFragment(21, 0).endTimeMs, 0);
  const FragmentLocator first = manifest->getFragment(1, 0);
  EXPECT_EQ(first.endTimeMs, 2000);
  EXPECT_EQ(manifest->getCachedLocatorCount(), 20u);
  for (int32_t number = 1000; number < 3000; ++number) manifest->getFragment(number, 1);
  EXPECT_EQ(manifest->getCachedLocatorCount(), 20u);
}

TEST(LiveManifestTest, DurationDecidesTheFragmentCount) {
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
    const auto manifest =
        livePeriodManifest(liveTemplatePeriod("s", each.segmentMs, each.startNumber), "", each.durationMs);
    EXPECT_EQ(manifest->getDurationMs(), each.expectedDuration);
    EXPECT_EQ(manifest->getFragmentCount(), each.expectedCount);
  }
}

TEST(LiveManifestTest, PresentationDelayComesFromTheSettingOrTheManifest) {
  const auto manifest = standardLiveManifest();
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->getPresentationDelayMs(), 10000);
  test::ScopedSettings settings("{\"zarnel\":{\"prebuffer\":{\"live\":{\"presentationDelayMS\":5000}}}}");
  EXPECT_EQ(manifest->getPresentationDelayMs(), 5000);
}

TEST(LiveManifestTest, RefreshFetchesTheSameUrlUntilItExpires) {
  int64_t now = 1000;
  setCurrentTimeMillisSource([&now] { return now; });
  LiveParse parsed = parseLiveText(liveMpdText(livePeriodText("p0", "PT0S", kLiveTemplate, {{"a1", "64000"}})),
                                   URI("https://cdn.test/live.mpd?token=1"), 5000, 1500000000000);
  ASSERT_TRUE(parsed.manifest);
  const auto fetcherAt = [&](int64_t at) {
    now = at;
    return std::dynamic_pointer_cast<LiveManifestFetcher>(
        parsed.manifest->createFetcher(URI("livemcid://catalogue/42"), nullptr, nullptr));
  };
  const auto early = fetcherAt(4999);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->getManifestUri().toString(), "https://cdn.test/live.mpd?token=1");
  EXPECT_EQ(early->getLiveStartTimeMs(), 1500000000000);
  EXPECT_EQ(early->getExpirationTimeMs(), 5000);
  for (int64_t at : {5000, 9000}) {
    const auto late = fetcherAt(at);
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->getManifestUri().isEmpty());
    EXPECT_EQ(late->getLiveStartTimeMs(), 0);
    EXPECT_EQ(late->getExpirationTimeMs(), 0);
  }
  setCurrentTimeMillisSource(nullptr);
}

TEST(LiveManifestTest, TranslationKeepsEveryPeriodAndItsExactSegmentDuration) {
  const std::string periods =
      livePeriodText("p0", "PT0S",
                     "timescale=\"1000\" duration=\"4800\" startNumber=\"1\" presentationTimeOffset=\"3000\" "
                     "initialization=\"i-$RepresentationID$.m4s\" media=\"s-$RepresentationID$-$Number$.m4s\"",
                     {{"a1", "64000"}, {"a2", "128000"}}) +
      livePeriodText("p1", "PT60S",
                     "timescale=\"48000\" duration=\"240000\" startNumber=\"14\" presentationTimeOffset=\"96000\" "
                     "initialization=\"j.m4s\" media=\"t-$RepresentationID$-$Number$.m4s\"",
                     {{"b1", "96000"}});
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
  EXPECT_EQ(manifest.getPeriods()[1].segmentDurationMs, 5000);
  // Timescale units become ms.
  EXPECT_EQ(manifest.getPeriods()[1].presentationTimeOffset, 2000);
  EXPECT_EQ(manifest.getPresentationTimeOffset(), 3000);
  EXPECT_EQ(manifest.getSegmentDurationMs(), 4800);
  EXPECT_EQ(manifest.getAvailabilityStartTime(), std::optional<int64_t>(1000000));
  EXPECT_EQ(manifest.getTimeServerUri().toString(), "https://origin.test/time");
  EXPECT_EQ(manifest.getManifestUri().toString(), "https://cdn.test/live.mpd");
  EXPECT_EQ(manifest.getExpirationTime(), 7);
  EXPECT_EQ(manifest.getLiveStartTime(), 9);
  // 120 s of 4.8 s segments numbered from 1: the number after the last, 25.
  EXPECT_EQ(manifest.getFragmentCount(), 26);
  EXPECT_EQ(manifest.getBandwidths(), (std::vector<uint32_t>{64000, 128000}));
  ASSERT_EQ(manifest.getVariants().size(), 2u);
  EXPECT_EQ(manifest.getVariants()[1].codecs, "aac");

  const auto inits = manifest.getInitializationLocators();
  ASSERT_EQ(inits.size(), 2u);
  EXPECT_EQ(inits[1].locator.uri.toString(), "https://origin.test/live/i-a2.m4s");
  EXPECT_EQ(inits[1].locator.representationIndex, 1);
  EXPECT_EQ(inits[1].bandwidth, 128000u);

  // The later period lists one representation: quality 1 names none there.
  LogCapture log;
  EXPECT_EQ(manifest.getFragment(14, 0).uri.toString(), "https://origin.test/live/t-b1-14.m4s");
  EXPECT_TRUE(manifest.getFragment(14, 1).uri.isEmpty());
  EXPECT_EQ(log.containing("beyond the representations").size(), 1u);
}

TEST(LiveManifestTest, ManifestsThatCannotDescribeFragmentsAreRefused) {
  const std::string representation = "<Representation id=\"a\" bandwidth=\"1\"/>";
  const struct {
    const char* name;
    std::string periods;
  } cases[] = {
      {"no period", ""},
      {"no adaptation set", "<Period id=\"p\" start=\"PT0S\"></Period>\n"},
      {"no template", "<Period id=\"p\"><AdaptationSet>" + representation + "</AdaptationSet></Period>\n"},
      {"timescale 0", livePeriodText("p", "PT0S", "timescale=\"0\" duration=\"2000\" media=\"s\"", {{"a", "1"}})},
      {"duration 0", livePeriodText("p", "PT0S", "timescale=\"1000\" duration=\"0\" media=\"s\"", {{"a", "1"}})},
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
  const struct {
    const char* name;
    const char* attributes;
    int64_t exactNumerator;    // segment duration in ms = numerator / denominator
    int64_t exactDenominator;
  } cases[] = {
      {"1.92 s", "timescale=\"48000\" duration=\"92160\"", 1920, 1},
      {"1.28 s", "timescale=\"1000\" duration=\"1280\"", 1280, 1},
      {"86 AAC frames at 44.1 kHz", "timescale=\"44100\" duration=\"88064\"", 88064000, 44100},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string periods =
        livePeriodText("p", "PT0S",
                       std::string(each.attributes) + " startNumber=\"1\" initialization=\"i.m4s\" "
                                                      "media=\"s-$Number$.m4s\"",
                       {{"a", "64000"}});
    LiveParse parsed = parseLiveText(liveMpdText(periods, " mediaPresentationDuration=\"PT1H\""));
    ASSERT_TRUE(parsed.manifest) << parsed.error;
    const LiveManifest& manifest = *parsed.manifest;
    const auto exactStart = [&](int64_t position) { return position * each.exactNumerator / each.exactDenominator; };
    const int64_t segments = (3600000 * each.exactDenominator + each.exactNumerator - 1) / each.exactNumerator;
    EXPECT_EQ(manifest.getFragmentCount(), segments + 1);
    for (const int64_t number : std::vector<int64_t>{1, 2, 31, 1000, segments}) {
      const FragmentLocator locator = manifest.getFragment(static_cast<int32_t>(number), 0);
      EXPECT_EQ(locator.startTimeMs, exactStart(number - 1)) << number;
      EXPECT_EQ(locator.endTimeMs, exactStart(number)) << number;
      FragmentLocator found;
      ASSERT_TRUE(manifest.getFragmentAt(locator.startTimeMs + 1, 0, found));
      EXPECT_EQ(found.index, static_cast<uint32_t>(number));
      // A boundary belongs to the fragment that ends there.
      ASSERT_TRUE(manifest.getFragmentAt(locator.endTimeMs, 0, found));
      EXPECT_EQ(found.index, static_cast<uint32_t>(number));
    }
  }
}

TEST(LiveManifestTest, TemplatesThatCannotGiveUrlsAreRefused) {
  const auto withTemplates = [](const std::string& initialization, const std::string& media) {
    return liveMpdText(livePeriodText("p", "PT0S",
                                      "timescale=\"1000\" duration=\"2000\" initialization=\"" + initialization +
                                          "\" media=\"" + media + "\"",
                                      {{"a", "1"}}));
  };
  // The MPD's BaseURL replaced; an empty base drops it.
  const auto withBase = [&](const std::string& base, const std::string& initialization, const std::string& media) {
    std::string text = withTemplates(initialization, media);
    const std::string written = std::string("<BaseURL>") + kLiveBaseUrl + "</BaseURL>";
    text.replace(text.find(written), written.size(), base.empty() ? "" : "<BaseURL>" + base + "</BaseURL>");
    return text;
  };
  const struct {
    const char* name;
    std::string text;
    const char* logged;
  } cases[] = {
      {"time identifier", withTemplates("i.m4s", "s-$Time$.m4s"), "s-$Time$.m4s cannot be used"},
      {"unpaired delimiter in the initialization", withTemplates("i-$RepresentationID.m4s", "s-$Number$.m4s"),
       "i-$RepresentationID.m4s cannot be used"},
      {"width on the representation id", withTemplates("i-$RepresentationID%02d$.m4s", "s.m4s"), "cannot be used"},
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
    LiveParse parsed = parseLiveText(each.text);
    EXPECT_FALSE(parsed.manifest);
    EXPECT_EQ(parsed.error.getCode(), Error::kManifestParsingFailed);
    EXPECT_EQ(log.containing(std::string("Failed to parse Live manifest. The segment template ")).size(), 1u);
    EXPECT_EQ(log.containing(each.logged).size(), 1u);
  }

  // Absolute templates need no base URL.
  const LiveParse parsed = parseLiveText(withBase("", "https://cdn.test/i.m4s", "https://cdn.test/s-$Number$.m4s"));
  ASSERT_TRUE(parsed.manifest) << parsed.error;
  EXPECT_EQ(parsed.manifest->getFragment(3, 0).uri.toString(), "https://cdn.test/s-3.m4s");
}

TEST(LiveManifestTest, TimeServerUrlIsUnescapedLikeEveryOtherUrl) {
  std::string text = liveMpdText(livePeriodText("p0", "PT0S", kLiveTemplate, {{"a1", "64000"}}));
  const std::string written = "value=\"https://origin.test/time\"";
  text.replace(text.find(written), written.size(), "value=\"https://origin.test/time?fmt=iso&amp;sig=a1&amp;x=&lt;\"");
  LiveParse parsed = parseLiveText(text);
  ASSERT_TRUE(parsed.manifest) << parsed.error;
  EXPECT_EQ(parsed.manifest->getTimeServerUri().toString(), "https://origin.test/time?fmt=iso&sig=a1&x=<");
}

TEST(LiveManifestTest, AvailabilityStartTimeIsKeptAsItReads) {
  const std::string period = livePeriodText("p0", "PT0S", kLiveTemplate, {{"a1", "64000"}});
  std::string text = liveMpdText(period);
  const std::string written = "availabilityStartTime=\"1970-01-01T00:16:40Z\"";
  const size_t at = text.find(written);
  ASSERT_NE(at, std::string::npos);

  // The same moment written in another zone.
  std::string zoned = text;
  zoned.replace(at, written.size(), "availabilityStartTime=\"1970-01-01T01:46:40.250+01:30\"");
  LiveParse parsed = parseLiveText(zoned);
  ASSERT_TRUE(parsed.manifest);
  EXPECT_EQ(parsed.manifest->getAvailabilityStartTime(), std::optional<int64_t>(1000250));

  LogCapture log;
  std::string unreadable = text;
  unreadable.replace(at, written.size(), "availabilityStartTime=\"yesterday\"");
  parsed = parseLiveText(unreadable);
  ASSERT_TRUE(parsed.manifest);
  EXPECT_EQ(parsed.manifest->getAvailabilityStartTime(), std::optional<int64_t>(-1));
  EXPECT_EQ(log.containing("Parse availability start time failed. Time string: yesterday").size(), 1u);

  std::string absent = text;
  absent.erase(at, written.size());
  parsed = parseLiveText(absent);
  ASSERT_TRUE(parsed.manifest);
  EXPECT_FALSE(parsed.manifest->getAvailabilityStartTime());
}

}  // namespace
}  // namespace plenkor
