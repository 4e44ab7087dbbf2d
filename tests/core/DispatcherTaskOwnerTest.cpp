// Task owners on real pools: a task takes the owner current where it was
// posted, on every road into a pool, and an exception escaping it fails that
// owner once, after the pool's handler has seen it with the owner current.
#include "core/Dispatcher.h"
#include "core/HeldOwnerScope.h"
#include "support/DispatcherFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace plenkor {
namespace {

using test::drain;
using test::runOn;

class DispatcherTaskOwnerTest : public test::DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    for (Dispatcher::PoolType type : kPools) {
      Dispatcher::createPool(type, mFactory, [this](const std::string& what) {
        std::lock_guard<std::mutex> lock(mMutex);
        mHandled.push_back({what, Dispatcher::currentOwner() != nullptr});
      });
    }
  }
  void TearDown() override {
    for (Dispatcher::PoolType type : kPools) Dispatcher::destroyPool(type);
    DispatcherFixture::TearDown();
  }

  std::shared_ptr<TaskOwner> makeOwner() {
    return std::make_shared<TaskOwner>([this](const std::string& what) {
      std::lock_guard<std::mutex> lock(mMutex);
      mFailures.push_back(what);
    });
  }
  std::vector<std::string> failures() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFailures;
  }
  struct Handled {
    std::string what;
    bool owned;
  };
  std::vector<Handled> handled() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mHandled;
  }

  static constexpr Dispatcher::PoolType kPools[] = {
      Dispatcher::kMainThread, Dispatcher::kIOThread, Dispatcher::kApplicationCallbackThread,
      Dispatcher::kDRMThread, Dispatcher::kDownloadThread};

 private:
  std::mutex mMutex;
  std::vector<std::string> mFailures;
  std::vector<Handled> mHandled;
};

// Every road a task takes into a pool: a post, a delayed post, a bound call,
// a dispatch from another pool, and a post from a thread of no pool inside
// an owner scope. Work that hops over several pools keeps its owner; its
// throw on any pool fails the owner once, whatever throws after it.
TEST_F(DispatcherTaskOwnerTest, AThrowOnAnyPoolFailsTheOwnerOfThePostOnce) {
  using Road = std::function<void(Dispatcher::PoolType, Task)>;
  const struct {
    const char* name;
    Road road;
  } roads[] = {
      {"post", [](Dispatcher::PoolType type, Task task) { Dispatcher::post(type, task); }},
      {"delayed",
       [](Dispatcher::PoolType type, Task task) {
         Dispatcher::postDelayed(type, task, boost::posix_time::milliseconds(1));
       }},
      {"bound", [](Dispatcher::PoolType type, Task task) { Dispatcher::bind(type, task)(); }},
      {"dispatch from another pool",
       [](Dispatcher::PoolType type, Task task) {
         const Dispatcher::PoolType other =
             type == Dispatcher::kMainThread ? Dispatcher::kIOThread : Dispatcher::kMainThread;
         Dispatcher::post(other, [type, task] { Dispatcher::dispatch(type, task); });
       }},
      {"a thread of no pool",
       [](Dispatcher::PoolType type, Task task) {
         // Set on this thread by the scope below; carried over explicitly,
         // as the HTTP worker carries its request's owner.
         std::weak_ptr<TaskOwner> owner = Dispatcher::currentOwner();
         std::thread([owner, type, task] {
           EXPECT_EQ(Dispatcher::currentOwner(), nullptr);
           const Dispatcher::OwnerScope scope(owner);
           Dispatcher::post(type, task);
         }).join();
       }},
  };
  for (const auto& road : roads) {
    for (Dispatcher::PoolType type : kPools) {
      SCOPED_TRACE(std::string(road.name) + " to " + Dispatcher::poolTypeName(type));
      const size_t handledBefore = handled().size();
      const size_t failuresBefore = failures().size();
      const std::shared_ptr<TaskOwner> owner = makeOwner();
      std::atomic<int> thrown{0};
      {
        const Dispatcher::OwnerScope scope(owner);
        // The task hops on to the DRM pool before it throws; the hop, still
        // the owner's, throws once the first throw has been told: the owner
        // hears the first only.
        road.road(type, [this, &thrown, failuresBefore] {
          Dispatcher::post(Dispatcher::kDRMThread, [this, &thrown, failuresBefore] {
            const auto deadline = std::chrono::steady_clock::now() + test::kPoolTimeout;
            while (failures().size() == failuresBefore &&
                   std::chrono::steady_clock::now() < deadline) {
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ++thrown;
            throw std::runtime_error("second");
          });
          ++thrown;
          throw std::runtime_error("first");
        });
      }
      // Posted outside the scope: no one's, and unaffected.
      Dispatcher::post(type, [] { EXPECT_EQ(Dispatcher::currentOwner(), nullptr); });
      ASSERT_TRUE(
          test::drainUntil([&] { return thrown.load() == 2; }, {type, Dispatcher::kDRMThread}));
      for (Dispatcher::PoolType pool : kPools) ASSERT_TRUE(drain(pool));
      const std::vector<std::string> told = failures();
      ASSERT_EQ(told.size(), failuresBefore + 1);
      EXPECT_EQ(told.back(), "first");
      const std::vector<Handled> seen = handled();
      ASSERT_EQ(seen.size(), handledBefore + 2);
      // The handler saw both with the owner current, so it need not guess.
      EXPECT_TRUE(seen[handledBefore].owned);
      EXPECT_TRUE(seen[handledBefore + 1].owned);
      // A later task of the pool runs without the owner.
      EXPECT_TRUE(runOn(type, [] { EXPECT_EQ(Dispatcher::currentOwner(), nullptr); }));
    }
  }
}

// A task of no owner, and one whose owner is gone, reach the handler with no
// owner current: the handler is the only one who can tell someone.
TEST_F(DispatcherTaskOwnerTest, AThrowOfNoOneOrOfAGoneOwnerReachesTheHandlerAlone) {
  std::weak_ptr<TaskOwner> gone;
  test::Gate gate;
  Dispatcher::post(Dispatcher::kIOThread, gate.holdTask());
  ASSERT_TRUE(gate.waitEntered());
  {
    const std::shared_ptr<TaskOwner> owner = makeOwner();
    gone = owner;
    const Dispatcher::OwnerScope scope(owner);
    Dispatcher::post(Dispatcher::kIOThread, [] { throw std::runtime_error("late"); });
    // The owner goes while its task still waits.
  }
  EXPECT_TRUE(gone.expired());
  gate.open();
  Dispatcher::post(Dispatcher::kIOThread, [] { throw std::runtime_error("nobody's"); });
  ASSERT_TRUE(drain(Dispatcher::kIOThread));
  const std::vector<Handled> seen = handled();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].what, "late");
  EXPECT_FALSE(seen[0].owned);
  EXPECT_EQ(seen[1].what, "nobody's");
  EXPECT_FALSE(seen[1].owned);
  EXPECT_TRUE(failures().empty());
}

// A host call's owner is kept by its work: the call has returned and let go
// of it, its task still waits on one pool and hops on to another, and the
// throw there still fails the call once. Once the last of that work has
// run, the owner goes. An owner made current inside the work (a track's, a
// download's) is not kept by it.
TEST_F(DispatcherTaskOwnerTest, AHeldOwnerLivesAsLongAsItsWorkOnEveryPool) {
  for (Dispatcher::PoolType first : kPools) {
    for (Dispatcher::PoolType then : {Dispatcher::kIOThread, Dispatcher::kDownloadThread}) {
      SCOPED_TRACE(Dispatcher::poolTypeName(first) + " then " + Dispatcher::poolTypeName(then));
      const size_t failuresBefore = failures().size();
      std::weak_ptr<TaskOwner> call;
      std::weak_ptr<TaskOwner> inner;
      test::Gate gate;
      Dispatcher::post(first, gate.holdTask());
      ASSERT_TRUE(gate.waitEntered());
      {
        std::shared_ptr<TaskOwner> owner = makeOwner();
        call = owner;
        const HeldOwnerScope scope(std::move(owner));
        Dispatcher::post(first, [this, then, &inner] {
          const std::shared_ptr<TaskOwner> own = makeOwner();
          inner = own;
          {
            const Dispatcher::OwnerScope scope(own);
            Dispatcher::post(then, [] {});
          }
          Dispatcher::post(then, [] { throw std::runtime_error("late in the call's work"); });
        });
      }
      // The call has returned; only its waiting task holds its owner.
      EXPECT_FALSE(call.expired());
      gate.open();
      ASSERT_TRUE(drain(first));
      ASSERT_TRUE(drain(then));
      const std::vector<std::string> told = failures();
      ASSERT_EQ(told.size(), failuresBefore + 1);
      EXPECT_EQ(told.back(), "late in the call's work");
      EXPECT_TRUE(call.expired());
      EXPECT_TRUE(inner.expired());
    }
  }
}

}  // namespace
}  // namespace plenkor
