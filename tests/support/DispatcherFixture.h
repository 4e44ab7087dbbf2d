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
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace plenkor {
namespace test {

// Only turns a hang into a failure: a working pool, however loaded the
// machine, never comes near it. It is no measure of speed.
constexpr std::chrono::seconds kPoolTimeout{180};

// Runs fn on the pool and waits until it has run. A task still running at
// kPoolTimeout fails the test, and is still waited for: it uses what the
// caller's frame holds, which may not go away under it. False then, and
// when the pool dropped the task unrun (it is gone).
inline bool runOn(Dispatcher::PoolType type, std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  Dispatcher::post(type, [fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  if (ran.wait_for(kPoolTimeout) == std::future_status::ready) {
    try {
      ran.get();
      return true;
    } catch (const std::future_error&) {
      return false;  // dropped unrun: the pool is gone
    }
  }
  ADD_FAILURE() << "a task on pool " << static_cast<int>(type) << " did not end within "
                << kPoolTimeout.count() << " s; waiting for it before the test goes on";
  ran.wait();
  return false;
}

// Returns once every task posted to the pool before the call has run.
inline bool drain(Dispatcher::PoolType type) {
  return runOn(type, [] {});
}

// Waits until done() holds, letting the pools run what they hold between
// looks: for a state that tasks reach across several pools, or on a thread no
// drain reaches. False once kPoolTimeout has passed without it.
inline bool drainUntil(const std::function<bool()>& done,
                       std::initializer_list<Dispatcher::PoolType> pools) {
  const auto deadline = std::chrono::steady_clock::now() + kPoolTimeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    for (const auto pool : pools) drain(pool);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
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

// While it exists, the test's own thread is the pool's thread for the thread
// rules: for a test that drives a single-owner object by direct calls, with
// no pool of that type running (so that no other thread plays the part) and
// nothing posted to it.
class PoolRole {
 public:
  explicit PoolRole(Dispatcher::PoolType type) : mPrevious(Dispatcher::currentPoolType()) {
    Dispatcher::setCurrentPoolType(type);
  }
  ~PoolRole() { Dispatcher::setCurrentPoolType(mPrevious); }
  PoolRole(const PoolRole&) = delete;
  PoolRole& operator=(const PoolRole&) = delete;

 private:
  Dispatcher::PoolType mPrevious;
};

// A thread that is joined when it goes out of scope, so that a failed ASSERT
// (an early return) fails its test instead of ending the process. The stop
// action runs first on that path and tells the thread's loop to end.
class JoiningThread {
 public:
  template <typename Fn>
  explicit JoiningThread(Fn&& fn, std::function<void()> stop = {})
      : mStop(std::move(stop)), mThread(std::forward<Fn>(fn)) {}
  JoiningThread(const JoiningThread&) = delete;
  JoiningThread& operator=(const JoiningThread&) = delete;
  ~JoiningThread() {
    if (!mThread.joinable()) return;
    if (mStop) mStop();
    mThread.join();
  }
  void join() {
    if (mThread.joinable()) mThread.join();
  }

 private:
  std::function<void()> mStop;
  std::thread mThread;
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
