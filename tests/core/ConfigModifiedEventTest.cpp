#include "config/ConfigFixture.h"
#include "support/DispatcherFixture.h"

#include "config/Config.h"
#include "core/Broker.h"
#include "core/ConfigModifiedEvent.h"
#include "core/Connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

namespace plenkor {
namespace {

class ConfigModifiedEventTest : public test::ConfigFixture {
 protected:
  void SetUp() override {
    test::ConfigFixture::SetUp();
    Dispatcher::initialize();
    Dispatcher::createPool(Dispatcher::kMainThread, std::make_shared<ThreadFactoryImpl>(),
                           [](const std::string&) {});
    Broker::initialize();
    mConnection = Broker::subscribe(
        Config::ConfigModified,
        [this](const AnyArgs& values) {
          // No values travel with the event.
          ConfigModifiedEvent::read(values);
          mValueCounts += static_cast<int>(values.size());
          ++mDeliveries;
        },
        Dispatcher::kMainThread);
  }

  void TearDown() override {
    mConnection.reset();
    Broker::shutdown();
    Dispatcher::destroyPool(Dispatcher::kMainThread);
    Dispatcher::shutdown();
    test::ConfigFixture::TearDown();
  }

  // The deliveries that reached the subscriber so far: every publish queues
  // its delivery before it returns, so draining the pool collects them all.
  int deliveries() {
    EXPECT_TRUE(test::drain(Dispatcher::kMainThread));
    return mDeliveries.load();
  }

  std::shared_ptr<Connection> mConnection;
  std::atomic<int> mDeliveries{0};
  std::atomic<int> mValueCounts{0};
};

TEST_F(ConfigModifiedEventTest, EverySuccessfulLoadIsAnnouncedAndNoFailedOne) {
  EXPECT_STREQ(Config::ConfigModified, "Config.ConfigModified");
  Config::initialize();

  EXPECT_FALSE(Config::loadFromFile(pathOf("missing.json")));
  EXPECT_FALSE(Config::loadFromString("not json"));
  EXPECT_EQ(deliveries(), 0);

  loadSettings(R"({"zarnel": {}})");
  EXPECT_EQ(deliveries(), 1);
  ASSERT_TRUE(Config::loadFromString(R"({"zarnel": {"a": "1"}})"));
  EXPECT_EQ(deliveries(), 2);

  // Writing or resetting the time stamp changes no setting a reader uses.
  Config::writeToFile();
  Config::resetModifiedTime();
  EXPECT_EQ(deliveries(), 2);
  EXPECT_EQ(mValueCounts.load(), 0);
}

}  // namespace
}  // namespace plenkor
