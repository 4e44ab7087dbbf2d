// Shared pieces of the HTTP client tests: a fixture with the pools, the
// Broker, settings and the built-in client around the loopback service, and
// handlers that record what they were told.
#pragma once

#include "core/Broker.h"
#include "core/Dispatcher.h"
#include "core/Error.h"
#include "core/URI.h"
#include "metrics/MetricReporter.h"
#include "metrics/MetricsEvent.h"
#include "network/BodyResumption.h"
#include "network/BufferedBodyHandler.h"
#include "network/Client.h"
#include "network/ResponseBodyHandler.h"
#include "network/ResponseHandler.h"
#include "network/StreamingRetryPolicy.h"
#include "support/DispatcherFixture.h"
#include "support/ScopedSettings.h"
#include "support/TestClock.h"
#include "support/TestServiceFixture.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {
namespace test {

// Settings for fast retries: the network-failure interval is short so that a
// retry test does not wait seconds for its second attempt.
inline const char* kFastRetrySettings =
    "{\"zarnel\":{\"network\":{\"timeoutSeconds\":10,"
    "\"retryPolicy\":{\"failure\":{\"retryIntervalMS\":20},"
    "\"streaming\":{\"retryIntervalMS\":20}}}}}";

// What a handler was told, shared between the handler and the test.
struct Recording {
  std::mutex mutex;
  std::condition_variable changed;
  int bodyStarts = 0;
  int dataCalls = 0;
  int completions = 0;
  std::string body;  // since the last body start
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<Http::Response> response;
  Dispatcher::PoolType completionPool = Dispatcher::kUntrackedThread;

  void recordHeaders(const Http::HeaderMap& received) {
    std::lock_guard<std::mutex> lock(mutex);
    headers.assign(received.begin(), received.end());
  }
  void recordBodyStart() {
    std::lock_guard<std::mutex> lock(mutex);
    ++bodyStarts;
    body.clear();
  }
  void recordData(const char* data, size_t size) {
    std::lock_guard<std::mutex> lock(mutex);
    ++dataCalls;
    body.append(data, size);
    changed.notify_all();
  }
  void recordBody(const std::string& whole) {
    std::lock_guard<std::mutex> lock(mutex);
    body = whole;
  }
  void recordCompletion(const Http::Response& received) {
    std::lock_guard<std::mutex> lock(mutex);
    ++completions;
    response = received;
    completionPool = Dispatcher::currentPoolType();
    changed.notify_all();
  }

  bool waitForCompletion(std::chrono::milliseconds timeout = kPoolTimeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [this] { return completions > 0; });
  }
  bool waitForData(std::chrono::milliseconds timeout = kPoolTimeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [this] { return dataCalls > 0 || completions > 0; });
  }
  std::string header(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& entry : headers) {
      if (entry.first == name) return entry.second;
    }
    return std::string();
  }
};

inline const char* chars(const Http::ByteRange& bytes) {
  return reinterpret_cast<const char*>(bytes.begin);
}

// A raw handler with optional hooks, run inside the handler calls.
class RecordingHandler : public Http::ResponseHandler {
 public:
  std::shared_ptr<Recording> recording = std::make_shared<Recording>();
  std::function<void(const Http::Request&)> onDataHook;
  std::function<void(const Http::Request&, const Http::Response&)> onCompleteHook;

  void onHeaders(const Http::Request&, const Http::HeaderMap& headers) override {
    recording->recordHeaders(headers);
  }
  void onBodyStart(const Http::Request&) override { recording->recordBodyStart(); }
  void onData(const Http::Request& request, const Http::ByteRange& bytes) override {
    recording->recordData(chars(bytes), bytes.size());
    if (onDataHook) onDataHook(request);
  }
  void onComplete(const Http::Request& request, const Http::Response& response) override {
    if (onCompleteHook) onCompleteHook(request, response);
    recording->recordCompletion(response);
  }
};

// A raw handler that reads its body as whole in itself once it holds `wholeAt`
// bytes, as a media segment's reader does once its boxes are all in.
class WholeAtHandler : public RecordingHandler {
 public:
  explicit WholeAtHandler(size_t wholeAt) : mWholeAt(wholeAt) {}
  bool bodyIsWhole(const Http::Request&) const override {
    std::lock_guard<std::mutex> lock(recording->mutex);
    return recording->body.size() == mWholeAt;
  }

 private:
  const size_t mWholeAt;
};

// The same record through the buffered front.
class RecordingBufferedHandler : public Http::BufferedBodyHandler {
 public:
  std::shared_ptr<Recording> recording = std::make_shared<Recording>();

  void onHeaders(const Http::Request&, const Http::HeaderMap& headers) override {
    recording->recordHeaders(headers);
  }
  void onBodyStart(const Http::Request&) override { recording->recordBodyStart(); }
  void onData(const Http::Request&, const Http::ByteRange& bytes) override {
    recording->recordData(chars(bytes), bytes.size());
  }
  void onComplete(const Http::Request&, const Http::Response& response) override {
    recording->recordCompletion(response);
  }
};

// The same record through the whole-body front.
class RecordingBodyHandler : public Http::ResponseBodyHandler {
 public:
  std::shared_ptr<Recording> recording = std::make_shared<Recording>();

  void onHeaders(const Http::Request&, const Http::HeaderMap& headers) override {
    recording->recordHeaders(headers);
  }
  void onBody(const Http::Request&, const std::string& body) override {
    recording->recordBody(body);
  }
  void onComplete(const Http::Request&, const Http::Response& response) override {
    recording->recordCompletion(response);
  }
};

// Counts the transport time-out events that reach the metrics front.
class TimeoutCounter : public Metrics::MetricReporter {
 public:
  void report(const MetricsEvent& event) override {
    if (event.getName() == "PlenkorHTTPClientInternalTimeout") ++timeouts;
  }
  std::atomic<int> timeouts{0};
};

// Sets or clears one environment variable for a test and puts it back after.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : mName(name) {
    const char* old = std::getenv(name);
    if (old != nullptr) mOld = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (mOld) {
      ::setenv(mName.c_str(), mOld->c_str(), 1);
    } else {
      ::unsetenv(mName.c_str());
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string mName;
  std::optional<std::string> mOld;
};

// Byte i of the service's /bytes/<n> bodies.
inline char patternByte(uint64_t offset) { return static_cast<char>(offset % 251); }

inline bool matchesPattern(const std::string& body, uint64_t firstOffset) {
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != patternByte(firstOffset + i)) return false;
  }
  return true;
}

// The clock every client of these suites is built with: it outlives them all.
inline TestClock& httpTestClock() {
  static TestClock clock;
  return clock;
}

// Real pools, Broker and settings, and the built-in client; all stopped again.
class HttpEnvironment {
 public:
  static constexpr Dispatcher::PoolType kPools[] = {Dispatcher::kMainThread, Dispatcher::kIOThread,
                                                    Dispatcher::kApplicationCallbackThread};

  explicit HttpEnvironment(const std::string& settingsJson) {
    Dispatcher::initialize();
    for (Dispatcher::PoolType type : kPools)
      Dispatcher::createPool(type, mFactory, [](const std::string&) {});
    Broker::initialize();
    mSettings = std::make_unique<ScopedSettings>(settingsJson);
    Http::Client::initializeDefault(httpTestClock());
  }

  ~HttpEnvironment() {
    Http::Client::shutdown();
    mSettings.reset();
    Broker::shutdown();
    for (Dispatcher::PoolType type : kPools) Dispatcher::destroyPool(type);
    Dispatcher::shutdown();
  }

  HttpEnvironment(const HttpEnvironment&) = delete;
  HttpEnvironment& operator=(const HttpEnvironment&) = delete;

 private:
  std::shared_ptr<ThreadFactoryImpl> mFactory = std::make_shared<ThreadFactoryImpl>();
  std::unique_ptr<ScopedSettings> mSettings;
};

// The environment around the built-in client, without the loopback service.
class HttpClientFixture : public ::testing::Test {
 protected:
  void SetUp() override { mEnvironment = std::make_unique<HttpEnvironment>(kFastRetrySettings); }
  void TearDown() override { mEnvironment.reset(); }

  std::unique_ptr<HttpEnvironment> mEnvironment;
};

// The same, with the loopback service running for the suite.
class LoopbackClientFixture : public TestServiceFixture {
 protected:
  void SetUp() override {
    TestServiceFixture::SetUp();
    if (HasFatalFailure()) return;
    mEnvironment = std::make_unique<HttpEnvironment>(settingsJson());
  }
  void TearDown() override { mEnvironment.reset(); }

  virtual std::string settingsJson() const { return kFastRetrySettings; }

  // The requests the service recorded under the tag.
  rapidjson::Document journal(const std::string& tag) {
    rapidjson::Document document;
    document.Parse(service().fetch("/_journal?tag=" + tag).c_str());
    return document;
  }

  // The value of one header of the n-th recorded request; empty when absent.
  std::string journalHeader(const std::string& tag, size_t index, const std::string& name) {
    rapidjson::Document entries = journal(tag);
    if (!entries.IsArray() || index >= entries.Size()) return std::string();
    for (const auto& header :
         entries[static_cast<rapidjson::SizeType>(index)]["headers"].GetArray()) {
      if (name == header[0].GetString()) return header[1].GetString();
    }
    return std::string();
  }

  size_t journalSize(const std::string& tag) {
    rapidjson::Document entries = journal(tag);
    return entries.IsArray() ? entries.Size() : 0;
  }

  // A silence limit of 1 s and quick retries, for answers whose bodies break
  // off.
  static constexpr const char* kBrokenBodySettings =
      R"({"zarnel":{"network":{"timeoutSeconds":1,)"
      R"("retryPolicy":{"failure":{"retryIntervalMS":20},)"
      R"("streaming":{"retryIntervalMS":20}}}}})";

  // Whatever the transport, an answer whose body breaks off is asked again
  // for the rest only, and the handler keeps what it holds; one that never
  // arrives whole is given up after one re-ask, never spliced. A silence of
  // one limit is bridged; a re-ask that brings nothing ends it, as a
  // Content-Length longer than the body would. A re-ask lost before its
  // answer is one more network failure for the policy, and the next one
  // still asks for the rest.
  //
  // The budget's clock stands still: each verdict follows from what the
  // server did, never from how late a loaded machine noticed a silence
  // (the budget itself is BodyResumptionTest's).
  void expectBrokenBodiesResumed(const std::string& tagPrefix) {
    httpTestClock().freeze();
    struct RestoreClock {
      ~RestoreClock() { httpTestClock().follow(); }
    } restore;
    struct Case {
      const char* name;
      const char* steps;
      const char* range;  // the caller's own "Range"; none when null
      bool whole;         // the body arrives whole, else the answer fails as partial
      size_t held;        // bytes the handler holds at the end
      size_t asks;        // requests the server saw, each after the first for the rest
    };
    const Case cases[] = {
        {"lost once", "truncate:30000,pass", "bytes=0-", true, 100000, 2},
        {"lost once, asked without a range", "truncate:30000,pass", nullptr, true, 100000, 2},
        {"cut on every request", "truncate:30000", "bytes=0-", false, 60000, 2},
        {"resumed with the whole body", "truncate:30000,ignore_ranges", "bytes=0-", false, 30000,
         2},
        // A server that serves no ranges sends the whole body again: the
        // bytes already in hand are passed over, the rest taken.
        {"lost once, the whole body sent again", "truncate:30000,ignore_ranges", nullptr, true,
         100000, 2},
        {"silent once, the whole body sent again", "stall_after:30000,ignore_ranges", nullptr, true,
         100000, 2},
        {"re-ask lost before its answer", "truncate:30000,drop,pass", "bytes=0-", true, 100000, 3},
        {"silent once", "stall_after:30000,pass", "bytes=0-", true, 100000, 2},
        {"lying length: silent, then nothing more", "stall_after:30000,stall_after:0", "bytes=0-",
         false, 30000, 2},
    };
    int round = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string tag = tagPrefix + std::to_string(round++);
      Http::Request request(URI(
          service().httpUrl("/bytes/100000?tag=" + tag + "&script=" + tag + "&steps=" + c.steps)));
      if (c.range) request.addHeader("Range", c.range);
      auto handler = std::make_shared<RecordingHandler>();
      Http::Client::get(request, handler, Http::kRequestIdHeader,
                        std::make_unique<Http::StreamingRetryPolicy>(60000));
      ASSERT_TRUE(handler->recording->waitForCompletion());
      Recording& seen = *handler->recording;
      if (c.whole) {
        EXPECT_FALSE(seen.response->error.isError()) << seen.response->error;
      } else {
        EXPECT_EQ(Error::kPartialContentResponseFailed, seen.response->error.getCode());
      }
      EXPECT_EQ(c.range ? 206 : 200, seen.response->statusCode) << "the first answer's";
      EXPECT_EQ(1, seen.completions);
      EXPECT_EQ(1, seen.bodyStarts) << "the handler keeps what the first attempt gave";
      EXPECT_EQ(c.held, seen.body.size());
      EXPECT_TRUE(matchesPattern(seen.body, 0));
      // Bounded, whatever the server does.
      ASSERT_EQ(c.asks, journalSize(tag));
      for (size_t ask = 1; ask < c.asks; ++ask)
        EXPECT_EQ("bytes=30000-", journalHeader(tag, ask, "Range")) << "ask " << ask;
    }
  }

  // Whatever the transport, an answer that announces more than it sends and
  // falls silent, the connection left open, after a body its handler reads
  // as whole in itself is taken as it came: no failure, and no re-ask for
  // bytes that never come. (A body its handler cannot read as whole is
  // asked for the rest, and given up when that brings nothing: the lying
  // length of expectBrokenBodiesResumed.)
  void expectWholeBodyTakenAtItsSilence(const std::string& tag) {
    Http::Request request(URI(service().httpUrl("/bytes/100000?tag=" + tag + "&script=" + tag +
                                                "&steps=stall_after:30000,stall_after:0")));
    auto handler = std::make_shared<WholeAtHandler>(30000);
    Http::Client::get(request, handler, Http::kRequestIdHeader,
                      std::make_unique<Http::StreamingRetryPolicy>(60000));
    ASSERT_TRUE(handler->recording->waitForCompletion());
    Recording& seen = *handler->recording;
    EXPECT_FALSE(seen.response->error.isError()) << seen.response->error;
    EXPECT_EQ(200, seen.response->statusCode);
    EXPECT_EQ(1, seen.completions);
    EXPECT_EQ(30000u, seen.body.size());
    EXPECT_TRUE(matchesPattern(seen.body, 0));
    EXPECT_EQ(1u, journalSize(tag)) << "asked again for bytes that never come";
  }

  std::unique_ptr<HttpEnvironment> mEnvironment;
};

}  // namespace test
}  // namespace plenkor
