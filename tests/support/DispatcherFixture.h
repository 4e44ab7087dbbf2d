// Real pools for tests: a fixture that starts the Dispatcher and the pools a
// test asks for, and stops them all again, plus small helpers to wait for a
// pool and to hold it busy.
#pragma once

#include "core/Dispatcher.h"
#include "core/ThreadFactoryImpl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace plenkor {
namespace test {

// Long enough never to be reached by a working pool; it only stops a broken
// test from hanging.
constexpr std::chrono::seconds kPoolTimeout{20};

// Runs fn on the pool and waits until it has run. False when it did not run
// within kPoolTimeout (the pool is gone or stuck).
inline bool runOn(Dispatcher::PoolType type, std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  Dispatcher::post(type, [fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  return ran.wait_for(kPoolTimeout) == std::future_status::ready;
}

// Returns once every task posted to the pool before the call has run.
inline bool drain(Dispatcher::PoolType type) {
  return runOn(type, [] {});
}

// Holds a pool busy: post gate.holdTask(), queue more work, then open().
class Gate {
 public:
  Gate() : mOpened(mOpen.get_future().share()), mEntered(mEnter.get_future().share()) {}

  Task holdTask() {
    auto opened = mOpened;
    auto enter = std::make_shared<std::promise<void>>(std::move(mEnter));
    return [opened, enter] {
      enter->set_value();
      opened.wait_for(kPoolTimeout);
    };
  }
  // Waits until the hold task has started running.
  bool waitEntered() { return mEntered.wait_for(kPoolTimeout) == std::future_status::ready; }
  void open() {
    std::call_once(mOnce, [this] { mOpen.set_value(); });
  }
  ~Gate() { open(); }

 private:
  std::promise<void> mOpen;
  std::shared_future<void> mOpened;
  std::promise<void> mEnter;
  std::shared_future<void> mEntered;
  std::once_flag mOnce;
};

class DispatcherFixture : public ::testing::Test {
 protected:
  void SetUp() override { Dispatcher::initialize(); }

  void TearDown() override {
    for (Dispatcher::PoolType type : mCreated) Dispatcher::destroyPool(type);
    Dispatcher::shutdown();
  }

  void createPool(Dispatcher::PoolType type) {
    Dispatcher::createPool(type, mFactory, [this](const std::string& error) {
      std::lock_guard<std::mutex> lock(mErrorsMutex);
      mErrors.push_back(error);
    });
    mCreated.push_back(type);
  }

  // The texts that the pools' exception handlers received, in order.
  std::vector<std::string> errors() {
    std::lock_guard<std::mutex> lock(mErrorsMutex);
    return mErrors;
  }

  std::shared_ptr<ThreadFactoryImpl> mFactory = std::make_shared<ThreadFactoryImpl>();

 private:
  std::vector<Dispatcher::PoolType> mCreated;
  std::mutex mErrorsMutex;
  std::vector<std::string> mErrors;
};

}  // namespace test
}  // namespace plenkor
