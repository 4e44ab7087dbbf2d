/*
 * Feeds MPD texts, mostly put together by helper functions, to DASHParser::parseOnDemandManifest
 * and examines what its callbacks deliver. translate() runs the parser and records either a
 * DASHManifest or an Error, and translated() is the shortcut for texts that must succeed. Tests of
 * refusals compare the error code and look for the reason in a LogCapture opened before the parse.
 * The fixture starts CustomerSubscription before each test and stops it afterwards, because the
 * tiers set through setTiers() decide which sets may play. The tests of long and growing templates
 * also hand loaded fragments back to the manifest and check how its times and segment lists
 * change.
 */
#include "formats/DASHParser.h"

#include "DashManifestTexts.h"
#include "MpdTestSupport.h"
#include "core/Log.h"
#include "decode/Fragment.h"
#include "formats/DASHManifest.h"
#include "services/CustomerSubscription.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"
#include "support/MediaTool.h"
#include "support/ScopedSettings.h"

#include <plenkor/DashMpd.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {
namespace {

using test::adaptationSet;
using test::kAacAttributes;
using test::onDemandMpd;
using test::period;
using test::property;
using test::rangeRepresentation;
using test::urlRepresentation;

// Logged when the customer's tiers rule out what the manifest offers; the tier test expects it
// exactly once for a refused manifest.
const char kNotEligible[] = "Customer has no valid subscriptions to stream or download a track";
// The system id of Widevine in DASH. In these texts the ContentProtection elements with this
// scheme carry the PSSH data, while those with the mp4protection scheme carry the default key id.
const char kWidevine[] = "urn:uuid:edef8ba9-79d6-4ace-a3c8-27dcd51d21ed";

// Outcome of one parse. The success callback fills manifest, the failure callback fills error, and
// both raise callbacks, so a parse that reports twice or not at all shows up in the count.
struct Translated {
  std::shared_ptr<DASHManifest> manifest;
  std::optional<Error> error;
  int callbacks = 0;

  // Dereferences the manifest without a check, so a test must have asserted it first. An index
  // past the end throws.
  const StreamMetadata& stream(size_t index) const {
    return *manifest->getRepresentations().at(index);
  }
};

class DASHParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log::instance().setLogLevel(PlayerLogLevel::Trace);
    // Eligibility depends on this service, so it is started before a manifest is parsed. Its
    // folder belongs to the fixture object, which is constructed before SetUp runs.
    CustomerSubscription::initialize(mFolder.folder());
  }
  // Runs while mFolder still exists, since the fixture's members are destroyed after TearDown.
  void TearDown() override { CustomerSubscription::shutdown(); }

  // The tiers belong to the service and not to the fixture object, so they hold for later parses
  // in the same test until the next call.
  static void setTiers(bool tavor, bool quendral, bool tolmir) {
    CustomerSubscription::setCustomerBenefits(tavor, quendral, tolmir);
  }

  Translated translate(const std::string& text,
                       const std::optional<std::string>& substitutedZeln = std::nullopt,
                       const std::string& manifestUrl = std::string()) const {
    // Both lambdas write to this local through references, so the parser has to call back before
    // parseOnDemandManifest returns. A callback that came later would leave the count below at 0.
    Translated result;
    DASHParser::parseOnDemandManifest(
        text, mTrack,
        [&](std::shared_ptr<TrackManifest> manifest) {
          ++result.callbacks;
          // A manifest of another class turns into null here, and the callers' checks on the
          // pointer then fail.
          result.manifest = std::dynamic_pointer_cast<DASHManifest>(manifest);
        },
        [&](const Error& error) {
          ++result.callbacks;
          result.error = error;
        },
        substitutedZeln, manifestUrl);
    // EXPECT rather than ASSERT, because ASSERT can be used only in a function that returns void.
    EXPECT_EQ(result.callbacks, 1);
    return result;
  }

  std::shared_ptr<DASHManifest> translated(const std::string& text,
                                           const std::string& manifestUrl = std::string()) const {
    Translated result = translate(text, std::nullopt, manifestUrl);
    // The streamed operand is evaluated only when the check fails, which is when there is an error
    // to dereference.
    EXPECT_FALSE(result.error) << *result.error;
    EXPECT_TRUE(result.manifest);
    // Null after a failed parse, which is why callers assert the pointer before they use it.
    return result.manifest;
  }

  LogLevelGuard mLevel;
  test::MediaFolder mFolder{"plenkor-dash-parser"};
  // Locators are expected to carry this track's getURI(), whatever addresses the segments
  // themselves have.
  TrackURI mTrack{"dashurl://cdn.test/t.mpd?x=1"};
};

TEST_F(DASHParserTest, ByteRangeRepresentationsBecomeTimedLocators) {
  // The mp4protection scheme is written in capitals here and in lower case further down. Both must
  // yield the key id, so schemes are matched without regard to case.
  const std::string protection =
      "<ContentProtection schemeIdUri=\"URN:MPEG:DASH:MP4PROTECTION:2011\" value=\"cenc\" "
      "cenc:default_KID=\"11111111-2222-3333-4444-555555555555\"/>"
      "<ContentProtection schemeIdUri=\"" +
      std::string(kWidevine) +
      "\" groupId=\"p:VESKA_CONTENT:DE\" "
      "expires=\"2031-05-01T10:20:30Z\"><cenc:pssh>AAAAPHBzc2g=</cenc:pssh></ContentProtection>";
  // The 128000 stream is listed before the 64000 one, so the ascending order expected below comes
  // from sorting and not from the text.
  const Translated result = translate(
      onDemandMpd(period(adaptationSet(
          protection + rangeRepresentation(128000, kAacAttributes, "https://cdn.test/high.mp4") +
          rangeRepresentation(64000, kAacAttributes, "https://cdn.test/low.mp4")))),
      std::string());
  const std::shared_ptr<DASHManifest>& manifest = result.manifest;
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->getRepresentations().size(), 2u);
  EXPECT_TRUE(manifest->hasByteRanges());
  EXPECT_EQ(manifest->getBandwidths(), (std::vector<uint32_t>{64000, 128000}));
  EXPECT_EQ(manifest->getFragmentCount(), 3);
  EXPECT_EQ(manifest->getDurationMs(), 10000);

  // Expected times and bytes of one fragment. The end is the time at which the next one begins,
  // while the last byte is inclusive.
  struct Row {
    int64_t start, end;
    uint64_t first, last;
  };
  // Ten seconds are cut into segments of 4 s, so the third ends at 10000 and not at 12000. Bytes 0
  // to 99 are the initialisation, and each fragment takes the next 1000 bytes.
  const Row rows[] = {{0, 4000, 100, 1099}, {4000, 8000, 1100, 2099}, {8000, 10000, 2100, 3099}};
  for (int32_t q = 0; q < 2; ++q) {
    const std::string url = q == 0 ? "https://cdn.test/low.mp4" : "https://cdn.test/high.mp4";
    const FragmentLocator init = manifest->getInitializationLocators().at(q).locator;
    EXPECT_EQ(init.uri.toString(), url);
    EXPECT_EQ(init.rangeStart, 0u);
    EXPECT_EQ(init.rangeEnd, 99u);
    // The representation index follows the sorted order: q = 0 is low.mp4, which the text lists
    // second.
    EXPECT_EQ(init.representationIndex, q);
    EXPECT_EQ(init.trackUri, mTrack.getURI());
    EXPECT_EQ(init.defaultKeyId, "");
    const FragmentList& fragments = manifest->getFragments(q);
    ASSERT_EQ(fragments.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(::testing::Message() << "quality index " << q << ", fragment " << i);
      EXPECT_EQ(fragments[i].uri.toString(), url);
      EXPECT_EQ(fragments[i].startTimeMs, rows[i].start);
      EXPECT_EQ(fragments[i].endTimeMs, rows[i].end);
      EXPECT_EQ(fragments[i].rangeStart, rows[i].first);
      EXPECT_EQ(fragments[i].rangeEnd, rows[i].last);
      EXPECT_EQ(fragments[i].index, i);
      EXPECT_EQ(fragments[i].representationIndex, q);
      EXPECT_EQ(fragments[i].defaultKeyId, "11111111-2222-3333-4444-555555555555");
      EXPECT_EQ(fragments[i].trackUri, mTrack.getURI());
    }
  }
  const StreamMetadata& low = *manifest->getRepresentations()[0];
  ASSERT_EQ(low.psshList.size(), 1u);
  EXPECT_EQ(low.psshList[0].getData(), "AAAAPHBzc2g=");
  // The groupId p:VESKA_CONTENT:DE is split at its colons: the middle part is the kind and the
  // last part the territory.
  EXPECT_EQ(low.psshList[0].getGroupKind(), "VESKA_CONTENT");
  EXPECT_EQ(low.psshList[0].getTerritory(), "DE");
  // No bit depth property is passed in, and the depth is then reported as 16.
  EXPECT_EQ(low.bitDepth, 16);
  EXPECT_EQ(low.sampleRate, 44100u);
  EXPECT_FALSE(low.trackType);
  EXPECT_EQ(manifest->getSubstitutedZeln(), std::optional<std::string>(""));
  // Both representations have the same key id, so the map holds one entry for the two.
  EXPECT_EQ(manifest->getPsshByKeyId().size(), 1u);
}

TEST_F(DASHParserTest, EncodedRangesGiveTheSameLocators) {
  // The first encoded pair, 0 to 99, becomes the initialisation segment and the other three become
  // fragments, so four pairs give three fragments.
  const auto encoded = translated(onDemandMpd(period(adaptationSet(
      "<Representation bandwidth=\"1\" "
      "codecs=\"mp4a.40.2\"><BaseURL>https://cdn.test/a.mp4</BaseURL>"
      "<EncodedSegmentList>" +
      plenkor::testing::encodeRanges({{0, 99}, {100, 1099}, {1100, 2099}, {2100, 3099}}) +
      "</EncodedSegmentList></Representation>"))));
  const auto plain = translated(onDemandMpd(period(adaptationSet(rangeRepresentation(1)))));
  ASSERT_TRUE(encoded);
  ASSERT_TRUE(plain);
  EXPECT_EQ(encoded->getInitializationLocators()[0].locator.rangeEnd, 99u);
  ASSERT_EQ(encoded->getFragments(0).size(), 3u);
  // Times are compared as well as ranges: the encoded form states no duration, so its times have
  // to come from the MPD's own attributes.
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(encoded->getFragment(i, 0).rangeStart, plain->getFragment(i, 0).rangeStart);
    EXPECT_EQ(encoded->getFragment(i, 0).rangeEnd, plain->getFragment(i, 0).rangeEnd);
    EXPECT_EQ(encoded->getFragment(i, 0).endTimeMs, plain->getFragment(i, 0).endTimeMs);
  }
}

TEST_F(DASHParserTest, UrlRepresentationsAndUnescapedUrls) {
  // The XML reader hands attribute entities on as references, which the
  // translation then replaces.
  const auto manifest = translated(onDemandMpd(
      period(adaptationSet(urlRepresentation(96000, "https://cdn.test/s?a=1&amp;b=2&lt;c&gt;/")))));
  ASSERT_TRUE(manifest);
  // Segments addressed by URL are whole files, so no byte ranges are reported and a fragment's
  // rangeEnd stays 0.
  EXPECT_FALSE(manifest->hasByteRanges());
  const std::string prefix = "https://cdn.test/s?a=1&b=2<c>/";
  EXPECT_EQ(manifest->getInitializationLocators().at(0).locator.uri.toString(),
            prefix + "init.mp4");
  EXPECT_EQ(manifest->getInitializationLocators().at(0).bandwidth, 96000u);
  // The helper numbers its files from 1, so the fragment with index 1 is 2.m4s.
  const FragmentLocator& second = manifest->getFragment(1, 0);
  EXPECT_EQ(second.uri.toString(), prefix + "2.m4s");
  EXPECT_EQ(second.rangeEnd, 0u);
  EXPECT_EQ(second.defaultKeyId, "");
  EXPECT_FALSE(manifest->getSubstitutedZeln());

  // The byte-range base URL is unescaped the same way.
  const auto ranged = translated(onDemandMpd(period(adaptationSet(rangeRepresentation(
      1, kAacAttributes, "https://cdn.test/f.mp4?a=1&amp;#38;b=&amp;#34;2&amp;#39;")))));
  ASSERT_TRUE(ranged);
  // The number references are themselves escaped in the text, with &amp; in place of their
  // ampersand, and must still come out as plain characters.
  EXPECT_EQ(ranged->getFragment(0, 0).uri.toString(), "https://cdn.test/f.mp4?a=1&b=\"2'");
  // Replacing &#38; leaves a new reference behind, &#60;, which the same call must replace too.
  // The ampersand therefore cannot be the last reference to be handled.
  EXPECT_EQ(DASHParser::unescapeUrl("&#38;#60;"), "<");
  EXPECT_EQ(DASHParser::unescapeUrl("no references"), "no references");
}

// The loaders find a fragment's decrypter by its key id: segments addressed
// by URL carry it as byte ranges do.
TEST_F(DASHParserTest, UrlSegmentsOfAProtectedSetCarryItsKeyId) {
  // The key id is stated once, on the adaptation set, and has to reach the fragments of the
  // representation inside it.
  const auto manifest = translated(onDemandMpd(period(adaptationSet(
      "<ContentProtection schemeIdUri=\"urn:mpeg:dash:mp4protection:2011\" value=\"cenc\" "
      "cenc:default_KID=\"11111111-2222-3333-4444-555555555555\"/>" +
      urlRepresentation(96000, "https://cdn.test/s/")))));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->getInitializationLocators().at(0).locator.defaultKeyId, "");
  const FragmentList& fragments = manifest->getFragments(0);
  // The count is asserted first, because the loop below would pass on an empty list.
  ASSERT_EQ(fragments.size(), 3u);
  for (const FragmentLocator& fragment : fragments) {
    EXPECT_EQ(fragment.defaultKeyId, "11111111-2222-3333-4444-555555555555") << fragment.index;
  }
}

// One adaptation set makes the track: a quality switch never changes what
// is heard. The set is chosen among those the engine can play, by the
// language asked for (its own or its representations'), then Role main, then
// the order listed.
TEST_F(DASHParserTest, TheTrackIsOneAdaptationSetOfThePlayableOnes) {
  // One adaptation set of a case. No two sets of a case have the same pair of bandwidths, so the
  // bandwidths in the result show which set was chosen.
  struct Set {
    const char* lang;  // "" for none
    const char* role;  // "" for none
    uint32_t low, high;
    // Written on both representations. The rows that use it leave the set's own language out, so
    // the language has to be found one level further in.
    const char* representationLang = "";
    // Rows that leave this and the next field out describe MP4 audio the engine can play.
    const char* mimeType = "audio/mp4";
    const char* codecs = "";  // the set's own; "" for none
  };
  // Language outranks role: with eng as main and fre as commentary, asking for fre still gives 200
  // and 400. Role outranks position: asked for deu, which neither set offers, the main set wins
  // over the one listed first.
  const struct Case {
    const char* name;
    // Sets of one language are not merged. Where 200/400 is listed before 100/300, both eng, the
    // first set alone is expected, so the streams of the second are not offered as further
    // qualities.
    std::vector<Set> sets;
    // Codes are compared by the language they name. fre, fra and fr all mean French, so fre finds
    // fra when ger and fra are offered. gsw has no two-letter code and must not count as de, so
    // deu is taken. An exact tag such as fr-FR beats fr and fr-CA even when those are listed
    // earlier.
    const char* setting;  // nullptr: no settings store
    // The chosen set's bandwidths in ascending order. Where Spanish is offered only as WebM, the
    // English set's 150 and 350 are expected: a set that cannot be played does not win by its
    // language.
    std::vector<uint32_t> bandwidths;
  } cases[] = {
      {"first listed", {{"eng", "", 100, 300}, {"fre", "", 200, 400}}, nullptr, {100, 300}},
      {"setting picks the other",
       {{"eng", "", 100, 300}, {"fre", "", 200, 400}},
       "fre",
       {200, 400}},
      {"setting without case", {{"eng", "", 100, 300}, {"FRE", "", 200, 400}}, "fre", {200, 400}},
      {"primary subtag", {{"en-GB", "", 100, 300}, {"fr-FR", "", 200, 400}}, "fr", {200, 400}},
      {"a region asked, the plain tag offered",
       {{"en", "", 100, 300}, {"fr", "", 200, 400}},
       "fr-FR",
       {200, 400}},
      {"region asked, other region offered",
       {{"en-GB", "", 100, 300}, {"en-US", "", 200, 400}},
       "en-US",
       {200, 400}},
      {"an exact tag before the same primary subtag",
       {{"fr", "", 100, 300}, {"fr-CA", "", 150, 350}, {"fr-FR", "", 200, 400}},
       "fr-FR",
       {200, 400}},
      {"a three-letter code offered, the two-letter code asked",
       {{"eng", "", 100, 300}, {"fre", "", 200, 400}},
       "fr",
       {200, 400}},
      {"a two-letter code offered, a three-letter code asked",
       {{"en", "", 100, 300}, {"fr", "", 200, 400}},
       "fre",
       {200, 400}},
      {"the two three-letter forms of one language",
       {{"ger", "", 100, 300}, {"fra", "", 200, 400}},
       "fre",
       {200, 400}},
      {"a three-letter code offered, a tag with a region asked",
       {{"eng", "", 100, 300}, {"fre", "", 200, 400}},
       "fr-CA",
       {200, 400}},
      {"a language without a two-letter code is no other language",
       {{"gsw", "", 100, 300}, {"deu", "", 200, 400}},
       "de",
       {200, 400}},
      {"main role before the first",
       {{"fre", "", 100, 300}, {"eng", "main", 200, 400}},
       nullptr,
       {200, 400}},
      {"language not offered",
       {{"fre", "", 100, 300}, {"eng", "main", 200, 400}},
       "deu",
       {200, 400}},
      {"commentary is other audio",
       {{"eng", "commentary", 100, 300}, {"eng", "main", 200, 400}},
       nullptr,
       {200, 400}},
      {"commentary asked by language alone",
       {{"eng", "main", 100, 300}, {"fre", "commentary", 200, 400}},
       "fre",
       {200, 400}},
      {"sets without a language are ladders of their own",
       {{"", "", 200, 400}, {"", "", 100, 300}},
       nullptr,
       {200, 400}},
      {"two sets of one language are two ladders",
       {{"eng", "", 200, 400}, {"eng", "", 100, 300}},
       nullptr,
       {200, 400}},
      {"lang only on the representations",
       {{"", "", 100, 300, "eng"}, {"", "", 200, 400, "fre"}},
       nullptr,
       {100, 300}},
      {"lang only on the representations, the setting picks the other",
       {{"", "", 100, 300, "eng"}, {"", "", 200, 400, "fre"}},
       "fre",
       {200, 400}},
      {"a container the engine cannot read is passed over",
       {{"fre", "", 100, 300, "", "audio/webm", "opus"},
        {"eng", "", 150, 350},
        {"fre", "", 200, 400}},
       "fre",
       {200, 400}},
      {"a codec the engine cannot decode is passed over",
       {{"es", "", 100, 300, "", "audio/mp4", "mhm1.0x0D"},
        {"en", "", 150, 350},
        {"es", "", 200, 400, "", "audio/mp4", "ec-3"}},
       "es",
       {200, 400}},
      {"nothing of the language playable: the next choice",
       {{"es", "", 100, 300, "", "audio/webm", "opus"}, {"en", "", 150, 350}},
       "es",
       {150, 350}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    std::string sets;
    for (const Set& set : each.sets) {
      // A field that a row leaves empty is left out of the text altogether instead of being
      // written as an empty attribute.
      std::string open = std::string("<AdaptationSet mimeType=\"") + set.mimeType + "\"";
      if (*set.lang != '\0') open += std::string(" lang=\"") + set.lang + "\"";
      if (*set.codecs != '\0') open += std::string(" codecs=\"") + set.codecs + "\"";
      open += ">";
      if (*set.role != '\0') {
        open += std::string("<Role schemeIdUri=\"urn:mpeg:dash:role:2011\" value=\"") + set.role +
                "\"/>";
      }
      // The bandwidth is part of the path as well, so the checks at the end can trace a fragment
      // back to its stream.
      std::string representations =
          urlRepresentation(set.low, "https://cdn.test/" + std::to_string(set.low) + "/") +
          urlRepresentation(set.high, "https://cdn.test/" + std::to_string(set.high) + "/");
      if (*set.codecs != '\0') {
        // The set's codecs speak for its representations.
        for (size_t at = representations.find(" codecs=\"mp4a.40.2\""); at != std::string::npos;
             at = representations.find(" codecs=\"mp4a.40.2\"", at)) {
          // The search resumes at the same position, because the text behind the erased part has
          // moved up to it.
          representations.erase(at, std::strlen(" codecs=\"mp4a.40.2\""));
        }
      }
      if (*set.representationLang != '\0') {
        // The replacement begins with the very text that is searched for. Stepping on by its whole
        // length keeps the loop from finding the same tag again without end.
        const std::string lang =
            std::string("<Representation lang=\"") + set.representationLang + "\" ";
        for (size_t at = representations.find("<Representation "); at != std::string::npos;
             at = representations.find("<Representation ", at + lang.size())) {
          representations.replace(at, std::strlen("<Representation "), lang);
        }
      }
      sets += open + representations + "</AdaptationSet>\n";
    }
    // Lives until the end of this iteration: the settings are in place while the manifest is
    // translated, and the object is destroyed before the next case starts. Rows with a null
    // setting leave it empty.
    std::optional<test::ScopedSettings> settings;
    if (each.setting != nullptr) {
      // The raw literal stops inside an open JSON string. The setting's value completes it, and
      // the last piece closes the string and the three objects around it.
      settings.emplace(std::string(R"({"zarnel": {"device": {"audioLanguage": ")") + each.setting +
                       "\"}}}");
    }
    const auto manifest = translated(onDemandMpd(period(sets)));
    ASSERT_TRUE(manifest);
    std::vector<uint32_t> bandwidths;
    for (const auto& stream : manifest->getRepresentations()) {
      bandwidths.push_back(stream->bandwidth);
      // Every fragment of a stream is of its own set.
      EXPECT_EQ(stream->fragments.front().uri.toString(),
                "https://cdn.test/" + std::to_string(stream->bandwidth) + "/1.m4s");
    }
    EXPECT_EQ(bandwidths, each.bandwidths);
  }
}

// A period none of whose sets the engine can play is refused with each
// set's reason.
TEST_F(DASHParserTest, APeriodWithoutAPlayableSetNamesEachSetsReason) {
  // The first set fails on its container. The second is MP4 and fails on its codec. The reasons
  // are numbered from 1 in the order listed and joined into one message.
  const std::string sets =
      "<AdaptationSet mimeType=\"audio/webm\" lang=\"spa\">" +
      urlRepresentation(100, "https://cdn.test/100/") +
      "</AdaptationSet><AdaptationSet mimeType=\"audio/mp4\" codecs=\"mhm1.0x0D\">" +
      urlRepresentation(200, "https://cdn.test/200/") + "</AdaptationSet>";
  LogCapture log;
  const Translated result = translate(onDemandMpd(period(sets)));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->getCode(), Error::kManifestParsingFailed);
  EXPECT_FALSE(log.containing("No adaptation set can be played: set 1: its container audio/webm "
                              "is not MP4; set 2: its codec mhm1.0x0D is not one the engine "
                              "decodes")
                   .empty());
}

// `text` with every `from` as `to`.
std::string replacedAll(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty, or the loop would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Period `label`: `first` to `last` of one representation's segments, after
// the one initialisation segment they share.
std::string segmentPeriod(const std::string& attributes, int first, int last,
                          const std::string& init = "https://cdn.test/p/init.mp4") {
  // The segment list states no duration, so the times come from the MPD's maxSegmentDuration,
  // which the tests pass along. The addresses are absolute and need no manifest address to
  // resolve.
  std::string text =
      "<Period " + attributes +
      "><AdaptationSet mimeType=\"audio/mp4\"><Representation bandwidth=\"1000\" "
      "audioSamplingRate=\"48000\" codecs=\"mp4a.40.2\"><SegmentList><Initialization sourceURL=\"" +
      init + "\"/>";
  // The last number is included: 4 to 6 writes three segments.
  for (int i = first; i <= last; ++i) {
    text += "<SegmentURL media=\"https://cdn.test/p/" + std::to_string(i) + ".m4s\"/>";
  }
  return text + "</SegmentList></Representation></AdaptationSet></Period>\n";
}

// Periods play one after another, each timed from its start, the fragments
// numbered through, whether the starts are written or follow the lengths.
TEST_F(DASHParserTest, PeriodsOfOneAudioPlayInOrderAsOneTrack) {
  // Twelve seconds at 2 s a segment make six fragments, the number that the periods' segments add
  // up to in both cases.
  const char kAttributes[] = "mediaPresentationDuration=\"PT12S\" maxSegmentDuration=\"PT2S\"";
  // With starts of 0 and 6 s, the first period lasts until the second begins. With lengths of 4 s
  // and no starts, the periods begin at 0, 4 and 8 s. In both cases the last period states no
  // length and runs to the end of the presentation at 12 s.
  const struct {
    const char* name;
    std::string periods;
  } cases[] = {
      {"two periods with starts", segmentPeriod("id=\"a\" start=\"PT0S\"", 1, 3) +
                                      segmentPeriod("id=\"b\" start=\"PT6S\"", 4, 6)},
      {"three periods with lengths", segmentPeriod("duration=\"PT4S\"", 1, 2) +
                                         segmentPeriod("duration=\"PT4S\"", 3, 4) +
                                         segmentPeriod("", 5, 6)},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const auto manifest = translated(onDemandMpd(each.periods, kAttributes));
    ASSERT_TRUE(manifest);
    // The periods are joined end to end into one stream that holds all their fragments, not into
    // one stream for each period.
    ASSERT_EQ(manifest->getRepresentations().size(), 1u);
    const StreamMetadata& stream = *manifest->getRepresentations().front();
    EXPECT_EQ(stream.initialization.uri.toString(), "https://cdn.test/p/init.mp4");
    ASSERT_EQ(stream.fragments.size(), 6u);
    for (uint32_t i = 0; i < 6; ++i) {
      const FragmentLocator& fragment = stream.fragments[i];
      // Numbers and times run on across the borders. In the first case fragment 3 is the first of
      // the second period: it is 4.m4s and starts at 6000, which is that period's start.
      EXPECT_EQ(fragment.index, i);
      EXPECT_EQ(fragment.uri.toString(), "https://cdn.test/p/" + std::to_string(i + 1) + ".m4s");
      EXPECT_EQ(fragment.startTimeMs, 2000 * static_cast<int64_t>(i)) << i;
      EXPECT_EQ(fragment.endTimeMs, 2000 * static_cast<int64_t>(i + 1)) << i;
    }
    EXPECT_EQ(manifest->getDurationMs(), 12000);
    // The periods all name the same init.mp4, so no further initialisation is recorded.
    EXPECT_TRUE(stream.laterInitializations.empty());
  }
}

// A Period with an initialisation segment of its own (another encode) plays
// on after it: its fragments name it, on the track's timeline; the next
// Period of that encode's initialisation names it too, a new one the next.
TEST_F(DASHParserTest, PeriodsThatStartTheirAudioAfreshPlayOnAfterTheirOwnInitialisation) {
  const char kAttributes[] = "mediaPresentationDuration=\"PT12S\" maxSegmentDuration=\"PT2S\"";
  // Three periods of 4 s, each with an initialisation segment of its own. The third also changes
  // the codec to flac, which is accepted because a new initialisation comes with it; the next test
  // refuses the same change without one.
  const auto manifest = translated(onDemandMpd(
      segmentPeriod("duration=\"PT4S\"", 1, 2) +
          segmentPeriod("duration=\"PT4S\"", 3, 4, "https://cdn.test/q/init.mp4") +
          replacedAll(segmentPeriod("", 5, 6, "https://cdn.test/r/init.mp4"), "mp4a.40.2", "flac"),
      kAttributes));
  ASSERT_TRUE(manifest);
  const StreamMetadata& stream = *manifest->getRepresentations().front();
  EXPECT_EQ(stream.initialization.uri.toString(), "https://cdn.test/p/init.mp4");
  ASSERT_EQ(stream.laterInitializations.size(), 2u);
  const char* const laterUris[] = {"https://cdn.test/q/init.mp4", "https://cdn.test/r/init.mp4"};
  // Number 0 is the stream's first initialisation, so the later ones count from 1. Their start
  // times, 4000 and 8000, are those of the periods that bring them in.
  for (uint32_t n = 0; n < 2; ++n) {
    const FragmentLocator& later = stream.laterInitializations[n];
    EXPECT_EQ(later.uri.toString(), laterUris[n]);
    EXPECT_EQ(later.initialization, n + 1);
    EXPECT_EQ(later.startTimeMs, 4000 * static_cast<int64_t>(n + 1));
    EXPECT_EQ(later.representationIndex, 0);
  }
  ASSERT_EQ(stream.fragments.size(), 6u);
  for (uint32_t i = 0; i < 6; ++i) {
    // With two fragments a period, fragments 0 and 1 refer to initialisation 0, fragments 2 and 3
    // to 1, and fragments 4 and 5 to 2.
    EXPECT_EQ(stream.fragments[i].initialization, i / 2) << i;
    EXPECT_EQ(stream.fragments[i].startTimeMs, 2000 * static_cast<int64_t>(i)) << i;
  }
  EXPECT_EQ(manifest->getDurationMs(), 12000);
  // The later initialisations are listed apart. getInitializationLocators still gives one entry
  // for the single representation, so its positions keep matching the quality indexes.
  EXPECT_EQ(manifest->getLaterInitializationLocators().size(), 2u);
  EXPECT_EQ(manifest->getInitializationLocators().size(), 1u);
}

// Periods that cannot play on as one audio are refused at once, naming why.
TEST_F(DASHParserTest, PeriodsThatCannotBeJoinedAreRefusedWithTheirReason) {
  const char kAttributes[] = "mediaPresentationDuration=\"PT12S\" maxSegmentDuration=\"PT2S\"";
  // Periods are counted from 1 in the reasons. In the last row both start at 6 s, which leaves 6 -
  // 6 = 0 s for the first. In the row before it neither a start nor a length is written, so
  // nothing tells where the second period begins.
  const struct {
    const char* name;
    std::string periods;
    const char* reason;
  } cases[] = {
      {"another format after the same initialisation",
       segmentPeriod("start=\"PT0S\"", 1, 3) +
           replacedAll(segmentPeriod("start=\"PT6S\"", 4, 6), "mp4a.40.2", "flac"),
       "Period 2 names the initialization segment of Period 1 in another format"},
      {"another number of representations",
       segmentPeriod("start=\"PT0S\" duration=\"PT6S\"", 1, 3) +
           period(adaptationSet(urlRepresentation(1000, "https://cdn.test/p/") +
                                urlRepresentation(2000, "https://cdn.test/p/"))),
       "Period 2 offers 2 representations where Period 1 offers 1"},
      {"no start after no length", segmentPeriod("", 1, 3) + segmentPeriod("", 4, 6),
       "Period 2 has no start, and Period 1 no duration"},
      {"a period of no length",
       segmentPeriod("start=\"PT6S\"", 1, 3) + segmentPeriod("start=\"PT6S\"", 4, 6),
       "Period 1 lasts no time"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    LogCapture log;
    const Translated result = translate(onDemandMpd(each.periods, kAttributes));
    // A refusal delivers no partial manifest; translate() has already checked that a single
    // callback ran.
    EXPECT_FALSE(result.manifest);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->getCode(), Error::kManifestParsingFailed);
    EXPECT_FALSE(
        log.containing(std::string("Failed to parse DASH manifest. ") + each.reason).empty());
  }
}

TEST_F(DASHParserTest, TrackTypesAgainstTheCustomersTiers) {
  // Which tiers let a track type play. SD needs tavor or quendral, and tolmir alone is not enough.
  // HD needs tolmir, and the other two together do not replace it. UHD is refused even with all
  // three. A set without the property plays for a customer who has no tier.
  struct Case {
    const char* trackType;  // empty: no property
    bool tavor, quendral, tolmir;
    bool eligible;
  };
  const Case cases[] = {
      {"", false, false, false, true},  {"SD", true, false, false, true},
      {"SD", false, true, false, true}, {"SD", false, false, true, false},
      {"HD", false, false, true, true}, {"HD", true, true, false, false},
      {"UHD", true, true, true, false},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "'" << each.trackType << "' " << each.tavor << each.quendral << each.tolmir);
    // Set before the parse, because eligibility is decided while the manifest is being translated
    // and not when it is played.
    setTiers(each.tavor, each.quendral, each.tolmir);
    const std::string type = *each.trackType ? property("tvn-music:trackType", each.trackType) : "";
    LogCapture log;
    const Translated result =
        translate(onDemandMpd(period(adaptationSet(type + rangeRepresentation(64000)))));
    if (each.eligible) {
      ASSERT_TRUE(result.manifest);
      EXPECT_EQ(result.stream(0).trackType.value_or(""), each.trackType);
    } else {
      ASSERT_TRUE(result.error);
      EXPECT_EQ(result.error->getCode(), Error::kCustomerNotEligible);
      EXPECT_EQ(log.containing(kNotEligible).size(), 1u);
    }
  }

  // Sets the customer may play stay; the others drop out.
  setTiers(true, false, false);
  // With tavor alone the HD set drops out, although it is listed first, and the SD set remains.
  // The manifest is refused only when no set is left to play.
  const auto manifest = translated(onDemandMpd(
      period(adaptationSet(property("tvn-music:trackType", "HD") + rangeRepresentation(900000)) +
             adaptationSet(property("tvn-music:trackType", "SD") + rangeRepresentation(64000)))));
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->getRepresentations().size(), 1u);
  EXPECT_EQ(manifest->getBandwidths(), std::vector<uint32_t>{64000});
}

TEST_F(DASHParserTest, QualityCodesAndOrder) {
  // Opus ranks: the highest ranking comes first and gets code 1.
  const auto opus = translated(onDemandMpd(
      period(adaptationSet(rangeRepresentation(300, "codecs=\"opus\" qualityRanking=\"1\"") +
                           rangeRepresentation(100, "codecs=\"opus\" qualityRanking=\"3\"") +
                           rangeRepresentation(200, "codecs=\"opus\" qualityRanking=\"2\"")))));
  ASSERT_TRUE(opus);
  // The text lists 300, 100 and 200 with the rankings 1, 3 and 2. Ordered from ranking 3 down to 1
  // they become 100, 200, 300. In DASH a lower ranking means better quality, so index 0 is the
  // poorest stream here.
  EXPECT_EQ(opus->getBandwidths(), (std::vector<uint32_t>{100, 200, 300}));
  // For Opus the fragments carry the same code as their stream, and looking that code up leads
  // back to the index.
  for (int32_t q = 0; q < 3; ++q) {
    EXPECT_EQ(opus->getVariants()[q].quality, q + 1);
    EXPECT_EQ(opus->getFragment(0, q).quality, q + 1);
    EXPECT_EQ(opus->getQualityIndex(q + 1), q);
  }

  // FLAC by bit depth and rate; only the first three streams take 1, 2, 3,
  // and their locators keep the codec's code.
  const auto flac = [](uint32_t bandwidth, int bits, int rate) {
    // Three fragments with the given depth and rate. The rate is an attribute of the
    // representation, while the depth travels in a property element.
    return rangeRepresentation(
        bandwidth, "codecs=\"flac\" audioSamplingRate=\"" + std::to_string(rate) + "\"",
        "https://cdn.test/f.mp4", 3, property("tvn-music:bitDepth", std::to_string(bits)));
  };
  // The bandwidths 1 to 8 rise in the order listed, so sorting leaves the streams in place and the
  // arrays below can be read by index.
  const auto manifest = translated(onDemandMpd(period(adaptationSet(
      flac(1, 16, 44100) + flac(2, 16, 48000) + flac(3, 16, 96000) + flac(4, 24, 96000) +
      flac(5, 24, 192000) + flac(6, 24, 22050) + flac(7, 20, 44100) +
      rangeRepresentation(8, "codecs=\"mp4a.40.2\" audioSamplingRate=\"44100\"")))));
  ASSERT_TRUE(manifest);
  // The third stream is 16 bits at 96000 Hz and reports 3, although the code of its format is 6.
  // From index 3 on the format's code stands: 10 for 24 bits at 96000 Hz and 11 for 24 bits at
  // 192000 Hz.
  const int32_t streamCodes[] = {1, 2, 3, 10, 11, 0, 0, 0};
  // 24 bits at 22050 Hz, 20 bits at 44100 Hz and the AAC stream match no code and give 0 in both
  // arrays.
  const int32_t locatorCodes[] = {4, 5, 6, 10, 11, 0, 0, 0};
  // The last entry is the AAC stream, which passes no depth and is given 16.
  const uint8_t bitDepths[] = {16, 16, 16, 24, 24, 24, 20, 16};
  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(manifest->getRepresentations()[i]->quality, streamCodes[i]);
    EXPECT_EQ(manifest->getRepresentations()[i]->bitDepth, bitDepths[i]);
    EXPECT_EQ(manifest->getFragment(2, static_cast<int32_t>(i)).quality, locatorCodes[i]);
    EXPECT_EQ(manifest->getInitializationLocators()[i].locator.quality, locatorCodes[i]);
  }
  // This is the code of the last representation, 0 for the AAC stream, and not the largest code in
  // the list, which would be 11.
  EXPECT_EQ(manifest->getHighestQuality(), 0);
  EXPECT_EQ(manifest->getQualityIndex(10), 3);

  // FLAC 24/96 as the first stream reports 1 while its locators keep 10.
  const auto first = translated(onDemandMpd(period(adaptationSet(flac(1, 24, 96000)))));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->getVariants()[0].quality, 1);
  EXPECT_EQ(first->getFragment(0, 0).quality, 10);

  // The service's tiers go by the bandwidth of their first representation.
  setTiers(true, false, true);
  // Sets of different track types are joined into one list. The SD set goes first because its
  // first listed bandwidth, 300, is below the HD set's 500; the HD set's 50 does not count, as it
  // is listed second. Inside each set the order is ascending.
  const auto sets = translated(
      onDemandMpd(period(adaptationSet(property("tvn-music:trackType", "HD") +
                                       rangeRepresentation(500) + rangeRepresentation(50)) +
                         adaptationSet(property("tvn-music:trackType", "SD") +
                                       rangeRepresentation(300) + rangeRepresentation(900)))));
  ASSERT_TRUE(sets);
  EXPECT_EQ(sets->getBandwidths(), (std::vector<uint32_t>{300, 900, 50, 500}));
}

TEST_F(DASHParserTest, FragmentTimes) {
  // Five ranges over 10 s in 4 s segments: the last two are empty.
  const auto manifest = translated(onDemandMpd(
      period(adaptationSet(rangeRepresentation(1, kAacAttributes, "https://cdn.test/a", 5)))));
  ASSERT_TRUE(manifest);
  // The third segment is cut at 10 s. By the 4 s steps the fourth would start at 12 s and the
  // fifth at 16 s; their starts and ends are both held at 10000, so no time lies past the
  // presentation.
  const int64_t expected[][2] = {
      {0, 4000}, {4000, 8000}, {8000, 10000}, {10000, 10000}, {10000, 10000}};
  for (int32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(manifest->getFragment(i, 0).startTimeMs, expected[i][0]) << i;
    EXPECT_EQ(manifest->getFragment(i, 0).endTimeMs, expected[i][1]) << i;
  }

  // Without maxSegmentDuration the segment list's duration and timescale count.
  const auto fromList = translated(
      onDemandMpd(period(adaptationSet(urlRepresentation(
                      1, "https://cdn.test/", 3, "duration=\"96000\" timescale=\"48000\""))),
                  "mediaPresentationDuration=\"PT5S\""));
  ASSERT_TRUE(fromList);
  // 96000 units at 48000 a second make 2 s. The third segment therefore starts at 4 s, and it ends
  // with the presentation at 5 s instead of at 6.
  EXPECT_EQ(fromList->getFragment(0, 0).endTimeMs, 2000);
  EXPECT_EQ(fromList->getFragment(2, 0).startTimeMs, 4000);
  EXPECT_EQ(fromList->getFragment(2, 0).endTimeMs, 5000);
  EXPECT_EQ(fromList->getDurationMs(), 5000);
}

TEST_F(DASHParserTest, LoudnessForms) {
  struct Case {
    const char* value;
    std::optional<double> loudness;
    bool logged;
  };
  // On the adaptation set the value needs its unit. A bare -14.5 is passed over without a log
  // line, while x LUFS has the unit but no number and is logged. In each case the manifest itself
  // is still delivered.
  const Case cases[] = {
      {"-14.5 LUFS", -14.5, false}, {"-14.5", std::nullopt, false}, {"x LUFS", std::nullopt, true}};
  for (const Case& each : cases) {
    SCOPED_TRACE(each.value);
    LogCapture log;
    const auto manifest = translated(onDemandMpd(period(adaptationSet(
        property("urn:mpeg:mpegB:cicp:ProgramLoudness", each.value) +
        property("urn:mpeg:mpegB:cicp:AnchorLoudness", each.value) + rangeRepresentation(1)))));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->getRepresentations()[0]->programLoudness, each.loudness);
    EXPECT_EQ(manifest->getRepresentations()[0]->anchorLoudness, each.loudness);
    EXPECT_EQ(manifest->getProgramLoudness(), each.loudness);
    // Program and anchor loudness are given the same text, so the unreadable value is logged
    // twice.
    EXPECT_EQ(log.containing("exception parsing value (x LUFS) = ").size(), each.logged ? 2u : 0u);
  }

  // MPD level: the value up to its first space, or whole.
  const auto roles = [](const std::string& program, const std::string& anchor) {
    // Writes the MPD-level form, where loudness sits in Role elements under ProgramInformation and
    // not in properties of an adaptation set.
    return "<ProgramInformation><Role schemeIdUri=\"urn:mpeg:mpegB:cicp:ProgramLoudness\" "
           "value=\"" +
           program + "\"/><Role schemeIdUri=\"urn:mpeg:mpegB:cicp:AnchorLoudness\" value=\"" +
           anchor + "\"/></ProgramInformation>\n";
  };
  const auto mpdLevel =
      translated(onDemandMpd(period(adaptationSet(rangeRepresentation(1))),
                             test::kTenSecondsInFourSecondSegments, roles("-14.5", "-9 LUFS")));
  ASSERT_TRUE(mpdLevel);
  // Here the bare -14.5 is accepted, unlike on the adaptation set, and -9 LUFS is cut at its space
  // and read as -9.
  EXPECT_EQ(mpdLevel->getProgramLoudness(), -14.5);
  EXPECT_EQ(mpdLevel->getAnchorLoudness(), -9.0);

  LogCapture log;
  const auto unreadable =
      translated(onDemandMpd(period(adaptationSet(rangeRepresentation(1))),
                             test::kTenSecondsInFourSecondSegments, roles("loud", "")));
  ASSERT_TRUE(unreadable);
  // Loudness that cannot be read stays unset and does not cost the manifest. The anchor's failure
  // logs the same words as the program's, hence the two lines expected.
  EXPECT_FALSE(unreadable->getProgramLoudness());
  EXPECT_FALSE(unreadable->getAnchorLoudness());
  EXPECT_EQ(log.containing("Failed to parse program loudness from DASH manifest").size(), 2u);
}

TEST_F(DASHParserTest, UnreadableManifestsFailWithoutThrowing) {
  // The depth is passed as text, so that a row can give a value without digits or one too large
  // for an int, such as 99999999999.
  const auto withBitDepth = [](const std::string& value) {
    return onDemandMpd(period(adaptationSet(rangeRepresentation(
        1, kAacAttributes, "https://cdn.test/a", 3, property("tvn-music:bitDepth", value)))));
  };
  // 2019-02-30 has the right form but names no real day, so an expiry has to be checked against
  // the calendar as well as by its pattern.
  const auto withExpiry = [](const std::string& expiry) {
    return onDemandMpd(period(adaptationSet(
        "<ContentProtection schemeIdUri=\"" + std::string(kWidevine) + "\" expires=\"" + expiry +
        "\"><cenc:pssh>AAAA</cenc:pssh></ContentProtection>" + rangeRepresentation(1))));
  };
  // Has an address but nothing that describes its segments, neither a list nor a template.
  const std::string noSegmentList =
      "<Representation bandwidth=\"1\" codecs=\"mp4a.40.2\"><BaseURL>https://cdn.test/a</BaseURL>"
      "</Representation>";
  const std::string emptySegmentList =
      "<Representation bandwidth=\"1\" codecs=\"mp4a.40.2\"><SegmentList>"
      "<Initialization sourceURL=\"https://cdn.test/i\"/></SegmentList></Representation>";
  // The first segment's address is absolute and the second's is relative, so the check has to go
  // beyond the first entry of the list.
  const std::string relativeSegment =
      "<Representation bandwidth=\"1\" codecs=\"mp4a.40.2\"><SegmentList>"
      "<Initialization sourceURL=\"https://cdn.test/i\"/><SegmentURL "
      "media=\"https://cdn.test/1.m4s\"/>"
      "<SegmentURL media=\"index0.m4s\"/></SegmentList></Representation>";
  // Has a child element but no Representation. In its row it stands beside a set that is complete,
  // and the manifest is refused all the same.
  const std::string emptySet =
      "<AdaptationSet mimeType=\"audio/mp4\"><SupplementalProperty schemeIdUri=\"s\" value=\"v\"/>"
      "</AdaptationSet>";

  struct Case {
    const char* name;
    std::string text;
    Error::Code code;
    const char* logged;
  };
  // The rows are translated without a manifest address, so a relative URL has nothing to be
  // resolved against and is refused. The root that is not an MPD is padded with 200 spaces,
  // because texts below 128 bytes are turned down for their length and would not show what happens
  // to a foreign root.
  const Case cases[] = {
      {"bit depth without digits", withBitDepth("deep"), Error::kManifestParsingFailed,
       "Failed to parse DASH manifest. "},
      {"bit depth beyond int", withBitDepth("99999999999"), Error::kManifestParsingFailed,
       "Failed to parse DASH manifest. "},
      {"expiry on a day that does not exist", withExpiry("2019-02-30T00:00:00Z"),
       Error::kManifestParsingFailed, "Failed to parse DASH manifest. "},
      {"expiry that is no date", withExpiry("soon"), Error::kManifestParsingFailed,
       "Failed to parse DASH manifest. "},
      {"representation without segment list", onDemandMpd(period(adaptationSet(noSegmentList))),
       Error::kManifestParsingFailed, "no segment list"},
      {"representation without fragments", onDemandMpd(period(adaptationSet(emptySegmentList))),
       Error::kManifestParsingFailed, "no fragments"},
      {"no segment duration anywhere",
       onDemandMpd(period(adaptationSet(urlRepresentation(1, "https://cdn.test/"))),
                   "mediaPresentationDuration=\"PT5S\""),
       Error::kManifestParsingFailed,
       "Failed to parse DASH manifest. A representation has neither maxSegmentDuration nor a "
       "SegmentList duration"},
      {"relative segment URL", onDemandMpd(period(adaptationSet(relativeSegment))),
       Error::kManifestParsingFailed,
       "Failed to parse DASH manifest. SegmentURL is not an absolute URL: index0.m4s"},
      {"relative initialization URL",
       onDemandMpd(period(adaptationSet(urlRepresentation(1, "media/")))),
       Error::kManifestParsingFailed,
       "Failed to parse DASH manifest. Initialization URL is not an absolute URL: media/init.mp4"},
      {"relative base URL of byte ranges",
       onDemandMpd(period(adaptationSet(rangeRepresentation(1, kAacAttributes, "a.mp4")))),
       Error::kManifestParsingFailed,
       "Failed to parse DASH manifest. BaseURL is not an absolute URL: a.mp4"},
      {"adaptation set without representations",
       onDemandMpd(period(adaptationSet(rangeRepresentation(1)) + emptySet)),
       Error::kManifestParsingFailed, "no representation"},
      {"no period", onDemandMpd("<ProgramInformation></ProgramInformation>"),
       Error::kManifestParsingFailed, "Failed to parse DASH manifest. Period is null."},
      {"root that is not an MPD", "<?xml version=\"1.0\"?>" + std::string(200, ' ') + "<Feed/>",
       Error::kManifestParsingFailed, "Failed to parse DASH manifest. Period is null."},
      {"period without adaptation sets", onDemandMpd(period("")), Error::kManifestParsingFailed,
       "Failed to parse DASH manifest. No adaptation set was found"},
      {"text below 128 bytes", "<MPD/>", Error::kManifestParsingFailed,
       "Failed to parse DASH manifest. Return status: STATUS_INVALID_ARG"},
      {"broken XML", onDemandMpd(period(adaptationSet("<Representation"))),
       Error::kManifestParsingFailed,
       "Failed to parse DASH manifest. Return status: STATUS_PARSER_ERROR"},
      {"a status without a name", onDemandMpd(plenkor::testing::repeated("<Period/>", 11)),
       Error::kManifestParsingFailed, "Return status: UNDEFINED_RETURN_STATUS"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    LogCapture log;
    // An exception that left the parser would fail the test at this call; failures have to arrive
    // through the error callback.
    const Translated result = translate(each.text);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->getCode(), each.code);
    // The error code is the same in all the rows, so the log text is what tells the reasons apart.
    EXPECT_FALSE(log.containing(each.logged).empty());
  }
  // These two names are checked directly, without a manifest that provokes the status. The last
  // row above shows what the log says for a status that has no name.
  EXPECT_EQ(DASHParser::statusName(STATUS_OUT_OF_MEMORY), "STATUS_OUT_OF_MEMORY");
  EXPECT_EQ(DASHParser::statusName(STATUS_INTERNAL_ERROR), "STATUS_INTERNAL_ERROR");
}

// Manifests written elsewhere: templates at the period, adaptation set and
// representation levels (the inner attribute winning), timelines with
// repeats, every identifier with widths, and each address resolved against
// the BaseURLs around it and the manifest's own address.
TEST_F(DASHParserTest, SegmentTemplatesOfEveryLevelGiveResolvedTimedFragments) {
  // From /shows/list/m.mpd the outer BaseURL ../ leads to /shows/, and the period's media/ leads
  // on to /shows/media/. The manifest's query does not appear in the resolved addresses.
  const std::string manifestUrl = "https://cdn.test/shows/list/m.mpd?sig=1";
  // For lo, the initialisation pattern comes from the period, the timescale 48000, the start
  // number 7 and the timeline from the set, and the media pattern from the representation. The
  // first timeline entry repeats once more, giving two segments of 96000 / 48000 = 2 s, and the
  // second entry adds one of 1 s.
  const std::string text = onDemandMpd(
      "<BaseURL>../</BaseURL><Period><BaseURL>media/</BaseURL>"
      "<SegmentTemplate timescale=\"1000\" initialization=\"init-$RepresentationID$.mp4\"/>"
      "<AdaptationSet mimeType=\"audio/mp4\">"
      "<SegmentTemplate timescale=\"48000\" startNumber=\"7\" media=\"as-$Number$.m4s\">"
      "<SegmentTimeline><S t=\"0\" d=\"96000\" r=\"1\"/><S "
      "d=\"48000\"/></SegmentTimeline></SegmentTemplate>"
      "<Representation id=\"lo\" bandwidth=\"64000\" codecs=\"mp4a.40.2\">"
      "<SegmentTemplate "
      "media=\"$RepresentationID$/$Time%08d$-$Number%03d$-$Bandwidth$.m4s\"/></Representation>"
      "<Representation id=\"hi\" bandwidth=\"128000\" codecs=\"mp4a.40.2\">"
      "<BaseURL>https://other.test/hi/</BaseURL>"
      "<SegmentTemplate timescale=\"1000\" duration=\"2000\" "
      "media=\"$Number%02d$.m4s\"/></Representation>"
      "</AdaptationSet></Period>\n",
      "mediaPresentationDuration=\"PT5S\"");
  const Translated result = translate(text, std::nullopt, manifestUrl);
  ASSERT_FALSE(result.error) << *result.error;
  ASSERT_TRUE(result.manifest);

  const StreamMetadata& low = result.stream(0);
  EXPECT_EQ(low.initialization.uri.toString(), "https://cdn.test/shows/media/init-lo.mp4");
  // $Time$ is written in units of the timescale and not in milliseconds, so the second segment, at
  // 2 s, reads 00096000 with a width of 8. $Number$ runs 7, 8, 9 from the start number and is
  // padded to three digits.
  const struct {
    const char* uri;
    int64_t startMs;
    int64_t endMs;
  } lowFragments[] = {
      {"https://cdn.test/shows/media/lo/00000000-007-64000.m4s", 0, 2000},
      {"https://cdn.test/shows/media/lo/00096000-008-64000.m4s", 2000, 4000},
      {"https://cdn.test/shows/media/lo/00192000-009-64000.m4s", 4000, 5000},
  };
  ASSERT_EQ(low.fragments.size(), std::size(lowFragments));
  for (size_t i = 0; i < low.fragments.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(low.fragments[i].uri.toString(), lowFragments[i].uri);
    EXPECT_EQ(low.fragments[i].startTimeMs, lowFragments[i].startMs);
    EXPECT_EQ(low.fragments[i].endTimeMs, lowFragments[i].endMs);
    EXPECT_EQ(low.fragments[i].index, i);
  }

  // Its own timescale and duration over the timeline around it; the last
  // segment ends with the presentation.
  const StreamMetadata& high = result.stream(1);
  // The representation's BaseURL is absolute and so replaces the ones around it. That also applies
  // to the initialisation pattern, although the pattern itself is inherited from the period.
  EXPECT_EQ(high.initialization.uri.toString(), "https://other.test/hi/init-hi.mp4");
  ASSERT_EQ(high.fragments.size(), 3u);
  // 5 s in segments of 2000 / 1000 = 2 s make three segments. The start number 7 still comes from
  // the set, which gives 07 to 09.
  EXPECT_EQ(high.fragments[0].uri.toString(), "https://other.test/hi/07.m4s");
  EXPECT_EQ(high.fragments[2].uri.toString(), "https://other.test/hi/09.m4s");
  EXPECT_EQ(high.fragments[2].startTimeMs, 4000);
  EXPECT_EQ(high.fragments[2].endTimeMs, 5000);
}

TEST_F(DASHParserTest, TemplatesThatDescribeNoFragmentsAreRefusedWithTheirReason) {
  // Puts one segment description into a single representation. The MPD's attributes are passed
  // separately, so a row can leave the presentation's duration out.
  const auto withTemplate = [](const std::string& segmentTemplate, const std::string& attributes) {
    return onDemandMpd(
        period(adaptationSet("<Representation id=\"a\" bandwidth=\"1\" codecs=\"mp4a.40.2\">" +
                             segmentTemplate + "</Representation>")),
        attributes);
  };
  const std::string duration = "mediaPresentationDuration=\"PT5S\"";
  // A plain segment duration and a repeat of -1 both need the presentation's duration to know
  // where to stop, and those rows omit it. 4000000000 repeats would mean 4000000001 segments. The
  // row about times starts 615 units below the largest unsigned 64-bit value,
  // 18446744073709551615, so its very first segment of 1000 units runs past it.
  const struct {
    const char* name;
    std::string text;
    const char* logged;
  } cases[] = {
      {"neither timeline nor duration",
       withTemplate("<SegmentTemplate initialization=\"i.mp4\" media=\"$Number$.m4s\"/>", duration),
       "A segment template has neither a SegmentTimeline nor a duration"},
      {"duration without the presentation's",
       withTemplate(
           "<SegmentTemplate duration=\"2\" initialization=\"i.mp4\" media=\"$Number$.m4s\"/>", ""),
       "A segment template with a duration needs the presentation's duration"},
      {"unknown identifier",
       withTemplate(
           "<SegmentTemplate duration=\"2\" initialization=\"i.mp4\" media=\"$SubNumber$.m4s\"/>",
           duration),
       "the identifier $SubNumber$ is not supported"},
      {"no media template",
       withTemplate("<SegmentTemplate duration=\"2\" initialization=\"i.mp4\"/>", duration),
       "A segment template has no media template"},
      {"single file with a segment index",
       withTemplate(
           "<SegmentBase indexRange=\"800-1000\"><Initialization range=\"0-799\"/></SegmentBase>",
           duration),
       "SegmentBase (one file with a segment index) is not supported"},
      {"a repeat without end",
       withTemplate(
           "<SegmentTemplate initialization=\"i.mp4\" media=\"$Number$.m4s\"><SegmentTimeline>"
           "<S d=\"2\" r=\"-1\"/></SegmentTimeline></SegmentTemplate>",
           ""),
       "A SegmentTimeline entry repeats without an end"},
      {"too many segments",
       withTemplate(
           "<SegmentTemplate initialization=\"i.mp4\" media=\"$Number$.m4s\"><SegmentTimeline>"
           "<S d=\"2\" r=\"4000000000\"/></SegmentTimeline></SegmentTemplate>",
           duration),
       "A segment template describes more than"},
      {"times past the largest",
       withTemplate(
           "<SegmentTemplate initialization=\"i.mp4\" media=\"$Time$.m4s\"><SegmentTimeline>"
           "<S t=\"18446744073709551000\" d=\"1000\" r=\"5\"/></SegmentTimeline></SegmentTemplate>",
           duration),
       "A segment template's segments run past the largest time"},
      {"timeline entry without duration",
       withTemplate(
           "<SegmentTemplate initialization=\"i.mp4\" media=\"$Number$.m4s\"><SegmentTimeline>"
           "<S t=\"0\"/></SegmentTimeline></SegmentTemplate>",
           duration),
       "A SegmentTimeline entry has no duration"},
      {"relative addresses without the manifest's",
       withTemplate(
           "<SegmentTemplate duration=\"2\" initialization=\"i.mp4\" media=\"$Number$.m4s\"/>",
           duration),
       "Failed to parse DASH manifest. Initialization URL is not an absolute URL: i.mp4"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    LogCapture log;
    // rfind with position 0 tests for a prefix. The row whose name begins with "relative" gets no
    // manifest address. The others get one, so that their own reason comes up and not that of an
    // unresolved address.
    const Translated result =
        translate(each.text, std::nullopt,
                  std::string(each.name).rfind("relative", 0) == 0 ? "" : "https://cdn.test/m.mpd");
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->getCode(), Error::kManifestParsingFailed);
    EXPECT_FALSE(log.containing(each.logged).empty());
  }
}

// Declared ahead because the next test calls it, while its definition follows that test.
Fragment::Ptr loadedFragment(int32_t index, int64_t endSamples, int64_t leadInSamples,
                             int32_t rate);

// A template of more segments than a list of them would hold cheaply (two
// weeks of 2 s segments) plays: each segment's address and times are worked
// out from the template when asked for, at the first, a middle and the last
// segment alike, a position deep in the track finds its segment, and a
// loaded fragment's own times are kept for it alone.
TEST_F(DASHParserTest, LongTemplatesGiveEverySegmentFromTheTemplate) {
  // 604800 segments of 2 s make 1209600 s, which is 14 days.
  constexpr int64_t kSegments = 604800;
  // The presentation's duration is derived from the segment count, so the three forms below have
  // to describe the same 604800 segments.
  const auto withTemplate = [](const std::string& segmentTemplate) {
    return onDemandMpd(period(adaptationSet("<Representation id=\"a\" bandwidth=\"64000\" "
                                            "codecs=\"mp4a.40.2\">" +
                                            segmentTemplate + "</Representation>")),
                       "mediaPresentationDuration=\"PT" + std::to_string(kSegments * 2) + "S\"");
  };
  // The expected address is computed by a plain function pointer. The lambdas in the rows capture
  // nothing, which is what allows them to convert to one.
  const struct {
    const char* name;
    std::string text;
    // The address of segment n (from 0).
    std::string (*uri)(int64_t);
  } cases[] = {
      {"a duration",
       withTemplate("<SegmentTemplate timescale=\"48000\" duration=\"96000\" startNumber=\"3\" "
                    "initialization=\"i.mp4\" media=\"s/$Number%07d$.m4s\"/>"),
       [](int64_t n) {
         // Numbering starts at 3, so segment 0 is 0000003, and the last one, n = 604799, is
         // 0604802 once padded to seven digits.
         std::string number = std::to_string(n + 3);
         return "https://cdn.test/s/" + std::string(7 - number.size(), '0') + number + ".m4s";
       }},
      {"a timeline of one repeated entry",
       withTemplate("<SegmentTemplate timescale=\"48000\" initialization=\"i.mp4\" "
                    "media=\"t-$Time$.m4s\"><SegmentTimeline><S t=\"0\" d=\"96000\" r=\"" +
                    std::to_string(kSegments - 1) + "\"/></SegmentTimeline></SegmentTemplate>"),
       [](int64_t n) { return "https://cdn.test/t-" + std::to_string(n * 96000) + ".m4s"; }},
      {"a timeline whose last entry repeats to the end",
       withTemplate("<SegmentTemplate timescale=\"48000\" initialization=\"i.mp4\" "
                    "media=\"$Number$-$Time$.m4s\"><SegmentTimeline><S t=\"0\" d=\"96000\"/>"
                    "<S d=\"96000\" r=\"-1\"/></SegmentTimeline></SegmentTemplate>"),
       [](int64_t n) {
         // Without a startNumber the numbers begin at 1, while the times begin at 0, so segment 1
         // is named 2-96000.
         return "https://cdn.test/" + std::to_string(n + 1) + "-" + std::to_string(n * 96000) +
                ".m4s";
       }},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const std::shared_ptr<DASHManifest> made = translated(each.text, "https://cdn.test/m.mpd");
    ASSERT_TRUE(made);
    DASHManifest& manifest = *made;
    // The count must be exact: a repeat of -1 is filled up to the presentation's end and may
    // neither stop short of it nor add a segment beyond it.
    ASSERT_EQ(manifest.getFragmentCount(), kSegments);
    EXPECT_EQ(manifest.getDurationMs(), kSegments * 2000);
    // Index 1 matters for the last form, where it is the first segment from the repeating entry,
    // after the single segment of the entry before it.
    for (const int64_t n : {int64_t{0}, int64_t{1}, kSegments / 2, kSegments - 1}) {
      SCOPED_TRACE(n);
      const FragmentLocator fragment = manifest.getFragment(static_cast<int32_t>(n), 0);
      EXPECT_EQ(fragment.uri.toString(), each.uri(n));
      EXPECT_EQ(fragment.startTimeMs, n * 2000);
      EXPECT_EQ(fragment.endTimeMs, (n + 1) * 2000);
      EXPECT_EQ(fragment.index, static_cast<uint32_t>(n));
      EXPECT_EQ(fragment.trackUri.toString(), mTrack.getURI().toString());
      // A position inside it, and its end, find it.
      for (const int64_t at : {n * 2000 + 1234, (n + 1) * 2000}) {
        FragmentLocator found;
        ASSERT_TRUE(manifest.getFragmentAt(at, 0, found));
        // For n = 1 the two positions are 3234 and 4000. An end belongs to the segment it closes,
        // so 4000 gives 1 and not 2.
        EXPECT_EQ(found.index, static_cast<uint32_t>(n));
        EXPECT_EQ(found.uri.toString(), each.uri(n));
      }
    }
    FragmentLocator past;
    // One millisecond past the end of the last segment there is nothing to find.
    EXPECT_FALSE(manifest.getFragmentAt(kSegments * 2000 + 1, 0, past));

    // A loaded middle fragment that ends 20 ms early: its times change, its
    // neighbours' do not.
    const int32_t middle = static_cast<int32_t>(kSegments / 2);
    // 960 samples at 48 kHz are the 20 ms. The lead-in of 0 keeps the template's growth, tested
    // further down, out of this case.
    const Fragment::Ptr loaded =
        loadedFragment(middle, (int64_t{middle} + 1) * 96000 - 960, 0, 48000);
    manifest.updateFragmentTimes(loaded);
    const FragmentLocator changed = manifest.getFragment(middle, 0);
    // Both times are taken over from the loaded fragment, the start as well as the end.
    EXPECT_EQ(changed.startTimeMs, loaded->getStartTimeMs());
    EXPECT_EQ(changed.endTimeMs, loaded->getLastCoveredMs());
    EXPECT_LT(changed.endTimeMs, (int64_t{middle} + 1) * 2000);
    // The address still comes from the template: correcting a segment's times must leave the rest
    // of its locator as it was.
    EXPECT_EQ(changed.uri.toString(), each.uri(middle));
    EXPECT_EQ(manifest.getFragment(middle + 1, 0).startTimeMs, (int64_t{middle} + 1) * 2000);
    EXPECT_EQ(manifest.getFragment(middle - 1, 0).endTimeMs, int64_t{middle} * 2000);
  }
}

// A loaded fragment at `index` whose audio ends `endSamples` at 48 kHz into
// the track's timeline, from an initialisation segment with `leadInSamples`
// of lead-in at `rate`.
Fragment::Ptr loadedFragment(int32_t index, int64_t endSamples, int64_t leadInSamples,
                             int32_t rate) {
  // The context serves here to carry a time base and is not opened. avcodec_free_context wants the
  // address of a pointer it can clear, and the deleter's own parameter provides one.
  std::shared_ptr<AVCodecContext> context(
      avcodec_alloc_context3(nullptr), [](AVCodecContext* each) { avcodec_free_context(&each); });
  context->pkt_timebase = AVRational{1, 48000};
  // Loaded at quality index 0, so a change seen at another quality index is the manifest's doing
  // and not a direct effect of this fragment.
  auto fragment = Fragment::create(context, index, 0, 0, Error(Error::kNoError));
  std::shared_ptr<AVPacket> packet(av_packet_alloc(),
                                   [](AVPacket* each) { av_packet_free(&each); });
  // A single packet of 1024 samples, placed so that it ends at endSamples: for 287744 it starts at
  // 286720.
  packet->duration = 1024;
  packet->pts = endSamples - packet->duration;
  // The position is given in milliseconds, rounded down: 286720 * 1000 / 48000 is 5973. The packet
  // itself keeps the exact sample position.
  fragment->addPacket(packet->pts * 1000 / 48000, packet);
  // The lead-in has a rate of its own, which need not be the 48 kHz of the packets; one case below
  // gives it at 44100.
  fragment->setMediaLeadIn(leadInSamples, rate);
  return fragment;
}

// A template counted from the presentation's length lays its segments out on
// the media's timeline. Where the media starts later on that timeline than
// the presentation (an edit list's lead-in), the last segment listed tells
// whether the presentation's end lies in one more: its last packet runs past
// the segment's end there (the packager cut the next packet into a segment of
// its own) and ends before the presentation's end. Then every
// representation's list grows by the segments the presentation's end reaches,
// and by no other; otherwise nothing grows, and no segment that was never
// made is asked for.
TEST_F(DASHParserTest, AMediaLeadInLengthensATemplateWhoseLastSegmentEndsShort) {
  // The template sits on the adaptation set and both representations are empty elements, so they
  // share it and differ in what $RepresentationID$ puts into the addresses.
  const auto withTemplate = [](const std::string& segmentTemplate, const std::string& length) {
    return onDemandMpd(
        period(adaptationSet(segmentTemplate +
                             "<Representation id=\"a\" bandwidth=\"64000\" codecs=\"mp4a.40.2\"/>"
                             "<Representation id=\"b\" bandwidth=\"128000\" "
                             "codecs=\"mp4a.40.2\"/>")),
        "mediaPresentationDuration=\"" + length + "\"");
  };
  // ffmpeg's form.
  const std::string microseconds =
      "<SegmentTemplate timescale=\"1000000\" duration=\"2000000\" "
      "initialization=\"i-$RepresentationID$.m4s\" media=\"c-$RepresentationID$-$Number%05d$.m4s\" "
      "startNumber=\"1\"/>";
  // 6 s at 48 kHz are 288000 samples. In the first case the packet ends at 287744, short of the
  // presentation's end, but with the lead-in of 1024 it ends at 288768 on the media's timeline,
  // past the end of the third segment. Both conditions hold, so a fourth segment is added.
  const struct {
    const char* name;
    std::string text;
    // With a lead-in of 256 the packet ends at 287744 + 256 = 288000, exactly on the segment's end
    // and not past it, so nothing is added. With no lead-in it ends before the segment does.
    int64_t leadInSamples;
    // Rate of the lead-in, needed to turn it into time: 2048 samples at 44100 are about 46.4 ms,
    // and 4000 less that gives the start of 3953 expected in the case with the offset.
    int32_t rate;
    // The count before the update is the length divided by 2 s and rounded up, so 6.5 s lists four
    // segments. They reach to 8 s on the media's timeline, and a lead-in of 21 ms leaves the
    // presentation's end inside the last one.
    size_t listed;
    // The fragment loaded, and where its audio ends (48 kHz samples).
    int32_t loadedIndex;
    // Counted from the presentation's start, without the lead-in. An end of 288768 lies past
    // 288000, so the audio already covers the presentation. In the case that loads segment 0 the
    // packet also crosses its segment's end, but that says nothing about the last segment, and
    // nothing is added.
    int64_t loadedEnd;
    // The count after the update. Where it equals the count before, nothing was added; the
    // timeline case belongs here, since a timeline names its segments outright.
    size_t grown;
    // The first fragment added, at the higher quality: its address and times.
    const char* addedUri;
    // The added segment starts where the last listed one ends, moved back by the lead-in: 6000 ms
    // less 1024 / 48 = 21.3 ms gives 5978 once rounded down. It ends with the presentation.
    int64_t addedStartMs;
    int64_t addedEndMs;
  } cases[] = {
      // AAC: the last packet listed lies across the segment's end (6 s on
      // the media's timeline), and the presentation goes on after it.
      {"6 s of 2 s segments, the last ending short", withTemplate(microseconds, "PT6.0S"), 1024,
       48000, 3, 2, 287744, 4, "https://cdn.test/c-b-00004.m4s", 5978, 6000},
      // E-AC-3: the last packet ends on the segment's end; the manifest's
      // length counted the lead-in.
      {"the last packet ends on its segment's end", withTemplate(microseconds, "PT6.0S"), 256,
       48000, 3, 2, 287744, 3, nullptr, 0, 0},
      {"the last packet reaches the presentation's end", withTemplate(microseconds, "PT6.0S"), 1024,
       48000, 3, 2, 288768, 3, nullptr, 0, 0},
      {"the lead-in told by an earlier segment", withTemplate(microseconds, "PT6.0S"), 1024, 48000,
       3, 0, 96256, 3, nullptr, 0, 0},
      {"the lead-in stays in the last segment", withTemplate(microseconds, "PT6.5S"), 1024, 48000,
       4, 3, 311296, 4, nullptr, 0, 0},
      {"no lead-in", withTemplate(microseconds, "PT6.0S"), 0, 48000, 3, 2, 287744, 3, nullptr, 0,
       0},
      {"a presentation time offset",
       withTemplate("<SegmentTemplate timescale=\"48000\" duration=\"96000\" "
                    "presentationTimeOffset=\"96000\" startNumber=\"5\" "
                    "initialization=\"i.m4s\" media=\"$RepresentationID$-$Number$.m4s\"/>",
                    "PT4S"),
       2048, 44100, 2, 1, 190000, 3, "https://cdn.test/b-7.m4s", 3953, 4000},
      {"a timeline names every segment",
       withTemplate("<SegmentTemplate timescale=\"48000\" initialization=\"i.m4s\" "
                    "media=\"$Number$.m4s\"><SegmentTimeline><S t=\"0\" d=\"96000\" "
                    "r=\"2\"/></SegmentTimeline></SegmentTemplate>",
                    "PT6S"),
       1024, 48000, 3, 2, 287744, 3, nullptr, 0, 0},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const Translated result = translate(each.text, std::nullopt, "https://cdn.test/m.mpd");
    ASSERT_FALSE(result.error) << *result.error;
    ASSERT_TRUE(result.manifest);
    DASHManifest& manifest = *result.manifest;
    ASSERT_EQ(manifest.getFragmentCount(), static_cast<int32_t>(each.listed));
    // Read before the update, because added segments must not make the track any longer.
    const int64_t durationMs = manifest.getDurationMs();

    manifest.updateFragmentTimes(
        loadedFragment(each.loadedIndex, each.loadedEnd, each.leadInSamples, each.rate));
    EXPECT_EQ(manifest.getFragmentCount(), static_cast<int32_t>(each.grown));
    EXPECT_EQ(result.stream(0).fragments.size(), each.grown);
    // The fragment was loaded at quality index 0, yet the other representation has to grow as
    // well, so that both keep the same number of segments across a quality switch.
    EXPECT_EQ(result.stream(1).fragments.size(), each.grown);
    // The presentation is as long as its manifest says.
    EXPECT_EQ(manifest.getDurationMs(), durationMs);
    if (each.addedUri != nullptr) {
      // The first index that did not exist before, read at the quality that was not loaded. In the
      // case with the offset its number is the start number 5 plus 2, hence b-7.
      const FragmentLocator added = manifest.getFragment(static_cast<int32_t>(each.listed), 1);
      EXPECT_EQ(added.uri.toString(), each.addedUri);
      EXPECT_EQ(added.index, each.listed);
      EXPECT_EQ(added.startTimeMs, each.addedStartMs);
      EXPECT_EQ(added.endTimeMs, each.addedEndMs);
    }
  }
}

// One file per representation with a segment index: the caller that reads
// indexes gets each representation's initialisation range and its index
// (inner SegmentBase attributes over the adaptation set's), no fragments
// yet; every other caller, and the exported record parser, refuse it as
// before.
TEST_F(DASHParserTest, SegmentBaseRepresentationsComeWithTheirIndexForTheCallerToRead) {
  // The set's SegmentBase gives the timescale, the offset and an initialisation of 0 to 799.
  // Representation b replaces that initialisation with 0 to 699, while a adds its index range and
  // keeps the rest. b is listed first but has the higher bandwidth, so a comes out at index 0.
  const std::string text = onDemandMpd(
      period(adaptationSet("<SegmentBase timescale=\"1000\" "
                           "presentationTimeOffset=\"500\"><Initialization range=\"0-799\"/>"
                           "</SegmentBase>"
                           "<Representation id=\"b\" bandwidth=\"128000\" "
                           "codecs=\"mp4a.40.2\"><BaseURL>b.mp4</BaseURL>"
                           "<SegmentBase indexRange=\"700-799\"><Initialization "
                           "range=\"0-699\"/></SegmentBase></Representation>"
                           "<Representation id=\"a\" bandwidth=\"64000\" "
                           "codecs=\"mp4a.40.2\"><BaseURL>a.mp4</BaseURL>"
                           "<SegmentBase indexRange=\"800-899\"/></Representation>")),
      "mediaPresentationDuration=\"PT5S\"");
  std::shared_ptr<DASHManifest> manifest;
  // Called directly, because translate() leaves the last argument at its default, and under that
  // default this same text is refused.
  DASHParser::parseOnDemandManifest(
      text, mTrack,
      [&](std::shared_ptr<TrackManifest> parsed) {
        manifest = std::dynamic_pointer_cast<DASHManifest>(parsed);
      },
      [](const Error& error) { ADD_FAILURE() << error; }, std::nullopt,
      "https://cdn.test/album/m.mpd", DASHParser::SegmentIndexes::kReadByCaller);
  ASSERT_TRUE(manifest);
  const struct {
    // The rows are in bandwidth order. In both of them the index begins at the byte right after
    // the initialisation.
    const char* uri;
    uint64_t initEnd;
    uint64_t indexStart;
    uint64_t indexEnd;
  } rows[] = {{"https://cdn.test/album/a.mp4", 799, 800, 899},
              {"https://cdn.test/album/b.mp4", 699, 700, 799}};
  ASSERT_EQ(manifest->getRepresentations().size(), 2u);
  EXPECT_TRUE(manifest->hasByteRanges());
  for (size_t q = 0; q < 2; ++q) {
    SCOPED_TRACE(q);
    const StreamMetadata& stream = *manifest->getRepresentations()[q];
    EXPECT_EQ(stream.initialization.uri.toString(), rows[q].uri);
    EXPECT_EQ(stream.initialization.rangeStart, 0u);
    EXPECT_EQ(stream.initialization.rangeEnd, rows[q].initEnd);
    // The index itself describes the segments, so none can be listed before the caller has read
    // it.
    EXPECT_TRUE(stream.fragments.empty());
    ASSERT_TRUE(stream.segmentIndex);
    EXPECT_EQ(stream.segmentIndex->locator.uri.toString(), rows[q].uri);
    EXPECT_EQ(stream.segmentIndex->locator.rangeStart, rows[q].indexStart);
    EXPECT_EQ(stream.segmentIndex->locator.rangeEnd, rows[q].indexEnd);
    EXPECT_EQ(stream.segmentIndex->locator.representationIndex, static_cast<int32_t>(q));
    EXPECT_EQ(stream.segmentIndex->locator.trackUri, mTrack.getURI());
    EXPECT_EQ(stream.segmentIndex->timescale, 1000u);
    EXPECT_EQ(stream.segmentIndex->presentationTimeOffset, 500u);
    // The presentation's 5 s, handed on in milliseconds. The timescale and offset above come from
    // the set's element, as neither representation repeats them.
    EXPECT_EQ(stream.segmentIndex->presentationDurationMs, 5000);
  }

  {
    LogCapture log;
    // The same text in the default mode, where the element is refused as a whole.
    const Translated refused = translate(text, std::nullopt, "https://cdn.test/album/m.mpd");
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->getCode(), Error::kManifestParsingFailed);
    EXPECT_FALSE(
        log.containing("SegmentBase (one file with a segment index) is not supported").empty());
  }
  DashMpd* tree = nullptr;
  // The record parser reports the refusal through its return value. The out pointer must still be
  // null afterwards, so there is no tree for the caller to release.
  EXPECT_EQ(parseDashManifest(&tree, text.data(), static_cast<int32_t>(text.size()), ~0u),
            STATUS_MPD_NO_SEGMENT_LIST);
  EXPECT_EQ(tree, nullptr);

  // What the index cannot be read without.
  const struct {
    const char* name;
    // 199-100 is turned down for its order, and 100 because a single number is no range.
    // 100-99999999 is well formed but spans 99999900 bytes, far above the limit of 1048576 that
    // the message names.
    const char* segmentBase;
    const char* logged;
  } refusals[] = {
      {"no index range", "<SegmentBase><Initialization range=\"0-99\"/></SegmentBase>",
       "A SegmentBase has no indexRange"},
      {"no initialization", "<SegmentBase indexRange=\"100-199\"/>",
       "A SegmentBase has no Initialization range"},
      {"a range backwards",
       "<SegmentBase indexRange=\"199-100\"><Initialization range=\"0-99\"/></SegmentBase>",
       "SegmentBase@indexRange ends before it starts: 199-100"},
      {"not a range",
       "<SegmentBase indexRange=\"100\"><Initialization range=\"0-99\"/></SegmentBase>",
       "SegmentBase@indexRange is not a byte range: 100"},
      {"an index too large to be one",
       "<SegmentBase indexRange=\"100-99999999\"><Initialization range=\"0-99\"/></SegmentBase>",
       "A SegmentBase indexRange of more than 1048576 bytes cannot be a segment index: "
       "100-99999999"},
  };
  for (const auto& each : refusals) {
    SCOPED_TRACE(each.name);
    LogCapture log;
    std::optional<Error> error;
    // Parsed in the mode that accepts SegmentBase, so the reasons found are about what the element
    // lacks and not about the element as such.
    DASHParser::parseOnDemandManifest(
        onDemandMpd(
            period(adaptationSet("<Representation id=\"a\" bandwidth=\"1\" codecs=\"mp4a.40.2\">" +
                                 std::string(each.segmentBase) + "</Representation>")),
            "mediaPresentationDuration=\"PT5S\""),
        mTrack, [](std::shared_ptr<TrackManifest>) { ADD_FAILURE() << "parsed"; },
        [&](const Error& e) { error = e; }, std::nullopt, "https://cdn.test/m.mpd",
        DASHParser::SegmentIndexes::kReadByCaller);
    // Filled in by the error callback. If that did not run, the assertion stops the test before
    // the optional is dereferenced.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->getCode(), Error::kManifestParsingFailed);
    EXPECT_FALSE(log.containing(each.logged).empty());
  }
}

}  // namespace
}  // namespace plenkor
