// The small pieces of the transport: header blocks, resumed ranges, log
// redaction and the proxy decision order.
#include "network/BodyResumption.h"
#include "network/LogRedaction.h"
#include "network/RequestTask.h"
#include "network/ResumeRange.h"
#include "network/WinHTTPProxyResolver.h"
#include "platform/http/HttpWorker.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace plenkor {
namespace test {
namespace {

// The worker's last owner may let go from inside one of the worker's own
// callbacks (a request dropped in its completion): the worker lives until
// that step of its loop has ended, and then goes on its own thread, without
// the loop touching it again (ASan sees any use after it went).
TEST(HttpWorkerTest, TheLastOwnerMayLetGoFromInsideACallback) {
  auto owner =
      std::make_shared<std::shared_ptr<HttpWorker>>(std::make_shared<HttpWorker>(systemClock()));
  const std::weak_ptr<HttpWorker> watch = *owner;
  (*owner)->start("HttpWorkerTest");
  std::promise<bool> aliveAfterLettingGo;
  std::future<bool> answer = aliveAfterLettingGo.get_future();
  HttpWorker& worker = **owner;
  ASSERT_TRUE(worker.post([owner, watch, &aliveAfterLettingGo] {
    owner->reset();
    aliveAfterLettingGo.set_value(!watch.expired());
  }));
  owner.reset();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(answer.get());
  // The step ends, and the worker goes with it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!watch.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(watch.expired());
}

// A value may hold ": " itself (a date, a URL, a quoted text); a line with
// no ": " at all is malformed, and logged masked.
TEST(HeaderBlockTest, SplitsLinesAtTheFirstSeparatorAndDropsMalformedOnes) {
  LogLevelGuard level;
  Log::instance().setLogLevel(PlayerLogLevel::Debug);
  LogCapture log;
  const Http::HeaderMap headers = Http::RequestTask::parseHeaders(
      "A: 1\r\nB: x: y\r\nno-separator=Secret7Token9Value42\r\nA: 2\r\n\r\n");
  const std::vector<std::pair<std::string, std::string>> entries(headers.begin(), headers.end());
  EXPECT_EQ(
      (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"A", "2"}, {"B", "x: y"}}),
      entries);
  EXPECT_EQ(1u, log.containing("received malformed header line: ").size());
  EXPECT_EQ(1u, log.containing("received malformed header line: no-separator=****").size());
}

TEST(HeaderBlockTest, EmptyValuesAndEmptyBlocks) {
  EXPECT_TRUE(Http::RequestTask::parseHeaders("\r\n").empty());
  const Http::HeaderMap headers = Http::RequestTask::parseHeaders("X-Empty: \r\nNoSpace:1\r\n\r\n");
  ASSERT_EQ(1u, headers.size());
  EXPECT_EQ("", headers.find("x-empty")->second);
}

TEST(ResumeRangeTest, MovesTheStartAndKeepsTheEnd) {
  struct Case {
    const char* current;  // null: no Range header
    uint64_t received;
    const char* expected;
  };
  const std::string none;
  for (const Case& c : {
           Case{"bytes=0-9999", 3000, "bytes=3000-9999"},
           Case{"bytes=5000-", 3000, "bytes=8000-"},
           Case{nullptr, 3000, "bytes=3000-"},
           Case{"items=1-2", 10, "bytes=10-"},
           Case{"bytes=10-20x", 5, "bytes=15-"},
           // Offsets beyond 4 GiB print in full.
           Case{"bytes=5000000000-9000000000", 1, "bytes=5000000001-9000000000"},
       }) {
    const std::string current = c.current ? c.current : "";
    EXPECT_EQ(c.expected, Http::resumedRange(c.current ? &current : nullptr, c.received))
        << (c.current ? c.current : "(none)");
  }
}

TEST(ResumeRangeTest, AResumedAnswerMustStartWhereTheRestWasAskedFrom) {
  EXPECT_TRUE(Http::answersFrom("bytes 3000-9999/10000", "bytes=3000-"));
  EXPECT_TRUE(Http::answersFrom("bytes 5000000001-9000000000/*", "bytes=5000000001-9000000000"));
  EXPECT_FALSE(Http::answersFrom("bytes 0-9999/10000", "bytes=3000-"));
  EXPECT_FALSE(Http::answersFrom("bytes */10000", "bytes=3000-"));
  EXPECT_FALSE(Http::answersFrom("", "bytes=3000-"));
}

// A body broken off part-way, attempt by attempt, on a clock of the test's:
// what the transport asks next. The silence limit is 1 s, the budget 3 s.
TEST(BodyResumptionTest, ResumesWithinItsBudgetAndEndsWhenTheRestIsNotComing) {
  using Next = Http::BodyResumption::Next;
  using Kind = Error::NetworkError;
  struct Attempt {
    uint64_t bytes;  // body bytes it delivered, at its start
    int64_t brokeAtMs;
    Kind kind;
    Next next;
  };
  struct Case {
    const char* name;
    std::vector<Attempt> attempts;
  };
  const Case cases[] = {
      {"a silence bridged", {{1000, 1000, Kind::kTimeout, Next::kResume}}},
      {"headers, then silence", {{0, 1000, Kind::kTimeout, Next::kRestart}}},
      {"a re-ask that brings nothing",
       {{1000, 1000, Kind::kTimeout, Next::kResume}, {0, 2500, Kind::kTimeout, Next::kGiveUp}}},
      {"a little now and then, past the budget",
       {{1000, 1000, Kind::kTimeout, Next::kResume},
        {10, 2100, Kind::kTimeout, Next::kResume},
        {10, 3100, Kind::kTimeout, Next::kGiveUp}}},
      {"a connection closed mid-body twice",
       {{1000, 10, Kind::kConnectionLost, Next::kResume},
        {1000, 20, Kind::kConnectionLost, Next::kGiveUp}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Http::BodyResumption::Clock::time_point{};
    Http::BodyResumption resumption(std::chrono::seconds(1));
    bool resumed = false;
    for (const Attempt& attempt : c.attempts) {
      resumption.attemptSent(resumed);
      resumption.delivered(attempt.bytes, start);
      const Next next = resumption.afterBrokenBody(
          attempt.kind, start + std::chrono::milliseconds(attempt.brokeAtMs));
      EXPECT_EQ(attempt.next, next) << "at " << attempt.brokeAtMs << " ms";
      resumed = next == Next::kResume;
    }
  }
  // A re-ask may wait out the rest of the budget, never less than a limit.
  Http::BodyResumption resumption(std::chrono::seconds(1));
  const auto start = Http::BodyResumption::Clock::time_point{};
  resumption.attemptSent(false);
  resumption.delivered(1000, start);
  EXPECT_EQ(std::chrono::milliseconds(1000), resumption.silenceAllowance(start));
  resumption.afterBrokenBody(Kind::kTimeout, start + std::chrono::milliseconds(1000));
  EXPECT_EQ(std::chrono::milliseconds(1900),
            resumption.silenceAllowance(start + std::chrono::milliseconds(1100)));
  EXPECT_EQ(std::chrono::milliseconds(1000),
            resumption.silenceAllowance(start + std::chrono::milliseconds(2900)));
}

// The answer to a re-ask for the rest after 3000 bytes: where in its body the
// rest begins, or none when appending it would splice the body in hand.
TEST(BodyResumptionTest, FindsTheRestInARangedAnswerOrInTheWholeBodySentAgain) {
  const Http::HeaderMap whole{{"Content-Length", "10000"}, {"ETag", "\"a\""}};
  struct Case {
    const char* name;
    int firstStatus;
    int status;
    Http::HeaderMap headers;
    std::optional<uint64_t> offset;
  };
  const Case cases[] = {
      {"the range asked for", 200, 206, {{"Content-Range", "bytes 3000-9999/10000"}}, 0},
      {"a range from elsewhere", 200, 206, {{"Content-Range", "bytes 0-9999/10000"}}, {}},
      {"a 206 without a range", 200, 206, {}, {}},
      {"the whole body again", 200, 200, whole, 3000},
      {"the whole body again, told less", 200, 200, {}, 3000},
      {"a body of another length", 200, 200, {{"Content-Length", "9000"}}, {}},
      {"a body of another version", 200, 200, {{"ETag", "\"b\""}}, {}},
      {"a whole body for a first answer that was a range", 206, 200, whole, {}},
      {"an error page", 200, 500, whole, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.offset, Http::BodyResumption::restOffset(c.status, c.headers, "bytes=3000-",
                                                         c.firstStatus, whole, 3000, "u"));
  }
}

TEST(LogRedactionTest, MasksCredentialsAndKeyedQueries) {
  EXPECT_TRUE(Http::isCredentialHeader("X-Tvn-Access-Token"));
  EXPECT_TRUE(Http::isCredentialHeader("x-ktq-signature"));
  EXPECT_TRUE(Http::isCredentialHeader("Cookie"));
  EXPECT_FALSE(Http::isCredentialHeader("X-Tvn-RequestId"));
  EXPECT_EQ("****", Http::loggableHeaderValue("Authorization", "Bearer abc"));
  EXPECT_EQ("text/plain", Http::loggableHeaderValue("Accept", "text/plain"));

  Http::HeaderMap headers{{"Authorization", "Bearer abc"}, {"Accept", "*/*"}};
  EXPECT_EQ("\"Accept\" : \"*/*\"\n\"Authorization\" : \"****\"", Http::loggableHeaders(headers));

  EXPECT_EQ(
      "https://cdn.example.invalid/a.mp4?Expires=****&Signature=****&Key-Pair-Id=****",
      Http::loggableUrl("https://cdn.example.invalid/a.mp4?Expires=1&Signature=abc&Key-Pair-Id=k"));
  EXPECT_EQ("https://cdn.example.invalid/a.mp4?range=1",
            Http::loggableUrl("https://cdn.example.invalid/a.mp4?range=1"));
  EXPECT_EQ("http://****@127.0.0.1:8080/p", Http::loggableUrl("http://user:pass@127.0.0.1:8080/p"));
}

TEST(LogRedactionTest, MasksEveryUrlInsideAText) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {R"({"url":"https://c.invalid/a?Signature=abc&x=1","n":2})",
       R"({"url":"https://c.invalid/a?Signature=****&x=****","n":2})"},
      {"a http://u:p@h.invalid/x and https://h.invalid/y?token=t end",
       "a http://****@h.invalid/x and https://h.invalid/y?token=**** end"},
      {"https://h.invalid/z?range=1", "https://h.invalid/z?range=1"},
      {"no address: here ://", "no address: here ://"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.shown, Http::loggableText(c.text)) << c.text;
  EXPECT_EQ("abc", Http::loggableBody("abc"));
  const std::string cut = Http::loggableBody(std::string(5000, 'b'));
  EXPECT_LT(cut.size(), 400u);
  EXPECT_NE(std::string::npos, cut.find("(5000 bytes)"));
}

// Scripted answers of the proxy settings' sources.
class FakeProxySettings : public ProxySettingsSource {
 public:
  int readResult = kSuccess;
  UserConfiguration configuration;
  // Answer per script URL ("" = automatic detection); a login failure is
  // answered once, then the second answer.
  std::map<std::string, std::vector<int>> answers;
  std::vector<std::string> asked;

  int readUserConfiguration(const std::string&, UserConfiguration& out) override {
    out = configuration;
    return readResult;
  }
  int proxyForUrl(const std::string&, const std::string& scriptUrl, bool autoLogon,
                  std::string& proxy, std::string& bypass) override {
    asked.push_back((scriptUrl.empty() ? "detect" : scriptUrl) + (autoLogon ? "+logon" : ""));
    std::vector<int>& queue = answers[scriptUrl];
    const int result = queue.empty() ? kAutoDetectionFailed : queue.front();
    if (!queue.empty()) queue.erase(queue.begin());
    if (result == kSuccess) {
      proxy = "http://found:1";
      bypass = "local";
    }
    return result;
  }
};

struct Resolved {
  int result;
  std::string proxy;
  std::string bypass;
};

Resolved resolveWith(FakeProxySettings* source) {
  WinHTTPProxyResolver resolver{std::unique_ptr<ProxySettingsSource>(source)};
  Resolved out;
  out.result = resolver.resolve("http://host/x", out.proxy, out.bypass);
  return out;
}

TEST(ProxyResolverTest, NoSettingsMeansDetectionThenNoProxyWithoutErrorLog) {
  LogCapture log;
  auto* source = new FakeProxySettings;
  source->readResult = ProxySettingsSource::kNotFound;
  source->configuration.proxy = "http://ignored:1";
  const std::vector<std::string>& asked = source->asked;
  std::vector<std::string> seen;
  {
    WinHTTPProxyResolver resolver{std::unique_ptr<ProxySettingsSource>(source)};
    std::string proxy = "stale";
    std::string bypass = "stale";
    EXPECT_EQ(0, resolver.resolve("http://host/x", proxy, bypass));
    EXPECT_EQ("", proxy);
    EXPECT_EQ("", bypass);
    seen = asked;
  }
  EXPECT_EQ(std::vector<std::string>{"detect"}, seen);
  EXPECT_TRUE(log.containing("Failed").empty());
}

TEST(ProxyResolverTest, FallsThroughRecoverableFailuresToTheFixedProxy) {
  auto* source = new FakeProxySettings;
  source->configuration = {false, "http://wpad/proxy.pac", "http://fixed:3128", "127.0.0.1"};
  source->answers["http://wpad/proxy.pac"] = {ProxySettingsSource::kUnableToDownloadScript};
  const Resolved out = resolveWith(source);
  EXPECT_EQ(0, out.result);
  EXPECT_EQ("http://fixed:3128", out.proxy);
  EXPECT_EQ("127.0.0.1", out.bypass);
}

TEST(ProxyResolverTest, ANonRecoverableFailureStopsTheLookUp) {
  LogCapture log;
  auto* source = new FakeProxySettings;
  source->configuration = {true, "http://wpad/proxy.pac", "http://fixed:3128", ""};
  source->answers[""] = {5};
  const Resolved out = resolveWith(source);
  EXPECT_EQ(5, out.result);
  EXPECT_EQ("", out.proxy);
  EXPECT_FALSE(log.containing("Failed to auto detect proxy settings with non-recoverable error : 5")
                   .empty());
}

TEST(ProxyResolverTest, AFailedSettingsReadIsLoggedAndReturned) {
  LogCapture log;
  auto* source = new FakeProxySettings;
  source->readResult = 5;
  const Resolved out = resolveWith(source);
  EXPECT_EQ(5, out.result);
  EXPECT_EQ("", out.proxy);
  EXPECT_FALSE(
      log.containing("Failed to get IE proxy config for current user due to error : 5").empty());
}

TEST(ProxyResolverTest, ALoginFailureGetsOneMoreTryWithAutomaticLogon) {
  auto* source = new FakeProxySettings;
  source->configuration = {true, "", "", ""};
  source->answers[""] = {ProxySettingsSource::kLoginFailure, ProxySettingsSource::kSuccess};
  const Resolved out = resolveWith(source);
  EXPECT_EQ(0, out.result);
  EXPECT_EQ("http://found:1", out.proxy);
}

TEST(ProxyResolverTest, RecoverableNumbersAreExactlyTheListedOnes) {
  for (int number : {0, 87, 12002, 12015, 12017, 12166, 12167, 12178, 12180}) {
    EXPECT_TRUE(WinHTTPProxyResolver::isRecoverable(number)) << number;
  }
  for (int number : {2, 5, 12001, 12029, 12179, -1}) {
    EXPECT_FALSE(WinHTTPProxyResolver::isRecoverable(number)) << number;
  }
}

}  // namespace
}  // namespace test
}  // namespace plenkor
