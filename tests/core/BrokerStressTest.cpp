// Publishing, subscribing and dropping subscriptions on many threads at once.
// Run under the sanitizers, this is what shows the Broker's locking sound.
#include "core/Broker.h"
#include "core/Connection.h"
#include "support/DispatcherFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace plenkor {
namespace {

using test::drain;

// "A.*" is published as a name and also used for subscribing, so a star is exercised on both
// sides.
const char* const kPublished[] = {"A.B", "A.C", "A.B.C", "X.Y", "A.*", "Q"};
const char* const kSubscribed[] = {"A.B", "A.*", "*.B", "A.*.C", "*", "X.Y", "*.*", "A.B.C"};
// Two pools, so that callbacks run on different threads at the same time.
const Dispatcher::PoolType kPools[] = {Dispatcher::kMainThread, Dispatcher::kIOThread};

class BrokerStressTest : public test::DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    for (auto pool : kPools) createPool(pool);
    Broker::initialize();
  }
  void TearDown() override {
    Broker::shutdown();
    DispatcherFixture::TearDown();
  }

  // Subscribers that churn: each keeps a handful of subscriptions and keeps
  // replacing them until told to stop.
  void churn(unsigned seed, const std::atomic<bool>& stop, std::atomic<long>& delivered) {
    // Each thread has its own generator, as mt19937 must not be shared without a lock. The fixed
    // seed repeats the choices, though not the interleaving of threads.
    std::mt19937 random(seed);
    std::vector<std::shared_ptr<Connection>> held(8);
    while (!stop) {
      auto& slot = held[random() % held.size()];
      if (random() % 3 == 0) {
        slot.reset();
      } else {
        // The new subscription is made before the assignment releases the old one, so for a moment
        // both exist. The callback refers to the caller's counter, which must outlive queued
        // deliveries.
        slot = Broker::subscribe(
            kSubscribed[random() % std::size(kSubscribed)],
            [&delivered](const AnyArgs&) { ++delivered; }, kPools[random() % std::size(kPools)]);
      }
    }
  }
};

TEST_F(BrokerStressTest, ConcurrentChurnNeverLosesADeliveryToAStableSubscription) {
  std::atomic<long> stableDelivered{0};
  std::atomic<long> churnDelivered{0};
  // Subscribed before any thread starts, so every "A.B" published below has to reach it.
  auto stable = Broker::subscribe(
      "A.B", [&](const AnyArgs&) { ++stableDelivered; }, Dispatcher::kIOThread);

  std::atomic<bool> stop{false};
  std::atomic<long> publishedAB{0};
  std::vector<std::thread> threads;
  // The churning threads take indexes 0 to 2 and the publishers 3 to 5; the joins below rely on
  // this order.
  for (unsigned i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] { churn(i, stop, churnDelivered); });
  }
  for (unsigned i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      std::mt19937 random(100 + i);
      for (int n = 0; n < 3000; ++n) {
        const char* name = kPublished[random() % std::size(kPublished)];
        Broker::publish(name, AnyArgs(n).add(std::string(name)));
        if (std::string(name) == "A.B") ++publishedAB;
      }
    });
  }
  // Publishers finish first, with the churn still running beside them. The churning threads end
  // only once stop is set, so joining them earlier would hang.
  for (size_t i = 3; i < threads.size(); ++i) threads[i].join();
  stop = true;
  for (size_t i = 0; i < 3; ++i) threads[i].join();
  for (auto pool : kPools) ASSERT_TRUE(drain(pool));

  // Equality rules out lost and doubled deliveries, and also deliveries of other names to the
  // exact subscription "A.B".
  EXPECT_EQ(stableDelivered.load(), publishedAB.load());
  // The last subscription: those of the churning threads were released when churn returned.
  stable.reset();

  // With every subscription gone, the tree is empty again: nothing is reached.
  const long before = churnDelivered + stableDelivered;
  for (const char* name : kPublished) Broker::publish(name, AnyArgs());
  for (auto pool : kPools) ASSERT_TRUE(drain(pool));
  EXPECT_EQ(churnDelivered + stableDelivered, before);
}

TEST_F(BrokerStressTest, ReplacingTheBrokerWhileItIsInUseIsSafe) {
  std::atomic<long> delivered{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < 2; ++i) threads.emplace_back([&, i] { churn(10 + i, stop, delivered); });
  for (unsigned i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      std::mt19937 random(200 + i);
      while (!stop) Broker::publish(kPublished[random() % std::size(kPublished)], AnyArgs(1));
    });
  }
  // Even rounds shut the Broker down and odd ones start it again, so round 199 leaves one running.
  // Meanwhile threads publish without a Broker and drop connections made by an earlier one.
  for (int round = 0; round < 200; ++round) {
    if (round % 2 == 0) {
      Broker::shutdown();
    } else {
      Broker::initialize();
    }
    std::this_thread::yield();
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  // Queued callbacks still refer to the local counter, so the pools are emptied before it goes
  // away. No count is checked, because deliveries may be lost while no Broker exists.
  for (auto pool : kPools) ASSERT_TRUE(drain(pool));
}

}  // namespace
}  // namespace plenkor
