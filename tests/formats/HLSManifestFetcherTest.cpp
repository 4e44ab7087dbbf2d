// The HLS fetcher against the loopback service: playlists written by the
// tests and by ffmpeg's hls muxer, the variant a master playlist leads to,
// the answers that fail a fetch, and the locator road of "hlszeln".
#include "formats/HLSManifestFetcher.h"

#include "DashServiceFixture.h"
#include "HlsServiceContent.h"
#include "config/Config.h"
#include "config/ServiceEndpoints.h"
#include "formats/HLSManifest.h"
#include "services/Authenticator.h"
#include "support/FakeLocator.h"
#include "support/ScopedSettings.h"
#include "support/ServedFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace plenkor {
namespace {

// Sent with every playlist servePlaylist puts up, and with the 403 page too, so that in the
// forbidden test nothing but the status sets the answer apart from a good one.
constexpr char kPlaylistType[] = "application/vnd.apple.mpegurl";

// Where a fetch ended, how often and on which pool.
struct HlsFetchOutcome {
  // Guards the fields below, because record() runs on a dispatcher thread while the test thread
  // sits in wait().
  std::mutex mutex;
  std::condition_variable changed;
  std::shared_ptr<HLSManifest> manifest;
  std::optional<Error> error;
  int callbacks = 0;
  Dispatcher::PoolType pool = Dispatcher::kUntrackedThread;

  // True once at least count callbacks have come in since the outcome was made, false when the
  // time limit passes first. The number is cumulative: a test that fetches twice with one outcome
  // waits for 1 and then for 2. A callback that came before the call is not missed, since the
  // predicate is checked before sleeping.
  bool wait(int count = 1) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, test::kPoolTimeout, [&] { return callbacks >= count; });
  }
  // Overwrites manifest and error together, so after a second fetch the outcome describes the
  // latest callback alone. The pool is read here because this runs on the thread that delivered
  // the callback.
  void record(std::shared_ptr<HLSManifest> received, std::optional<Error> failure) {
    std::lock_guard<std::mutex> lock(mutex);
    manifest = std::move(received);
    error = failure;
    pool = Dispatcher::currentPoolType();
    ++callbacks;
    changed.notify_all();
  }
};

// Tests serve playlists under their own names, run fetch() on an hlsurl address and then look at
// three things: the outcome, the requests the service counted, and the log. The service and the
// event list come from the base fixture.
class HLSManifestFetcherTest : public test::DashServiceFixture {
 protected:
  void TearDown() override {
    // The capture spans the whole test, so a thread check that failed on a pool thread, where no
    // expectation would notice it, still fails the test here.
    for (const CapturedRecord& record : mThreadChecks.containing("Thread check failed"))
      ADD_FAILURE() << record.message;
    test::DashServiceFixture::TearDown();
  }

  static std::shared_ptr<HLSManifestFetcher> fetcher(
      const std::string& uri, const std::shared_ptr<HlsFetchOutcome>& outcome) {
    // Both callbacks hold the outcome by shared pointer, so one that arrives after the test has
    // given up waiting still writes to a live object.
    return std::make_shared<HLSManifestFetcher>(
        URI(uri),
        [outcome](std::shared_ptr<TrackManifest> manifest) {
          // The cast yields null for any other kind of manifest, so a test that asserts the
          // manifest also checks its type.
          outcome->record(std::dynamic_pointer_cast<HLSManifest>(manifest), std::nullopt);
        },
        [outcome](const Error& error) { outcome->record(nullptr, error); });
  }

  // Fetches and waits for the outcome; then lets every pool run what is left,
  // so that a second callback would have been counted.
  static std::shared_ptr<HlsFetchOutcome> fetch(const std::string& uri) {
    auto outcome = std::make_shared<HlsFetchOutcome>();
    // The only reference held here is dropped at the end of this statement, so the test relies on
    // a running fetch keeping its fetcher alive until the callback.
    fetcher(uri, outcome)->fetch();
    EXPECT_TRUE(outcome->wait());
    // The IO pool goes first because work finishing there may still post to the main thread;
    // drained the other way round, a late callback could slip past the count below.
    EXPECT_TRUE(test::drain(Dispatcher::kIOThread));
    EXPECT_TRUE(test::drain(Dispatcher::kMainThread));
    EXPECT_EQ(outcome->callbacks, 1);
    return outcome;
  }

  // Serves the text at "/<name>" as a playlist, with the files module's steps.
  void servePlaylist(const std::string& name, const std::string& text,
                     const std::vector<std::string>& steps = {}) const {
    // The file takes the playlist's name, so serving a name again replaces its text. The rendition
    // test does so with one master playlist for all its cases.
    const std::string path = mFolder.path(name);
    ASSERT_TRUE(test::writeFileBytes(path, text));
    test::ServedFileOptions options = test::withSteps(steps);
    options.contentType = kPlaylistType;
    test::ServedFiles(service()).add(name, path, options);
  }

  // A media playlist of two segments whose URIs name the playlist.
  void serveMediaPlaylist(const std::string& name) const {
    // The lengths 2.0 s and 1.5 s differ on purpose of the sums: the tests expect a duration of
    // 3500 ms, which neither segment count nor target duration would give. Nothing is served at
    // the segment URIs by this helper.
    servePlaylist(name, "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n" + segmentOf(name, 0) +
                            "\n#EXTINF:1.5,\n" + segmentOf(name, 1) + "\n#EXT-X-ENDLIST\n");
  }

  // For "a.m3u8" and 1 the path is "/a.m3u8-seg1.ts", so a fragment's URI tells which playlist it
  // was read from. The rendition test cuts the playlist name out at "-seg", so the two must change
  // together.
  static std::string segmentOf(const std::string& playlist, int index) {
    return httpsBase() + "/" + playlist + "-seg" + std::to_string(index) + ".ts";
  }

  // The tag and its URI must be adjacent lines, as the URI belongs to the tag right before it. The
  // codec string given here is what the manifest later reports as "aac".
  static std::string variantLine(uint32_t bandwidth, const std::string& name) {
    return "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(bandwidth) + ",CODECS=\"mp4a.40.2\"\n" +
           httpsBase() + "/" + name + "\n";
  }

  // Points at the service's TLS port, since the fetcher turns this scheme into https and keeps
  // host, port, path and query.
  static std::string hlsUrl(const std::string& pathAndQuery) {
    return "hlsurl://127.0.0.1:" + std::to_string(service().httpsPort()) + pathAndQuery;
  }

  // Counts all requests for the name so far, which is why tests expecting an exact number build a
  // fresh prefix for each case.
  static size_t requestCount(const std::string& name) {
    return test::ServedFiles(service()).requests(name).size();
  }

  test::MediaFolder mFolder{"plenkor-hls-fetch"};
  LogCapture mThreadChecks;
};

// Every variant's playlist is read, and each becomes a list of its own,
// lowest bandwidth first, so that the network can choose at every segment.
TEST_F(HLSManifestFetcherTest, AMasterPlaylistOffersEveryVariantLowestBandwidthFirst) {
  for (const size_t count : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(count);
    const std::string prefix = "middle" + std::to_string(count);
    std::string master = "#EXTM3U\n#EXT-X-VERSION:3\n";
    std::vector<std::pair<uint32_t, std::string>> variants;
    // A count of four gives 64000, 256000, 192000 and 128000 in playlist order. With three, i * 3
    // % 3 is 0 each time, so all variants share 64000 and that round covers equal bandwidths.
    for (size_t i = 0; i < count; ++i) {
      // Not sorted in the master playlist.
      const uint32_t bandwidth = static_cast<uint32_t>(64000 * (1 + (i * 3) % count));
      const std::string variant = prefix + "-v" + std::to_string(i) + ".m3u8";
      variants.emplace_back(bandwidth, variant);
      serveMediaPlaylist(variant);
      master += variantLine(bandwidth, variant);
    }
    servePlaylist(prefix + ".m3u8", master);

    const auto outcome = fetch(hlsUrl("/" + prefix + ".m3u8"));
    ASSERT_TRUE(outcome->manifest) << *outcome->error;
    EXPECT_EQ(outcome->pool, Dispatcher::kMainThread);
    for (const auto& variant : variants)
      EXPECT_EQ(requestCount(variant.second), 1u) << variant.second;
    // Pairs sort by bandwidth and then by name, so variants of equal bandwidth are expected in the
    // order v0, v1, v2, the same as in the master playlist.
    std::sort(variants.begin(), variants.end());
    const HLSManifest& manifest = *outcome->manifest;
    EXPECT_EQ(manifest.getDurationMs(), 3500);
    EXPECT_EQ(manifest.getFragmentCount(), 2);
    EXPECT_EQ(manifest.getUri().toString(), hlsUrl("/" + prefix + ".m3u8"));
    ASSERT_EQ(manifest.getVariants().size(), count);
    ASSERT_EQ(manifest.getBandwidths().size(), count);
    for (size_t q = 0; q < count; ++q) {
      const TrackManifest::Variant& variant = manifest.getVariants()[q];
      EXPECT_EQ(variant.bandwidth, variants[q].first);
      EXPECT_EQ(manifest.getBandwidths()[q], variants[q].first);
      // No playlist here states a sample rate, so 44100 is the value a variant gets without one.
      EXPECT_EQ(variant.sampleRate, 44100u);
      EXPECT_EQ(variant.codecs, "aac");
      EXPECT_EQ(variant.quality, 0);
      const auto quality = static_cast<int32_t>(q);
      // The quality is the place in bandwidth order, not in the master playlist, and the segment
      // URI proves that the list at that place came from the matching variant's playlist.
      for (int32_t index = 0; index < 2; ++index) {
        const FragmentLocator& locator = manifest.getFragment(index, quality);
        EXPECT_EQ(locator.uri.toString(), segmentOf(variants[q].second, index));
        EXPECT_EQ(locator.representationIndex, quality);
        EXPECT_EQ(locator.index, static_cast<uint32_t>(index));
      }
      // End times add up over the list: 2000 ms for the first segment plus 1500 ms for the second.
      EXPECT_EQ(manifest.getFragment(1, quality).endTimeMs, 3500);
    }
    // Valid qualities run from 0 to count - 1, and the first one past the end must throw rather
    // than fall back to another list.
    EXPECT_THROW(manifest.getFragments(static_cast<int32_t>(count)), std::out_of_range);
  }
}

// A variant whose AUDIO group lists renditions plays a rendition's playlist:
// by the language setting (matched as DASH languages are), else DEFAULT,
// else AUTOSELECT, else the group's first; every variant keeps the middle
// one's language, a variant whose group lacks it is left out, and variants
// that come to one playlist are offered once.
TEST_F(HLSManifestFetcherTest, AudioRenditionsAreChosenByLanguage) {
  // The flags are pasted straight after the language, so they must start with a comma or be empty.
  // An empty playlist leaves out the URI attribute, which means that the rendition's sound is in
  // the variant's own playlist.
  const auto media = [](const std::string& group, const std::string& name,
                        const std::string& language, const std::string& flags,
                        const std::string& playlist) {
    return "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"" + group + "\",NAME=\"" + name + "\",LANGUAGE=\"" +
           language + "\"" + flags +
           (playlist.empty() ? std::string() : ",URI=\"" + httpsBase() + "/" + playlist + "\"") +
           "\n";
  };
  // The name is the variant's own playlist, with video beside the audio. It should show up among
  // the played ones only when the chosen rendition has no URI.
  const auto variant = [](uint32_t bandwidth, const std::string& group, const std::string& name) {
    return "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(bandwidth) +
           ",CODECS=\"mp4a.40.2,avc1.4d401e\",AUDIO=\"" + group + "\"\n" + httpsBase() + "/" +
           name + "\n";
  };
  // Two audio bit rates, each in English and French.
  const std::string ladder = media("lo", "English", "en", ",DEFAULT=YES", "r-en-lo.m3u8") +
                             media("lo", "French", "fr-FR", "", "r-fr-lo.m3u8") +
                             media("hi", "English", "en", ",DEFAULT=YES", "r-en-hi.m3u8") +
                             media("hi", "French", "fr-FR", "", "r-fr-hi.m3u8") +
                             variant(128000, "hi", "r-v-hi.m3u8") +
                             variant(64000, "lo", "r-v-lo.m3u8");
  // The ladder names its high rate first while the played lists start with the low one, so order
  // is tested along with choice. Asking for "fr" must match "fr-FR", and "de" falls back to the
  // default. In the case of the missing language the middle variant is the 96000 one, whose group
  // has only French; the 128000 variant has only English and drops out, leaving two. In the last
  // case both video variants lead to one audio playlist, so one entry remains.
  const struct {
    const char* name;
    std::string master;
    const char* setting;              // nullptr: none
    std::vector<std::string> played;  // lowest bandwidth first
  } cases[] = {
      {"the default", ladder, nullptr, {"r-en-lo.m3u8", "r-en-hi.m3u8"}},
      {"the language asked for", ladder, "fr", {"r-fr-lo.m3u8", "r-fr-hi.m3u8"}},
      {"a language not offered", ladder, "de", {"r-en-lo.m3u8", "r-en-hi.m3u8"}},
      {"autoselect without a default",
       media("a", "English", "en", "", "r-en-lo.m3u8") +
           media("a", "French", "fr", ",AUTOSELECT=YES", "r-fr-lo.m3u8") +
           variant(64000, "a", "r-v-lo.m3u8"),
       nullptr,
       {"r-fr-lo.m3u8"}},
      {"a rendition in the variant's own playlist",
       media("a", "English", "en", ",DEFAULT=YES", "") +
           media("a", "French", "fr", "", "r-fr-lo.m3u8") + variant(64000, "a", "r-v-lo.m3u8"),
       nullptr,
       {"r-v-lo.m3u8"}},
      {"a group without the language is left out",
       media("lo", "French", "fr", "", "r-fr-lo.m3u8") +
           media("lo", "English", "en", ",DEFAULT=YES", "r-en-lo.m3u8") +
           media("hi", "English", "en", "", "r-en-hi.m3u8") +
           media("mid", "French", "fr", "", "r-fr-hi.m3u8") + variant(64000, "lo", "r-v-lo.m3u8") +
           variant(96000, "mid", "r-v-hi.m3u8") + variant(128000, "hi", "r-v-hi.m3u8"),
       "fr",
       {"r-fr-lo.m3u8", "r-fr-hi.m3u8"}},
      {"video variants of one audio group",
       media("a", "English", "en", ",DEFAULT=YES", "r-en-lo.m3u8") +
           variant(900000, "a", "r-v-hi.m3u8") + variant(300000, "a", "r-v-lo.m3u8"),
       nullptr,
       {"r-en-lo.m3u8"}},
  };
  for (const char* playlist : {"r-en-lo.m3u8", "r-fr-lo.m3u8", "r-en-hi.m3u8", "r-fr-hi.m3u8",
                               "r-v-lo.m3u8", "r-v-hi.m3u8"}) {
    serveMediaPlaylist(playlist);
  }
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    // Lives for one turn of the loop, so a language set for one case does not reach the next,
    // which may want none. It has to be in place before the fetch, when the rendition is chosen.
    std::optional<test::ScopedSettings> settings;
    if (each.setting != nullptr) {
      settings.emplace(std::string(R"({"zarnel": {"device": {"audioLanguage": ")") + each.setting +
                       "\"}}}");
    }
    servePlaylist("renditions.m3u8", "#EXTM3U\n#EXT-X-VERSION:4\n" + each.master);
    const auto outcome = fetch(hlsUrl("/renditions.m3u8"));
    ASSERT_TRUE(outcome->manifest) << *outcome->error;
    const HLSManifest& manifest = *outcome->manifest;
    std::vector<std::string> played;
    for (size_t q = 0; q < manifest.getVariants().size(); ++q) {
      const std::string uri = manifest.getFragment(0, static_cast<int32_t>(q)).uri.toString();
      // Cuts the playlist name out of a segment URI. With a base of 20 characters and "-seg" found
      // at 33, this takes 12 characters from position 21, which skips the slash and gives
      // "r-en-lo.m3u8".
      played.push_back(
          uri.substr(httpsBase().size() + 1, uri.rfind("-seg") - httpsBase().size() - 1));
    }
    EXPECT_EQ(played, each.played);
  }
}

// The middle variant decides: when it cannot be read the fetch fails as a
// playlist named directly would; another variant that cannot be read, or
// whose segments do not line up with the middle one's, is left out.
TEST_F(HLSManifestFetcherTest, VariantsThatCannotBeSwitchedToAreLeftOut) {
  // Both variants name the same "odd" segments, so a variant is never dropped for its URIs, and
  // the bandwidths alone show which ones were kept.
  const std::string two =
      "#EXTM3U\n#EXTINF:2,\n" + segmentOf("odd", 0) + "\n#EXTINF:2,\n" + segmentOf("odd", 1) + "\n";
  const std::string three = two + "#EXTINF:2,\n" + segmentOf("odd", 2) + "\n";
  // The same two segments with an initialization section put in after the header: count and
  // durations still match the middle variant, and only the container differs.
  const std::string fmp4 = "#EXTM3U\n#EXT-X-MAP:URI=\"" + httpsBase() + "/init.mp4\"\n" +
                           two.substr(std::string("#EXTM3U\n").size());
  struct Case {
    const char* name;
    std::string other;               // the first variant's playlist
    std::vector<std::string> steps;  // its answers
    std::vector<std::string> middleSteps;
    std::vector<uint32_t> bandwidths;  // of the manifest; empty: the fetch fails
    Error::Code code;
  };
  // The first case is the control, where both variants stay. In "other-master" the sibling is
  // itself a master playlist, which is left out instead of followed, so nothing needs to be served
  // under the name it gives.
  const Case cases[] = {
      {"lined-up", two, {}, {}, {1000, 2000}, Error::kNoError},
      {"other-missing", two, {"404"}, {}, {2000}, Error::kNoError},
      {"other-longer", three, {}, {}, {2000}, Error::kNoError},
      {"other-fmp4", fmp4, {}, {}, {2000}, Error::kNoError},
      {"other-master", variantLine(5000, "elsewhere.m3u8"), {}, {}, {2000}, Error::kNoError},
      {"middle-missing", two, {}, {"404"}, {}, Error::kManifestFetchFailed},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string prefix = std::string("leftout-") + each.name;
    // Of two variants the upper one, v1 at 2000, counts as the middle. That is why a 404 on v0
    // costs one entry while a 404 on v1 fails the whole fetch.
    servePlaylist(prefix + "-v0.m3u8", each.other, each.steps);
    servePlaylist(prefix + "-v1.m3u8", two, each.middleSteps);
    servePlaylist(prefix + ".m3u8",
                  variantLine(1000, prefix + "-v0.m3u8") + variantLine(2000, prefix + "-v1.m3u8"));
    // Opened anew for each case, so the count of messages below belongs to this fetch alone.
    LogCapture log;
    const auto outcome = fetch(hlsUrl("/" + prefix + ".m3u8"));
    if (each.bandwidths.empty()) {
      ASSERT_TRUE(outcome->error);
      EXPECT_EQ(outcome->error->getCode(), each.code);
      continue;
    }
    ASSERT_TRUE(outcome->manifest) << *outcome->error;
    EXPECT_EQ(outcome->manifest->getBandwidths(), each.bandwidths);
    // Looks at the highest quality left: index 1 when both variants stayed, index 0 when one did.
    EXPECT_EQ(outcome->manifest->getFragment(1, static_cast<int32_t>(each.bandwidths.size()) - 1)
                  .uri.toString(),
              segmentOf("odd", 1));
    EXPECT_EQ(log.containing(" and is left out for track: ").size(),
              each.bandwidths.size() == 1 ? 1u : 0u);
  }
}

TEST_F(HLSManifestFetcherTest, FailedFetches) {
  const std::string valid = "#EXTM3U\n#EXTINF:2,\n" + httpsBase() + "/x.ts\n";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> steps;
    Error::Code code;
    size_t requests;
    const char* logged;
  };
  // The request counts show what is tried again: a 404 ends the fetch at once, while a 500 is
  // reported only after a second request. An empty body has an error code of its own, apart from
  // the parse failures. "nolinefeed" is the valid text without its final line feed, which alone
  // makes it fail; "rejected" has a byte range with no segment before it; and "waiting" ends after
  // an EXTINF whose URI never comes.
  const Case cases[] = {
      {"notfound.m3u8",
       valid,
       {"404"},
       Error::kManifestFetchFailed,
       1,
       "HLS Manifest fetch failed for track: "},
      {"broken.m3u8",
       valid,
       {"500"},
       Error::kManifestFetchFailed,
       2,
       " due to response: [HTTP Status: 500, Duration: "},
      {"empty.m3u8", "", {}, Error::kEmptyManifestList, 1, "HLS Manifest parse failed for track: "},
      {"nolinefeed.m3u8",
       "#EXTM3U\n#EXTINF:2,\n" + httpsBase() + "/x.ts",
       {},
       Error::kManifestParsingFailed,
       1,
       "HLS Manifest parse failed for track: "},
      {"rejected.m3u8",
       "#EXTM3U\n#EXT-X-BYTERANGE:100\n",
       {},
       Error::kManifestParsingFailed,
       1,
       "M3U8Parser::parseByteRangeTag: no previous segment exists"},
      {"waiting.m3u8",
       "#EXTM3U\n#EXTINF:2,\n",
       {},
       Error::kManifestParsingFailed,
       1,
       "HLS Manifest parse failed for track: "},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    servePlaylist(each.name, each.text, each.steps);
    // Each case looks for its own message, and several share one, so the capture must not hold
    // what an earlier case logged.
    LogCapture log;
    const auto outcome = fetch(hlsUrl(std::string("/") + each.name));
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(outcome->error->getCode(), each.code);
    EXPECT_EQ(outcome->pool, Dispatcher::kMainThread);
    EXPECT_EQ(requestCount(each.name), each.requests);
    EXPECT_FALSE(log.containing(each.logged).empty());
    EXPECT_TRUE(log.containing("HLS Manifest successfully received").empty());
  }
  // The manifest load is reported only for a playlist that arrived whole.
  for (const std::string& entry : mEvents->entries())
    EXPECT_EQ(entry.find("TrackLoad"), std::string::npos) << entry;
}

// The body would parse as a complete playlist, so the test fails if the fetcher looks at the body
// before the status. A 403 also differs from a 404 in its code: expired rather than failed.
TEST_F(HLSManifestFetcherTest, AForbiddenAnswerExpiresEvenWithAPlaylistBody) {
  const std::string body = "#EXTM3U\n#EXTINF:2,\n" + httpsBase() + "/x.ts\n#EXT-X-ENDLIST\n";
  LogCapture log;
  const std::string url = test::hlsPageUrl(service(), "hls-forbidden", 403, kPlaylistType, body);
  // Swaps the scheme only; the rest of the page's address, with its port and query, stays as the
  // service gave it.
  const auto outcome = fetch("hlsurl://" + url.substr(std::string("https://").size()));
  ASSERT_TRUE(outcome->error);
  EXPECT_EQ(outcome->error->getCode(), Error::kManifestExpired);
  EXPECT_EQ(log.containing(" has either expired or is forbidden for track uri ").size(), 1u);
  // A single journal entry means that a forbidden answer is not asked for again.
  EXPECT_EQ(test::journalTargetsOf(service(), "hls-forbidden").size(), 1u);
}

TEST_F(HLSManifestFetcherTest, AnHlsUrlIsFetchedOverHttpsWithItsHostPathAndQuery) {
  serveMediaPlaylist("query.m3u8");
  // The escaped slash is there to catch a query that is decoded and written anew: "%2F" turned
  // into "/" would no longer match the target the service recorded.
  const std::string query = "?token=a%2Fb&expires=17";
  const auto outcome = fetch(hlsUrl("/query.m3u8" + query));
  ASSERT_TRUE(outcome->manifest) << *outcome->error;
  // The service answers only TLS on its https port.
  EXPECT_EQ(test::journalTargetsOf(service(), "/query.m3u8"),
            std::vector<std::string>{"GET /query.m3u8" + query});
  // The fragment keeps the address as the caller gave it, with the hlsurl scheme, although the
  // request itself went over https.
  EXPECT_EQ(outcome->manifest->getFragment(0, 0).trackUri.toString(),
            hlsUrl("/query.m3u8" + query));
  // A media playlist named directly offers no variants.
  EXPECT_TRUE(outcome->manifest->getVariants().empty());
  EXPECT_TRUE(outcome->manifest->getBandwidths().empty());
  // The CDN event, then the manifest load.
  const std::vector<std::string> events = mEvents->entries();
  // The exact size matters as much as the order, since a repeated report of the load would
  // otherwise go unnoticed.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].find("CDN"), std::string::npos) << events[0];
  EXPECT_NE(events[1].find("TrackLoad"), std::string::npos) << events[1];
}

TEST_F(HLSManifestFetcherTest, NestedMasterPlaylistsEndAfterFiveLevelsOrAtALoop) {
  struct Case {
    const char* name;
    int masters;  // masters one under the other, then a media playlist
    bool loops;   // the last master names the first one again
    bool succeeds;
  };
  // For "loop" the chain is loop-0, loop-1, loop-0, so it ends because of the repeat long before
  // the depth limit matters. Its media playlist is served but named by no master.
  const Case cases[] = {
      {"deep5", 5, false, true},
      {"deep6", 6, false, false},
      {"loop", 2, true, false},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string prefix = each.name;
    const std::string media = prefix + "-media.m3u8";
    serveMediaPlaylist(media);
    for (int level = 0; level < each.masters; ++level) {
      const bool last = level + 1 == each.masters;
      // For "deep5" the masters 0 to 3 each name the next level and master 4 names the media
      // playlist.
      const std::string next = last ? (each.loops ? prefix + "-0.m3u8" : media)
                                    : prefix + "-" + std::to_string(level + 1) + ".m3u8";
      // The bandwidth marks the level, 1000 for the outermost master and 5000 for the fifth, so
      // the manifest's bandwidth tells which master its variants were taken from.
      servePlaylist(prefix + "-" + std::to_string(level) + ".m3u8",
                    variantLine(1000 * (level + 1), next));
    }
    LogCapture log;
    const auto outcome = fetch(hlsUrl("/" + prefix + "-0.m3u8"));
    // Each master is read once; the sixth is read, and not followed.
    for (int level = 0; level < each.masters; ++level) {
      EXPECT_EQ(requestCount(prefix + "-" + std::to_string(level) + ".m3u8"), 1u) << level;
    }
    if (each.succeeds) {
      ASSERT_TRUE(outcome->manifest) << *outcome->error;
      // The variants of the master playlist that named the media playlist.
      EXPECT_EQ(outcome->manifest->getBandwidths(), (std::vector<uint32_t>{5000}));
      EXPECT_EQ(requestCount(media), 1u);
    } else {
      ASSERT_TRUE(outcome->error);
      EXPECT_EQ(outcome->error->getCode(), Error::kManifestParsingFailed);
      EXPECT_EQ(log.containing(each.loops ? "leads back to a playlist already read"
                                          : "is nested too deeply")
                    .size(),
                1u);
      // Whether the chain was too deep or went round in a circle, the media playlist must not have
      // been asked for.
      EXPECT_EQ(requestCount(media), 0u);
    }
  }
}

TEST_F(HLSManifestFetcherTest, AFetchMadeAgainStartsItsVariantsAfresh) {
  serveMediaPlaylist("again-v0.m3u8");
  serveMediaPlaylist("again-v1.m3u8");
  servePlaylist("again.m3u8",
                variantLine(48000, "again-v0.m3u8") + variantLine(96000, "again-v1.m3u8"));
  auto outcome = std::make_shared<HlsFetchOutcome>();
  // The qualifier is needed because the new variable hides the fixture's method of the same name
  // within its own initializer. The test keeps this pointer, since refetch() has to run on the
  // same object as the fetch before it.
  auto fetcher = this->fetcher(hlsUrl("/again.m3u8"), outcome);
  fetcher->fetch();
  ASSERT_TRUE(outcome->wait(1));
  fetcher->refetch(outcome->manifest);
  // Waits for two because the callback of the first fetch is still in the count. From here the
  // outcome holds the second manifest.
  ASSERT_TRUE(outcome->wait(2));
  ASSERT_TRUE(outcome->manifest) << *outcome->error;
  // Had the variants of the first round stayed in the fetcher, they would appear here beside the
  // new ones.
  EXPECT_EQ(outcome->manifest->getBandwidths(), (std::vector<uint32_t>{48000, 96000}));
  EXPECT_EQ(requestCount("again.m3u8"), 2u);
}

TEST_F(HLSManifestFetcherTest, FfmpegContentSegmentsAndByteRanges) {
  // "segments" gives each segment a file of its own, while "single" keeps a variant in one file
  // and addresses its segments by byte range.
  for (const char* mode : {"segments", "single"}) {
    SCOPED_TRACE(mode);
    const std::string name = std::string("ffhls-") + mode;
    const test::HlsContent content =
        test::makeHlsContent(service(), name, std::string("&mode=") + mode);
    ASSERT_TRUE(content.made);
    const auto outcome = fetch(hlsUrl(content.master));
    ASSERT_TRUE(outcome->manifest) << *outcome->error;
    const HLSManifest& manifest = *outcome->manifest;
    // Three bitrates, each a list of its own. The muxer states the rates with its overhead.
    ASSERT_EQ(manifest.getBandwidths().size(), 3u);
    EXPECT_LT(manifest.getBandwidths()[0], manifest.getBandwidths()[1]);
    EXPECT_LT(manifest.getBandwidths()[1], manifest.getBandwidths()[2]);
    for (int32_t quality = 0; quality < 3; ++quality) {
      SCOPED_TRACE(quality);
      // The content lists its variants lowest rate first, so the manifest's quality can be used
      // directly as an index into them.
      const std::vector<std::string>& files =
          content.media.at(content.variants[static_cast<size_t>(quality)]);
      const FragmentList& locators = manifest.getFragments(quality);
      ASSERT_FALSE(locators.empty());
      // The manifest has one fragment count for all qualities, so every list must have that length
      // for a switch at any segment to work.
      EXPECT_EQ(manifest.getFragmentCount(), static_cast<int32_t>(locators.size()));
      // Ten seconds of tone, give or take the encoder's lead-in.
      EXPECT_NEAR(manifest.getDurationMs(), 10000, 100);
      EXPECT_EQ(locators.front().startTimeMs, 0);
      if (std::string(mode) == "segments") {
        ASSERT_EQ(locators.size(), files.size());
        for (size_t i = 0; i < locators.size(); ++i) {
          EXPECT_EQ(locators[i].uri.toString(), httpsBase() + files[i]);
          // A range end of 0 stands for no byte range, that is, the whole file.
          EXPECT_EQ(locators[i].rangeEnd, 0u);
        }
      } else {
        ASSERT_EQ(files.size(), 1u);
        // The first byte not yet covered. Range ends are inclusive, so after a range of 0 to 999
        // the next must start at 1000, and after the last one this value equals the file size.
        uint64_t next = 0;
        for (const FragmentLocator& locator : locators) {
          EXPECT_EQ(locator.uri.toString(), httpsBase() + files[0]);
          EXPECT_EQ(locator.rangeStart, next);
          EXPECT_GT(locator.rangeEnd, locator.rangeStart);
          next = locator.rangeEnd + 1;
        }
        // The ranges cover the whole file.
        EXPECT_EQ(next, std::filesystem::file_size(content.folder + files[0]));
      }
    }
  }
}

// Adds what an hlszeln address needs before a playlist can be fetched: a fake locator that answers
// with the playlist's URL, endpoints that lead to it, and a running Authenticator.
class HLSZelnFetcherTest : public HLSManifestFetcherTest {
 protected:
  void SetUp() override {
    HLSManifestFetcherTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // steps below would run on a half-made fixture.
    if (HasFatalFailure()) return;
    mLocator =
        std::make_unique<test::FakeLocator>(service(), "hls-zeln-" + std::to_string(++sTags));
    // The marketplace named here must be the one given to the service endpoints below, so that the
    // lookup reaches the fake locator. Both are set before the Authenticator starts.
    addSettings("\"endpoints\":{" + mLocator->endpointSettings("MKT-US") + "}");
    ASSERT_FALSE(Config::setVexlConfig(ServiceEndpoints("c", "t", "d", "MKT-US", "US", "1", false))
                     .isError());
    Authenticator::initialize();
    mAuthenticator = true;
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped early, so the flag limits the shutdown to an
    // Authenticator that was started. It comes before the base teardown, while the fixture's
    // service is still there.
    if (mAuthenticator) Authenticator::shutdown();
    HLSManifestFetcherTest::TearDown();
  }

  std::unique_ptr<test::FakeLocator> mLocator;
  bool mAuthenticator = false;
  // Static because each test gets a new fixture object; a plain member would give every locator in
  // the run the same tag.
  inline static int sTags = 0;
};

TEST_F(HLSZelnFetcherTest, ThePlaylistUrlComesFromTheLocatorService) {
  serveMediaPlaylist("zeln.m3u8");
  mLocator->setUrl("B0HLS", httpsBase() + "/zeln.m3u8?sig=1");
  const auto outcome = fetch("hlszeln://B0HLS");
  ASSERT_TRUE(outcome->manifest) << *outcome->error;
  EXPECT_EQ(outcome->manifest->getFragment(0, 0).uri.toString(), segmentOf("zeln.m3u8", 0));
  // The manifest goes by the address the caller asked for, not by the signed URL the locator
  // returned.
  EXPECT_EQ(outcome->manifest->getUri().toString(), "hlszeln://B0HLS");
  const std::vector<test::LocatorRequest> requests = mLocator->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].op.find("getStreamingURLs"), std::string::npos) << requests[0].op;
  EXPECT_NE(requests[0].body.find("B0HLS"), std::string::npos);
  // The signature must reach the service just as the locator gave it.
  EXPECT_EQ(test::journalTargetsOf(service(), "/zeln.m3u8"),
            std::vector<std::string>{"GET /zeln.m3u8?sig=1"});
}

TEST_F(HLSZelnFetcherTest, ALocatorFailureArrivesWithItsOwnCode) {
  // This 403 comes from the locator and not from the playlist's server, so it must surface as the
  // content not being eligible, rather than as the expired manifest that a forbidden playlist
  // gives.
  mLocator->pushError("getStreamingURLs", "exception", "ns#AccountEligibilityException", "not here",
                      "", 403);
  const auto outcome = fetch("hlszeln://B0GONE");
  ASSERT_TRUE(outcome->error);
  EXPECT_EQ(outcome->error->getCode(), Error::kContentNotEligible);
  // One request shows that the refusal is taken as final and not tried again.
  EXPECT_EQ(mLocator->requests().size(), 1u);
}

}  // namespace
}  // namespace plenkor
