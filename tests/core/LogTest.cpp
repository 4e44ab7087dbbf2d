#include "core/Log.h"

#include "core/Broker.h"
#include "core/Dispatcher.h"
#include "core/MessageLoggedSignal.h"
#include "support/DispatcherFixture.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"
#include "support/ScopedSettings.h"

#include <plenkor/LoggingListener.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/core/core.hpp>

#include <atomic>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace plenkor {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

namespace pt = boost::posix_time;

std::int64_t expectedListenerTime(const pt::ptime& stamp) {
  return (stamp - pt::ptime(boost::gregorian::date(1970, 1, 1))).total_microseconds() / 1000;
}

// Checks "[time] [warning] message" with the listener time read from the same
// time stamp, and returns that time stamp.
pt::ptime expectWarningLine(const CapturedRecord& record, const std::string& message) {
  EXPECT_THAT(record.line, MatchesRegex(R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:)"
                                        R"([0-9]{2}\.[0-9]{6}\] \[warning\] .*)"));
  EXPECT_EQ(record.line.substr(std::string("[2019-05-01 12:34:56.000042] [warning] ").size()),
            message);
  const pt::ptime stamp = pt::time_from_string(record.line.substr(1, 26));
  EXPECT_EQ(record.timeMs, expectedListenerTime(stamp));
  return stamp;
}

class LogTest : public ::testing::Test {
 protected:
  LogLevelGuard mLevel;
  LogCapture mCapture;
};

TEST_F(LogTest, RecordCarriesLocationTextAndFormattedLine) {
  const pt::ptime before = pt::microsec_clock::local_time();
  // clang-format off
  const int line = __LINE__; ENGINE_LOG(warning) << "texts " << 42 << ' ' << 1.5 << "|exact-texts";
  // clang-format on
  const pt::ptime after = pt::microsec_clock::local_time();

  const auto records = mCapture.containing("|exact-texts");
  ASSERT_EQ(records.size(), 1u);
  const CapturedRecord& record = records.front();
  const std::string message = "[LogTest.cpp:" + std::to_string(line) + "] texts 42 1.5|exact-texts";
  EXPECT_EQ(record.message, message);
  EXPECT_EQ(record.level, PlayerLogLevel::Warning);

  const pt::ptime stamp = expectWarningLine(record, message);
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
}

// Whatever a statement streams (a file name a service gave, an answer), the
// record is one line of text a terminal only shows: every control is escaped,
// and the text around it, UTF-8 included, stays as it was.
TEST_F(LogTest, ControlCharactersInARecordAreEscaped) {
  const struct {
    std::string streamed;
    std::string recorded;
  } cases[] = {
      {"ctl\n\r\x1b[31mred.m4a", "ctl\\n\\r\\x1b[31mred.m4a"},
      {"tab\there\x7f", "tab\\there\\x7f"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      // C1 controls as UTF-8 (CSI is C2 9B); other UTF-8 is kept.
      {"csi\xc2\x9b"
       "31m caf\xc3\xa9 \xe2\x99\xaa",
       "csi\\u009b31m caf\xc3\xa9 \xe2\x99\xaa"},
      {"plain text, kept", "plain text, kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorded);
    const size_t before = mCapture.records().size();
    ENGINE_LOG(warning) << "|escape-case " << c.streamed;
    const auto records = mCapture.records();
    ASSERT_EQ(records.size(), before + 1);
    const std::string& message = records.back().message;
    ASSERT_NE(message.find("] |escape-case "), std::string::npos) << message;
    EXPECT_EQ(message.substr(message.find("|escape-case ") + 13), c.recorded);
    for (const std::string& text : {records.back().message, records.back().line}) {
      for (const char byte : text) {
        EXPECT_FALSE(static_cast<unsigned char>(byte) < 0x20 || byte == 0x7f) << text;
      }
    }
  }
}

// Replaces the clock attribute with a fixed time for the life of the guard.
class FixedTimeStamp {
 public:
  explicit FixedTimeStamp(const pt::ptime& stamp)
      : mSaved(boost::log::core::get()->get_global_attributes()) {
    boost::log::attribute_set attributes = mSaved;
    attributes["TimeStamp"] = boost::log::attributes::make_constant(stamp);
    boost::log::core::get()->set_global_attributes(attributes);
  }
  ~FixedTimeStamp() { boost::log::core::get()->set_global_attributes(mSaved); }

 private:
  boost::log::attribute_set mSaved;
};

TEST_F(LogTest, TimeStampFormatAndListenerTime) {
  struct Case {
    const char* stamp;
    const char* printed;
    std::int64_t timeMs;
  };
  const Case cases[] = {
      {"2019-05-01 12:34:56.000042", "[2019-05-01 12:34:56.000042] [warning] ", 1556714096000},
      {"1970-01-01 00:00:00.001999", "[1970-01-01 00:00:00.001999] [warning] ", 1},
      {"1970-01-01 00:00:00.000000", "[1970-01-01 00:00:00.000000] [warning] ", 0},
      // Before 1970 the division truncates toward zero.
      {"1969-12-31 23:59:59.999500", "[1969-12-31 23:59:59.999500] [warning] ", 0},
      {"1969-12-31 23:59:59.997500", "[1969-12-31 23:59:59.997500] [warning] ", -2},
      {"2009-02-03 04:05:06.789000", "[2009-02-03 04:05:06.789000] [warning] ", 1233633906789},
  };
  for (const Case& c : cases) {
    const std::string marker = std::string("|stamp ") + c.stamp;
    {
      FixedTimeStamp fixed(pt::time_from_string(c.stamp));
      ENGINE_LOG(warning) << marker;
    }
    const auto records = mCapture.containing(marker);
    ASSERT_EQ(records.size(), 1u) << c.stamp;
    EXPECT_THAT(records[0].line, StartsWith(c.printed));
    EXPECT_THAT(records[0].line, EndsWith(records[0].message));
    EXPECT_EQ(records[0].timeMs, c.timeMs) << c.stamp;
  }
}

TEST_F(LogTest, DefaultThresholdIsInfo) {
  Log::instance().setLogLevel(PlayerLogLevel::Configured);
  EXPECT_EQ(Log::instance().getLogLevel(), PlayerLogLevel::Configured);
  ENGINE_LOG(trace) << "|default trace";
  ENGINE_LOG(debug) << "|default debug";
  ENGINE_LOG(info) << "|default info";
  ENGINE_LOG(warning) << "|default warning";
  ENGINE_LOG(error) << "|default error";
  ENGINE_LOG(fatal) << "|default fatal";

  const std::pair<PlayerLogLevel, const char*> expected[] = {{PlayerLogLevel::Info, "info"},
                                                             {PlayerLogLevel::Warning, "warning"},
                                                             {PlayerLogLevel::Error, "error"},
                                                             {PlayerLogLevel::Fatal, "fatal"}};
  const auto records = mCapture.containing("|default ");
  ASSERT_EQ(records.size(), std::size(expected));
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].level, expected[i].first);
    EXPECT_THAT(records[i].line,
                HasSubstr(std::string("] [") + expected[i].second + "] [LogTest.cpp:"));
  }
}

TEST_F(LogTest, HostLevelSetsTheThreshold) {
  const int ffmpegLevel = Log::getFFmpegLogLevel();
  const PlayerLogLevel hostLevels[] = {PlayerLogLevel::Trace, PlayerLogLevel::Debug,
                                       PlayerLogLevel::Info,  PlayerLogLevel::Warning,
                                       PlayerLogLevel::Error, PlayerLogLevel::Fatal};
  for (PlayerLogLevel hostLevel : hostLevels) {
    Log::instance().setLogLevel(hostLevel);
    EXPECT_EQ(Log::instance().getLogLevel(), hostLevel);
    const std::string marker = "|level " + std::to_string(static_cast<int>(hostLevel)) + " ";
    ENGINE_LOG(trace) << marker << 0;
    ENGINE_LOG(debug) << marker << 1;
    ENGINE_LOG(info) << marker << 2;
    ENGINE_LOG(warning) << marker << 3;
    ENGINE_LOG(error) << marker << 4;
    ENGINE_LOG(fatal) << marker << 5;

    std::vector<PlayerLogLevel> arrived;
    for (const CapturedRecord& record : mCapture.containing(marker)) {
      EXPECT_THAT(record.message, EndsWith(std::to_string(static_cast<int>(record.level))));
      arrived.push_back(record.level);
    }
    std::vector<PlayerLogLevel> expected;
    for (int value = static_cast<int>(hostLevel); value <= 5; ++value) {
      expected.push_back(static_cast<PlayerLogLevel>(value));
    }
    EXPECT_EQ(arrived, expected) << "host level " << static_cast<int>(hostLevel);
  }
  // The host's level leaves FFmpeg's threshold alone.
  EXPECT_EQ(Log::getFFmpegLogLevel(), ffmpegLevel);

  // Configured goes back to the settings (here their defaults: info).
  Log::instance().setLogLevel(PlayerLogLevel::Configured);
  EXPECT_EQ(Log::instance().getLogLevel(), PlayerLogLevel::Configured);
  ENGINE_LOG(debug) << "|back to settings";
  ENGINE_LOG(info) << "|back to settings";
  EXPECT_EQ(mCapture.containing("|back to settings").size(), 1u);
}

TEST_F(LogTest, RejectedRecordDoesNotEvaluateOperands) {
  int evaluated = 0;
  auto touch = [&evaluated] { return ++evaluated; };

  Log::instance().setLogLevel(PlayerLogLevel::Error);
  ENGINE_LOG(trace) << touch();
  ENGINE_LOG(warning) << "|rejected " << touch();
  EXPECT_EQ(evaluated, 0);
  ENGINE_LOG(error) << "|accepted " << touch();
  EXPECT_EQ(evaluated, 1);

  Log::instance().setLogLevel(PlayerLogLevel::Debug);
  ENGINE_LOG(trace) << touch();
  ENGINE_LOG(debug) << "|accepted " << touch();
  EXPECT_EQ(evaluated, 2);
  EXPECT_EQ(mCapture.containing("|accepted ").size(), 2u);
  EXPECT_TRUE(mCapture.containing("|rejected ").empty());
}

TEST_F(LogTest, LevelOutsideTheEnumerationIsIgnoredWithAWarning) {
  Log::instance().setLogLevel(PlayerLogLevel::Warning);
  for (int value : {7, -1, 1000}) {
    Log::instance().setLogLevel(static_cast<PlayerLogLevel>(value));
    EXPECT_EQ(Log::instance().getLogLevel(), PlayerLogLevel::Warning);
    const auto warnings = mCapture.containing("Ignoring log level " + std::to_string(value) +
                                              ": not between 0 and 6");
    ASSERT_EQ(warnings.size(), 1u) << value;
    EXPECT_EQ(warnings[0].level, PlayerLogLevel::Warning);
    EXPECT_THAT(warnings[0].message, StartsWith("[Log.cpp:"));
  }
  // The threshold stayed at warning.
  ENGINE_LOG(info) << "|after invalid";
  ENGINE_LOG(warning) << "|after invalid";
  ASSERT_EQ(mCapture.containing("|after invalid").size(), 1u);
  EXPECT_EQ(mCapture.containing("|after invalid")[0].level, PlayerLogLevel::Warning);
}

TEST(LogNames, SeverityNames) {
  const std::map<std::string, severity::Level> names = {
      {"trace", severity::trace},     {"debug", severity::debug},     {"info", severity::info},
      {"warning", severity::warning}, {"error", severity::error},     {"fatal", severity::fatal},
      {"Warning", severity::warning}, {"verbose", severity::warning}, {"Info", severity::warning},
      {"INFO", severity::warning},    {"", severity::warning},        {"debug ", severity::warning},
  };
  for (const auto& [name, expected] : names) {
    EXPECT_EQ(Log::severityFromName(name), expected) << '"' << name << '"';
  }
}

TEST(LogNames, FFmpegLevelNames) {
  const std::map<std::string, int> names = {
      {"trace", 56}, {"debug", 48}, {"verbose", 40}, {"info", 32},  {"warning", 24},
      {"error", 16}, {"fatal", 8},  {"panic", 0},    {"quiet", -8}, {"Warning", 8},
      {"QUIET", 8},  {"", 8},       {"none", 8},
  };
  for (const auto& [name, expected] : names) {
    EXPECT_EQ(Log::ffmpegLevelFromName(name), expected) << '"' << name << '"';
  }
}

TEST_F(LogTest, RecordsFromSeveralThreadsArriveWholeAndInOrder) {
  constexpr int kThreads = 4;
  constexpr int kRecords = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int n = 0; n < kRecords; ++n) {
        ENGINE_LOG(info) << "|thread " << t << " record " << n << " end";
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::vector<int> next(kThreads, 0);
  const auto shape = MatchesRegex(R"(\[LogTest\.cpp:[0-9]+\] \|thread [0-9] record [0-9]+ end)");
  for (const CapturedRecord& record : mCapture.containing("|thread ")) {
    ASSERT_THAT(record.message, shape);
    EXPECT_THAT(record.line, EndsWith("] [info] " + record.message));
    int thread = -1;
    int number = -1;
    std::sscanf(record.message.c_str() + record.message.find('|'), "|thread %d record %d", &thread,
                &number);
    EXPECT_EQ(number, next[thread]) << "thread " << thread;
    next[thread] = number + 1;
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kRecords));
}

// A slot that logs makes a record inside the one being emitted; the sink's lock
// is re-entrant, so the inner record is emitted at once instead of deadlocking.
TEST_F(LogTest, RecordMadeWhileEmittingIsEmittedInside) {
  std::atomic<int> depth{0};
  std::vector<std::string> seen;
  boost::signals2::scoped_connection logging = Log::instance().messageLogged.connect(
      boost::signals2::at_front,
      [&](std::int64_t, PlayerLogLevel, const std::string& message, const std::string&) {
        if (message.find("|nested") == std::string::npos) return;
        seen.push_back(message.substr(message.find('|')));
        if (depth++ == 0) ENGINE_LOG(info) << "|nested inner";
        --depth;
      });
  ENGINE_LOG(info) << "|nested outer";
  logging.disconnect();

  EXPECT_THAT(seen, ElementsAre("|nested outer", "|nested inner"));
  std::vector<std::string> captured;
  for (const CapturedRecord& record : mCapture.containing("|nested")) {
    captured.push_back(record.message.substr(record.message.find('|')));
  }
  // The capture slot runs after the logging slot, so it sees the inner first.
  EXPECT_THAT(captured, ElementsAre("|nested inner", "|nested outer"));
}

TEST_F(LogTest, ThrowingSlotDoesNotFailTheStatement) {
  boost::signals2::scoped_connection throwing = Log::instance().messageLogged.connect(
      boost::signals2::at_front,
      [](std::int64_t, PlayerLogLevel, const std::string& message, const std::string&) {
        if (message.find("|throwing") != std::string::npos) throw std::runtime_error("slot");
      });
  EXPECT_NO_THROW(ENGINE_LOG(error) << "|throwing");
  throwing.disconnect();
  ENGINE_LOG(error) << "|after throwing";
  EXPECT_EQ(mCapture.containing("|after throwing").size(), 1u);
}

// The host's listener as the engine connects it: through a function bound to
// the application-callback pool.
class RecordingListener : public LoggingListener {
 public:
  struct Call {
    CapturedRecord record;
    bool onCallbackPool;
  };

  void logMessage(std::int64_t timeMs, PlayerLogLevel level, const std::string& message,
                  const std::string& line) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mCalls.push_back(Call{CapturedRecord{timeMs, level, message, line},
                          Dispatcher::isCurrentPool(Dispatcher::kApplicationCallbackThread)});
  }

  std::vector<Call> containing(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<Call> found;
    for (const Call& call : mCalls) {
      if (call.record.message.find(text) != std::string::npos) found.push_back(call);
    }
    return found;
  }

 private:
  mutable std::mutex mMutex;
  std::vector<Call> mCalls;
};

class LogOnPoolsTest : public test::DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    createPool(Dispatcher::kMainThread);
    createPool(Dispatcher::kApplicationCallbackThread);
  }

  void TearDown() override {
    mListenerConnection.disconnect();
    Broker::shutdown();
    DispatcherFixture::TearDown();
  }

  void connectListener() {
    mListenerConnection = Log::instance().messageLogged.connect(Dispatcher::bind(
        Dispatcher::kApplicationCallbackThread,
        [listener = mListener](std::int64_t timeMs, PlayerLogLevel level,
                               const std::string& message, const std::string& line) {
          listener->logMessage(timeMs, level, message, line);
        }));
  }

  LogLevelGuard mLevel;
  LogCapture mCapture;
  std::shared_ptr<RecordingListener> mListener = std::make_shared<RecordingListener>();
  boost::signals2::connection mListenerConnection;
};

TEST_F(LogOnPoolsTest, BoundListenerReceivesExactRecordsOnTheCallbackPool) {
  ENGINE_LOG(warning) << "|bound before connecting";
  connectListener();
  // clang-format off
  const int line = __LINE__; ENGINE_LOG(warning) << "|bound text " << 7;
  // clang-format on
  ENGINE_LOG(error) << "|bound second";
  ENGINE_LOG(debug) << "|bound rejected";
  ASSERT_TRUE(test::drain(Dispatcher::kApplicationCallbackThread));

  // Made before the listener was connected: never delivered, also not later.
  EXPECT_TRUE(mListener->containing("|bound before").empty());
  EXPECT_TRUE(mListener->containing("|bound rejected").empty());

  const auto calls = mListener->containing("|bound ");
  ASSERT_EQ(calls.size(), 2u);
  const CapturedRecord& first = calls[0].record;
  const std::string message = "[LogTest.cpp:" + std::to_string(line) + "] |bound text 7";
  EXPECT_EQ(first.message, message);
  EXPECT_EQ(first.level, PlayerLogLevel::Warning);
  expectWarningLine(first, message);
  EXPECT_TRUE(calls[0].onCallbackPool);

  EXPECT_THAT(calls[1].record.message, EndsWith("] |bound second"));
  EXPECT_EQ(calls[1].record.level, PlayerLogLevel::Error);
  EXPECT_THAT(calls[1].record.line, HasSubstr("] [error] [LogTest.cpp:"));
  EXPECT_TRUE(calls[1].onCallbackPool);
}

// The engine's shutdown destroys the pools before it disconnects the listener:
// records made in between are dropped by the bound function.
TEST_F(LogOnPoolsTest, RecordsAfterTheCallbackPoolIsGoneAreDropped) {
  connectListener();
  ENGINE_LOG(info) << "|pool alive";
  ASSERT_TRUE(test::drain(Dispatcher::kApplicationCallbackThread));
  Dispatcher::destroyPool(Dispatcher::kApplicationCallbackThread);
  ENGINE_LOG(info) << "|pool gone";
  mListenerConnection.disconnect();
  ENGINE_LOG(info) << "|pool disconnected";

  EXPECT_EQ(mListener->containing("|pool alive").size(), 1u);
  EXPECT_TRUE(mListener->containing("|pool gone").empty());
  EXPECT_TRUE(mListener->containing("|pool disconnected").empty());
  // The records themselves were still made.
  EXPECT_EQ(mCapture.containing("|pool ").size(), 3u);
}

// Settings changes reach the logger through the Broker, which is made after
// the logger and may be replaced; each new Broker gets the subscription.
TEST_F(LogOnPoolsTest, SeveritiesFollowTheSettingsWhileNoHostLevelIsSet) {
  Log::instance().setLogLevel(PlayerLogLevel::Configured);
  Broker::initialize();
  test::ScopedSettings settings;
  const auto delivered = [this](const std::string& marker) {
    ENGINE_LOG(debug) << marker << " debug";
    ENGINE_LOG(warning) << marker << " warning";
    ENGINE_LOG(error) << marker << " error";
    std::vector<PlayerLogLevel> levels;
    for (const CapturedRecord& record : mCapture.containing(marker + " ")) {
      levels.push_back(record.level);
    }
    return levels;
  };
  const auto loadAndWait = [&settings](const std::string& json) {
    settings.load(json);
    ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
  };

  // The engine's init loads the settings file: the severities apply at once.
  loadAndWait(R"({"zarnel":{"logging":{"engine":{"severity":"debug"}}}})");
  EXPECT_THAT(delivered("|loaded"),
              ElementsAre(PlayerLogLevel::Debug, PlayerLogLevel::Warning, PlayerLogLevel::Error));

  // A level set by the host stays in force through later changes, and they
  // leave FFmpeg's threshold alone.
  Log::instance().setLogLevel(PlayerLogLevel::Debug);
  const int ffmpegLevel = Log::getFFmpegLogLevel();
  loadAndWait(
      R"({"zarnel":{"logging":{"engine":{"severity":"error"},"ffmpeg":{"severity":"trace"}}}})");
  EXPECT_THAT(delivered("|host level"),
              ElementsAre(PlayerLogLevel::Debug, PlayerLogLevel::Warning, PlayerLogLevel::Error));
  EXPECT_EQ(Log::getFFmpegLogLevel(), ffmpegLevel);

  // Configured again: the stored severities apply from then on.
  Log::instance().setLogLevel(PlayerLogLevel::Configured);
  EXPECT_THAT(delivered("|configured"), ElementsAre(PlayerLogLevel::Error));
  EXPECT_EQ(Log::getFFmpegLogLevel(), 56);

  // A text outside the table gives warning.
  loadAndWait(R"({"zarnel":{"logging":{"engine":{"severity":"Debug"}}}})");
  EXPECT_THAT(delivered("|unknown name"),
              ElementsAre(PlayerLogLevel::Warning, PlayerLogLevel::Error));

  // A replaced Broker: the logger subscribes to the new one.
  Broker::shutdown();
  Broker::initialize();
  loadAndWait(R"({"zarnel":{"logging":{"engine":{"severity":"debug"}}}})");
  EXPECT_THAT(delivered("|new broker"),
              ElementsAre(PlayerLogLevel::Debug, PlayerLogLevel::Warning, PlayerLogLevel::Error));
}

// Without a Broker the settings file is loaded all the same, but nobody hears
// of it: the logger keeps its severities until the host asks for them.
TEST_F(LogOnPoolsTest, WithoutABrokerSettingsApplyWhenTheHostAsks) {
  Log::instance().setLogLevel(PlayerLogLevel::Configured);
  test::ScopedSettings settings;
  settings.load(R"({"zarnel":{"logging":{"engine":{"severity":"debug"}}}})");
  ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
  ENGINE_LOG(debug) << "|no broker before";
  Log::instance().setLogLevel(PlayerLogLevel::Configured);
  ENGINE_LOG(debug) << "|no broker after";
  EXPECT_TRUE(mCapture.containing("|no broker before").empty());
  EXPECT_EQ(mCapture.containing("|no broker after").size(), 1u);
}

}  // namespace
}  // namespace plenkor
