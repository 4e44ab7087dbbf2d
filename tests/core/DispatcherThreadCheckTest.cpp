// The thread-ownership statement: silent on the named pool, an error line
// anywhere else.
#include "core/ThreadCheck.h"
#include "support/DispatcherFixture.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"

#include <gtest/gtest.h>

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
    PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, "PlayQueue access must happen on the main thread");
  }));
  EXPECT_TRUE(mLog.containing("PlayQueue access").empty());

  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, "PlayQueue access must happen on the main thread");
  const auto violations = mLog.containing("PlayQueue access must happen on the main thread");
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_EQ(violations[0].level, PlayerLogLevel::Error);
  EXPECT_EQ(violations[0].message.rfind("[DispatcherThreadCheckTest.cpp:", 0), 0u);
  EXPECT_NE(violations[0].message.find("kMainThread"), std::string::npos);
  EXPECT_NE(violations[0].message.find("kUntrackedThread"), std::string::npos);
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
