// The periodic manifest refresher with its delayed tasks run by the test: an
// announcement per run, the next one scheduled with the delay read again,
// unusable delays replaced by the default, and nothing from a task whose
// refresher is gone.
#include "formats/PeriodicManifestRefresher.h"

#include "core/Broker.h"
#include "core/Connection.h"
#include "core/EventNames.h"
#include "support/DispatcherFixture.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"
#include "support/ScopedSettings.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace test {
namespace {

using boost::posix_time::time_duration;

// The delayed tasks the refresher asked for, in order.
struct RefresherPosts {
  std::vector<PeriodicManifestRefresher::Task> tasks;
  std::vector<time_duration> delays;
  PeriodicManifestRefresher::Scheduler scheduler() {
    return [this](PeriodicManifestRefresher::Task task, const time_duration& delay) {
      tasks.push_back(std::move(task));
      delays.push_back(delay);
    };
  }
};

class PeriodicManifestRefresherTest : public DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    createPool(Dispatcher::kMainThread);
    Broker::initialize();
    Log::instance().setLogLevel(PlayerLogLevel::Debug);
    mSubscription = Broker::subscribe(
        EventNames::kTrackManifestRefresh, [count = mAnnouncements](const AnyArgs&) { ++*count; },
        Dispatcher::kMainThread);
  }
  void TearDown() override {
    mSubscription.reset();
    drain(Dispatcher::kMainThread);
    Broker::shutdown();
    DispatcherFixture::TearDown();
  }
  int announcements() {
    drain(Dispatcher::kMainThread);
    return mAnnouncements->load();
  }
  void setDelay(const std::string& text) {
    mSettings.load(R"({"zarnel": {"device": {"manifestRefreshDelay": ")" + text + R"("}}})");
  }

  LogLevelGuard mLogLevel;
  ScopedSettings mSettings;
  RefresherPosts mPosts;
  std::shared_ptr<std::atomic<int>> mAnnouncements = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Connection> mSubscription;
};

TEST_F(PeriodicManifestRefresherTest,
       EachRunAnnouncesOnceAndSchedulesTheNextWithTheDelayReadAgain) {
  LogCapture log;
  PeriodicManifestRefresher refresher(mPosts.scheduler());
  // Nothing is announced at construction; the first run waits the default.
  ASSERT_EQ(mPosts.delays, std::vector<time_duration>{time_duration(0, 15, 0)});
  EXPECT_EQ(announcements(), 0);

  const struct {
    const char* setting;
    time_duration next;
  } cases[] = {
      {"00:00:30", time_duration(0, 0, 30)},
      {"01:00:00", time_duration(1, 0, 0)},
      {"00:00:01.5", time_duration(0, 0, 1) + boost::posix_time::milliseconds(500)},
      // Unusable: the default, with a warning, and the chain goes on.
      {"not a duration", time_duration(0, 15, 0)},
      {"", time_duration(0, 15, 0)},
      {"-00:15:00", time_duration(0, 15, 0)},
      {"00:00:00", time_duration(0, 15, 0)},
  };
  int runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    setDelay(c.setting);
    mPosts.tasks.back()();
    ++runs;
    EXPECT_EQ(announcements(), runs);
    EXPECT_EQ(mPosts.delays.back(), c.next);
  }
  EXPECT_EQ(mPosts.tasks.size(), static_cast<size_t>(runs + 1));
  EXPECT_EQ(log.containing("Refreshing manifests").size(), static_cast<size_t>(runs));
  EXPECT_EQ(log.containing("Unusable manifest refresh delay").size(), 4u);
}

TEST_F(PeriodicManifestRefresherTest, AnUnusableDelayAtConstructionGivesTheDefault) {
  setDelay("soon");
  PeriodicManifestRefresher refresher(mPosts.scheduler());
  EXPECT_EQ(mPosts.delays, std::vector<time_duration>{time_duration(0, 15, 0)});
}

// A second initialisation replaces the refresher: the first one's pending
// task must not reach it.
TEST_F(PeriodicManifestRefresherTest, ATaskWhoseRefresherIsGoneDoesNothing) {
  auto refresher = std::make_unique<PeriodicManifestRefresher>(mPosts.scheduler());
  refresher.reset();
  ASSERT_EQ(mPosts.tasks.size(), 1u);
  mPosts.tasks[0]();
  EXPECT_EQ(announcements(), 0);
  EXPECT_EQ(mPosts.tasks.size(), 1u);
}

}  // namespace
}  // namespace test
}  // namespace plenkor
