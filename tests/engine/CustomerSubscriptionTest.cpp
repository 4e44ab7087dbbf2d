// The customer-subscription record as far as the engine's init uses it.
#include "support/LogCapture.h"

#include "services/CustomerSubscription.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace plenkor {
namespace {

// Relies on no earlier initialize() being in effect, which is why the test below shuts its record
// down.
TEST(CustomerSubscriptionTest, WithoutARecordEveryCallOnlyLogs) {
  LogCapture log;
  bool called = false;
  CustomerSubscription::registerCustomerInfoLoadedCallback([&called] { called = true; });
  CustomerSubscription::registerCustomerHomeCallback([&called] { called = true; });
  CustomerSubscription::load();
  CustomerSubscription::shutdown();
  EXPECT_FALSE(called);
  // Four texts for the four calls above, the first joined from two literals; each must be logged
  // exactly once.
  for (const std::string text :
       {"Unable to register customer info loaded callback due to missing customer subscription "
        "impl",
        "Unable to register customer home callback due to missing customer subscription impl",
        "Cant load any data while customer subscription impl is nil",
        "Tried to shutdown with a null impl"}) {
    EXPECT_EQ(log.containing(text).size(), 1u) << text;
  }
}

TEST(CustomerSubscriptionTest, LoadFindsNothingStoredAndReportsItLoaded) {
  std::string pattern = (std::filesystem::temp_directory_path() / "plenkor-customer-XXXXXX").string();
  // mkdtemp() replaces the X's in place, so the path is taken from the string only afterwards.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path root(pattern);
  CustomerSubscription::initialize(root);
  EXPECT_TRUE(std::filesystem::is_directory(root / "Customer"));
  int loaded = 0;
  CustomerSubscription::registerCustomerInfoLoadedCallback([&loaded] { ++loaded; });
  LogCapture log;
  CustomerSubscription::load();
  // Checked without waiting: the callback has to run before load() returns, even with nothing
  // stored.
  EXPECT_EQ(loaded, 1);
  EXPECT_EQ(log.containing("loading customer info data").size(), 1u);
  // Closes the record before its folder is deleted and leaves none behind for other tests.
  CustomerSubscription::shutdown();
  EXPECT_FALSE(CustomerSubscription::isInitialized());
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace plenkor
