// The thread-ownership statement: silent on the named pool, an error line
// anywhere else, and in the tests a failure of the test that breaks it.
#include "core/ThreadCheck.h"
#include "support/DispatcherFixture.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"
#include "support/ThreadViolations.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <thread>

namespace plenkor {
namespace {

class DispatcherThreadCheckTest : public test::DispatcherFixture {
 protected:
  LogLevelGuard mLevelGuard;
  LogCapture mLog;
};

#ifdef PLENKOR_CHECK_THREADS
TEST_F(DispatcherThreadCheckTest, ViolationIsLoggedAtErrorWithTheMessage) {
  createPool(Dispatcher::kMainThread);
  ASSERT_TRUE(test::runOn(Dispatcher::kMainThread, [] {
    PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                          "PlayQueue access must happen on the main thread");
  }));
  EXPECT_TRUE(mLog.containing("PlayQueue access").empty());

  {
    // Broken on purpose: counted here instead of failing this test.
    test::ExpectedThreadViolations expected;
    PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                          "PlayQueue access must happen on the main thread");
    EXPECT_EQ(expected.count(), 1u);
  }
  const auto violations = mLog.containing("PlayQueue access must happen on the main thread");
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_EQ(violations[0].level, PlayerLogLevel::Error);
  EXPECT_EQ(violations[0].message.rfind("[DispatcherThreadCheckTest.cpp:", 0), 0u);
  EXPECT_NE(violations[0].message.find("kMainThread"), std::string::npos);
  EXPECT_NE(violations[0].message.find("kUntrackedThread"), std::string::npos);
}

TEST_F(DispatcherThreadCheckTest, AViolationFailsTheTestThatMakesItOnWhicheverThread) {
  const auto violate = [] {
    PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                          "PlayQueue access must happen on the main thread");
  };
  EXPECT_NONFATAL_FAILURE(violate(), "Thread check failed: PlayQueue access");
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      {
        std::thread other(violate);
        other.join();
      },
      "Thread check failed: PlayQueue access");
}

// A host that silences the log must not silence the rules: the violation
// still fails the test, at every level, with no record made where the level
// forbids one.
TEST_F(DispatcherThreadCheckTest, AViolationFailsItsTestAtEveryLogLevel) {
  const auto violate = [] {
    PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                          "PlayQueue access must happen on the main thread");
  };
  for (const PlayerLogLevel level : {PlayerLogLevel::Trace, PlayerLogLevel::Warning,
                                     PlayerLogLevel::Error, PlayerLogLevel::Fatal}) {
    SCOPED_TRACE(static_cast<int>(level));
    Log::instance().setLogLevel(level);
    EXPECT_NONFATAL_FAILURE(violate(), "Thread check failed: PlayQueue access");
    {
      test::ExpectedThreadViolations expected;
      violate();
      EXPECT_EQ(expected.count(), 1u);
    }
  }
  EXPECT_EQ(mLog.containing("PlayQueue access").size(), 6u);  // Trace, Warning and Error twice each
}
#else
TEST_F(DispatcherThreadCheckTest, CompilesToNothing) {
  int evaluated = 0;
  PLENKOR_ASSERT_THREAD((++evaluated, Dispatcher::kMainThread), "never checked");
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(mLog.records().empty());
}
#endif

}  // namespace
}  // namespace plenkor
