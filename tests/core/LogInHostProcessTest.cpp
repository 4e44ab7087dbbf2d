// The logger inside a host process: the host's global locale, the host's own
// use of the shared logging core, and the end of the process.
#include "core/Log.h"

#include "core/MessageLoggedSignal.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"

#include <gtest/gtest.h>
#include <boost/log/core/core.hpp>
#include <boost/log/core/record.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sources/logger.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>

extern "C" {
#include <libavutil/log.h>
}

#include <cstdlib>
#include <locale>
#include <mutex>
#include <string>
#include <vector>

namespace plenkor {
namespace {

namespace blog = boost::log;

// Groups digits by three with '.' and writes ',' as the decimal point, like
// many national locales; made here so that no system locale is needed.
class GroupingPunctuation : public std::numpunct<char> {
 protected:
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

// Makes a locale global for one test, as a host may do for its whole process.
class GlobalLocale {
 public:
  explicit GlobalLocale(const std::locale& locale) : mSaved(std::locale::global(locale)) {}
  ~GlobalLocale() { std::locale::global(mSaved); }
  GlobalLocale(const GlobalLocale&) = delete;
  GlobalLocale& operator=(const GlobalLocale&) = delete;

 private:
  std::locale mSaved;
};

TEST(LogInHostProcessTest, LogTextIgnoresTheHostsGlobalLocale) {
  LogLevelGuard level;
  LogCapture capture;
  {
    GlobalLocale grouping(std::locale(std::locale::classic(), new GroupingPunctuation));
    std::ostringstream host;
    host << 5000;
    ASSERT_EQ(host.str(), "5.000");  // the host's own streams do follow it
    ENGINE_LOG(warning) << "|locale " << 5000 << " milliseconds, " << 1234567 << " bytes, " << 1.5;
  }
  const std::vector<CapturedRecord> records = capture.containing("|locale");
  ASSERT_EQ(records.size(), 1u);
  const std::string& message = records[0].message;
  EXPECT_EQ(message.substr(message.find("] ") + 2),
            "|locale 5000 milliseconds, 1234567 bytes, 1.5");
  EXPECT_EQ(message.find('.'), message.find(".cpp:"));  // the line number is plain digits
}

// A host's own sink: keeps the text of every record the core hands it.
class HostBackend : public blog::sinks::basic_sink_backend<blog::sinks::synchronized_feeding> {
 public:
  void consume(const blog::record_view& record) {
    const auto message = record[blog::expressions::smessage];
    std::lock_guard<std::mutex> lock(mMutex);
    mTexts.push_back(message ? message.get() : std::string());
  }

  bool received(const std::string& text) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const std::string& each : mTexts) {
      if (each.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mMutex;
  std::vector<std::string> mTexts;
};

TEST(LogInHostProcessTest, HostRecordsKeepFlowingThroughTheSharedCore) {
  LogLevelGuard level;
  Log::instance();
  LogCapture capture;
  auto backend = boost::make_shared<HostBackend>();
  auto sink = boost::make_shared<blog::sinks::synchronous_sink<HostBackend>>(backend);
  blog::core::get()->add_sink(sink);

  blog::sources::logger plain;
  BOOST_LOG(plain) << "|host record without a severity";
  blog::sources::severity_logger<blog::trivial::severity_level> withSeverity;
  BOOST_LOG_SEV(withSeverity, blog::trivial::error) << "|host record with a severity";
  ENGINE_LOG(warning) << "|engine record";

  blog::core::get()->remove_sink(sink);
  EXPECT_TRUE(backend->received("|host record without a severity"));
  EXPECT_TRUE(backend->received("|host record with a severity"));
  // The engine's listener hears the engine alone.
  EXPECT_TRUE(capture.containing("|host record").empty());
  EXPECT_EQ(capture.containing("|engine record").size(), 1u);
}

// A listener that must never hear a record. A plain function rather than a
// lambda: wrapping a lambda here, g++ -O2 warns of an uninitialised member
// inside Boost.Function (a false alarm that -Werror makes fatal).
void exitOnRecord(std::int64_t, PlayerLogLevel, const std::string&, const std::string&) {
  std::_Exit(4);
}

// Runs after every static object built later than it has been destroyed, the
// logger among them: what code still running at that point may do.
void useTheLoggerAfterItsEnd() {
  // Only meaningful if the logger really has been retired by now.
  if (Log::getFFmpegLogLevel() != AV_LOG_QUIET) std::_Exit(3);
  ENGINE_LOG(error) << "|after the end";
  boost::signals2::connection late = Log::instance().messageLogged.connect(&exitOnRecord);
  ENGINE_LOG(error) << "|after the end, heard";
  late.disconnect();
}

TEST(LogInHostProcessDeathTest, RecordsDuringStaticDestructionReachNoDestroyedLogger) {
  // A fresh process, so that the logger is built after the exit handler is
  // registered and therefore ends before it runs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(&useTheLoggerAfterItsEnd);
        LogCapture capture;
        ENGINE_LOG(error) << "|before the end";
        if (capture.containing("|before the end").size() != 1) std::_Exit(2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace plenkor
