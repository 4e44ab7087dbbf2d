// Real main and IO pools and a Broker for the track tests; everything a test
// builds is made, used and dropped on the main pool, where it lives.
#pragma once

#include "core/Broker.h"
#include "network/NetworkStatus.h"
#include "support/DispatcherFixture.h"
#include "support/LogLevelGuard.h"

#include <functional>

namespace plenkor {
namespace test {

class TracksFixture : public DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    createPool(Dispatcher::kMainThread);
    createPool(Dispatcher::kIOThread);
    Broker::initialize();
    Log::instance().setLogLevel(PlayerLogLevel::Debug);
  }

  void TearDown() override {
    drain(Dispatcher::kIOThread);
    drain(Dispatcher::kMainThread);
    Broker::shutdown();
    NetworkStatus::shutdown();
    DispatcherFixture::TearDown();
  }

  LogLevelGuard mLogLevel;

  // Runs fn on the main pool and waits for it.
  static void onMain(std::function<void()> fn) {
    ASSERT_TRUE(runOn(Dispatcher::kMainThread, std::move(fn)));
  }
};

}  // namespace test
}  // namespace plenkor
