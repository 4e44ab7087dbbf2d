// The server-time sources a live MPD names, read from the manifest and asked
// in its order against the loopback live origin, whose clock runs 30 s ahead
// of this machine's: each scheme finds the server's clock, a failing source
// gives way to the next, and none gives the local clock with one warning.
#include "DashServiceFixture.h"

#include "formats/LiveManifest.h"
#include "formats/LiveManifestFetcher.h"
#include "formats/LiveTimeSource.h"
#include "formats/LiveTimeSynchronizer.h"
#include "network/TimeFunctions.h"
#include "support/LoopbackNtpServer.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace test {
namespace {

constexpr int64_t kServerAheadMs = 30000;

struct SyncOutcome {
  bool succeeded = false;
  int64_t deltaMs = 0;
  // This machine's clock just before the sources were asked and just after
  // the answer: the server's time was read somewhere between.
  int64_t beforeMs = 0;
  int64_t afterMs = 0;
};

class LiveTimeSourcesTest : public DashServiceFixture {
 protected:
  // A live stream whose MPD lists `timings` ("SCHEME VALUE|..."), on a
  // server clock kServerAheadMs ahead; answers its manifest.
  std::shared_ptr<LiveManifest> liveWithTimings(const std::string& name,
                                                const std::string& timings) {
    const std::string answer = service().fetch(
        "/_live/make?name=" + name + "&base=" + percentEncode(service().httpsUrl("")) +
        "&seconds=4&offset_ms=" + std::to_string(kServerAheadMs) +
        "&timings=" + percentEncode(timings));
    EXPECT_NE(answer.find("\"mpd\""), std::string::npos) << answer;
    auto done = std::make_shared<std::promise<std::shared_ptr<LiveManifest>>>();
    std::future<std::shared_ptr<LiveManifest>> manifest = done->get_future();
    auto fetcher = std::make_shared<LiveManifestFetcher>(
        URI(service().httpsUrl("/live/" + name + ".mpd")),
        URI("liveurl://127.0.0.1:" + std::to_string(service().httpsPort()) + "/live/" + name +
            ".mpd"),
        [done](std::shared_ptr<TrackManifest> made) {
          done->set_value(std::dynamic_pointer_cast<LiveManifest>(made));
        },
        [done](const Error&) { done->set_value(nullptr); }, 0, 0);
    fetcher->fetch();
    EXPECT_EQ(manifest.wait_for(kPoolTimeout), std::future_status::ready);
    return manifest.get();
  }

  static SyncOutcome synchronize(const std::vector<LiveTimeSource>& sources) {
    auto done = std::make_shared<std::promise<SyncOutcome>>();
    std::future<SyncOutcome> outcome = done->get_future();
    const int64_t before = systemMs();
    std::make_shared<LiveTimeSynchronizer>()->synchronize(
        sources,
        [done, before](int64_t delta, int64_t) {
          done->set_value({true, delta, before, systemMs()});
        },
        [done, before](const Error&, int64_t) {
          done->set_value({false, 0, before, systemMs()});
        });
    EXPECT_EQ(outcome.wait_for(kPoolTimeout), std::future_status::ready);
    return outcome.get();
  }

  // The delta found is the server's 30 s lead, give or take the time the
  // request took and the Date header's whole seconds: well inside one 2 s
  // segment, so the live start lands on the true edge's segment or next to it.
  static void expectServerLead(const SyncOutcome& outcome) {
    ASSERT_TRUE(outcome.succeeded);
    const int64_t window = outcome.afterMs - outcome.beforeMs;
    EXPECT_GE(outcome.deltaMs, -kServerAheadMs - window - 1000);
    EXPECT_LE(outcome.deltaMs, -kServerAheadMs + window + 1000);
  }

  std::string url(const std::string& path) const { return service().httpsUrl(path); }
};

TEST(LiveTimeSourceSchemes, EachSchemeNamesItsKindAndListsSplit) {
  using Kind = LiveTimeSource::Kind;
  const struct {
    const char* scheme;
    const char* value;
    std::vector<LiveTimeSource> sources;
  } cases[] = {
      {"urn:mpeg:dash:utc:direct:2014",
       "2026-01-01T00:00:00Z",
       {{Kind::kDirect, "2026-01-01T00:00:00Z"}}},
      {"urn:mpeg:dash:utc:http-head:2014", "https://a/t", {{Kind::kHttpHead, "https://a/t"}}},
      {"urn:mpeg:dash:utc:http-iso:2014",
       "https://a/t https://b/t",
       {{Kind::kHttpIso, "https://a/t"}, {Kind::kHttpIso, "https://b/t"}}},
      {"urn:mpeg:dash:utc:http-xsdate:2014", "https://a/t", {{Kind::kHttpIso, "https://a/t"}}},
      {"urn:mpeg:dash:utc:http-iso:2012", "https://a/t", {{Kind::kHttpIso, "https://a/t"}}},
      {"urn:mpeg:dash:utc:http-ntp:2014", "https://a/n", {{Kind::kHttpNtp, "https://a/n"}}},
      {"urn:mpeg:dash:utc:ntp:2014",
       "127.0.0.1:1234 [::1]:123",
       {{Kind::kNtp, "127.0.0.1:1234"}, {Kind::kNtp, "[::1]:123"}}},
      {"urn:mpeg:dash:utc:sntp:2014", "127.0.0.1", {{Kind::kNtp, "127.0.0.1"}}},
      {"", "https://a/t?x=1&#38;y=2", {{Kind::kHttpIso, "https://a/t?x=1&y=2"}}},
      {"urn:example:clock", "https://a/t", {}},
      {"urn:mpeg:dash:utc:http-head:2014", "  ", {}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(std::string(each.scheme) + " " + each.value);
    EXPECT_EQ(liveTimeSourcesOf(each.scheme, each.value), each.sources);
  }
}

TEST(LiveTimeSourceSchemes, EveryUtcTimingOfTheMpdInItsOrder) {
  const std::string mpd =
      "<?xml version=\"1.0\"?><MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"dynamic\">"
      "<UTCTiming schemeIdUri=\"urn:mpeg:dash:utc:http-head:2014\" value=\"https://a/h\"/><Period/>"
      "<UTCTiming schemeIdUri=\"urn:example:clock\" value=\"x\"/>"
      "<UTCTiming schemeIdUri=\"urn:mpeg:dash:utc:direct:2014\" "
      "value=\"2026-01-01T00:00:00Z\"/></MPD>";
  const auto sources = readLiveTimeSources(mpd);
  ASSERT_TRUE(sources);
  EXPECT_EQ(*sources,
            (std::vector<LiveTimeSource>{{LiveTimeSource::Kind::kHttpHead, "https://a/h"},
                                         {LiveTimeSource::Kind::kDirect, "2026-01-01T00:00:00Z"}}));
  EXPECT_FALSE(readLiveTimeSources("not xml at all"));
}

// Each scheme alone, read from the served MPD: the HEAD URL answers a GET
// with "not a date" and this machine's Date, so only a real HEAD finds the
// server's clock; the direct value is the server's time when the MPD left.
TEST_F(LiveTimeSourcesTest, EachSchemeFindsTheServerClock) {
  const LoopbackNtpServer ntp(kServerAheadMs);
  const struct {
    const char* name;
    std::string timings;
    LiveTimeSource::Kind kind;
  } cases[] = {
      {"direct", "urn:mpeg:dash:utc:direct:2014 @NOW@", LiveTimeSource::Kind::kDirect},
      {"head", "urn:mpeg:dash:utc:http-head:2014 " + url("/live/head.head"),
       LiveTimeSource::Kind::kHttpHead},
      {"iso", "urn:mpeg:dash:utc:http-iso:2014 " + url("/live/iso.time"),
       LiveTimeSource::Kind::kHttpIso},
      {"xsdate", "urn:mpeg:dash:utc:http-xsdate:2014 " + url("/live/xsdate.time"),
       LiveTimeSource::Kind::kHttpIso},
      {"httpntp", "urn:mpeg:dash:utc:http-ntp:2014 " + url("/live/httpntp.ntp"),
       LiveTimeSource::Kind::kHttpNtp},
      {"ntp", "urn:mpeg:dash:utc:ntp:2014 " + ntp.address(), LiveTimeSource::Kind::kNtp},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    // A direct time was written when the MPD left the server.
    const int64_t fetchedFrom = systemMs();
    const std::shared_ptr<LiveManifest> manifest = liveWithTimings(each.name, each.timings);
    ASSERT_TRUE(manifest);
    ASSERT_EQ(manifest->getTimeSources().size(), 1u);
    EXPECT_EQ(manifest->getTimeSources()[0].kind, each.kind);
    SyncOutcome outcome = synchronize(manifest->getTimeSources());
    outcome.beforeMs = fetchedFrom;
    expectServerLead(outcome);
  }
  // The HEAD source was asked with HEAD only.
  rapidjson::Document requests;
  requests.Parse(service().fetch("/_live/requests?name=head").c_str());
  ASSERT_TRUE(requests.IsArray());
  int heads = 0;
  for (const auto& each : requests.GetArray()) {
    if (!each.HasMember("path") || std::string(each["path"].GetString()) != "/live/head.head")
      continue;
    ASSERT_TRUE(each.HasMember("method"));
    EXPECT_EQ(std::string(each["method"].GetString()), "HEAD");
    ++heads;
  }
  EXPECT_EQ(heads, 1);
}

// The Date header counts whole seconds. Read as the start of the second it
// names, the server's clock is never taken ahead of itself, wherever in its
// second the request finds it: a clock read ahead would ask for segments
// before they exist. It is behind by less than a second and the request's
// time.
TEST_F(LiveTimeSourcesTest, AHeadTimeIsNeverAheadOfTheServersClock) {
  ASSERT_TRUE(liveWithTimings("headedge",
                              "urn:mpeg:dash:utc:http-head:2014 " + url("/live/headedge.head")));
  for (const int64_t phaseMs : {20, 250, 500, 750, 980}) {
    SCOPED_TRACE(phaseMs);
    // The server's clock is `phaseMs` into one of its seconds now.
    const int64_t ahead =
        kServerAheadMs + ((phaseMs - (systemMs() + kServerAheadMs) % 1000) % 1000 + 1000) % 1000;
    service().fetch("/_live/clock?name=headedge&offset_ms=" + std::to_string(ahead));
    const SyncOutcome outcome =
        synchronize({{LiveTimeSource::Kind::kHttpHead, url("/live/headedge.head")}});
    ASSERT_TRUE(outcome.succeeded);
    // The delta is the local clock minus the server's as read.
    EXPECT_GE(outcome.deltaMs, -ahead);
    EXPECT_LE(outcome.deltaMs, -ahead + 1000 + (outcome.afterMs - outcome.beforeMs));
  }
}

TEST_F(LiveTimeSourcesTest, AFailingSourceGivesWayToTheNext) {
  LogCapture log;
  const struct {
    const char* name;
    LiveTimeSource failing;
  } cases[] = {
      {"missing URL", {LiveTimeSource::Kind::kHttpIso, url("/live/none.time")}},
      {"GET of a HEAD source", {LiveTimeSource::Kind::kHttpIso, url("/live/second.head")}},
      {"no NTP server", {LiveTimeSource::Kind::kNtp, "127.0.0.1:1"}},
      {"direct text that is no time", {LiveTimeSource::Kind::kDirect, "soon"}},
  };
  ASSERT_TRUE(
      liveWithTimings("second", "urn:mpeg:dash:utc:http-iso:2014 " + url("/live/second.time")));
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    expectServerLead(
        synchronize({each.failing, {LiveTimeSource::Kind::kHttpHead, url("/live/second.head")}}));
  }
  EXPECT_TRUE(log.containing("the local clock is used").empty());
}

TEST_F(LiveTimeSourcesTest, NoSourceAnsweringLeavesTheLocalClockWithOneWarning) {
  ASSERT_TRUE(
      liveWithTimings("nothing", "urn:mpeg:dash:utc:http-iso:2014 " + url("/live/nothing.time")));
  const struct {
    const char* name;
    std::vector<LiveTimeSource> sources;
  } cases[] = {
      {"none listed", {}},
      {"none answering",
       {{LiveTimeSource::Kind::kHttpHead, url("/live/nowhere.head")},
        {LiveTimeSource::Kind::kNtp, "127.0.0.1:1"},
        {LiveTimeSource::Kind::kHttpNtp, url("/live/nothing.time")}}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    LogCapture log;
    EXPECT_FALSE(synchronize(each.sources).succeeded);
    const auto warnings = log.containing("the local clock is used");
    ASSERT_EQ(warnings.size(), 1u);
  }
}

}  // namespace
}  // namespace test
}  // namespace plenkor
