/*
 * Exercises the manager that asks a fetcher for configuration, keeps the answer in storage and
 * reports the outcome to a callback, together with the throttle that decides when it may ask
 * again. A typical fixture test queues the fetcher's answers in order, builds a manager on
 * in-memory storage and a fake clock, calls sync, and then looks at the recorded requests and
 * callback events. An answer has to be queued before the sync that uses it. The clock moves only
 * when a test advances it, so waits are exact numbers apart from the random jitter.
 */
#include "support/RemoteConfigTestSupport.h"

#include "config/BelvoException.h"
#include "config/BelvoGenericMemoryStorage.h"
#include "config/BelvoManager.h"
#include "config/BelvoManagerBuilder.h"
#include "config/BelvoNetworkException.h"
#include "config/BelvoThrottleException.h"
#include "config/BelvoZOP.h"
#include "config/SyncThrottle.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace plenkor {
namespace {

namespace pt = boost::posix_time;
using test::answer;
using test::fail;
using test::kTag32;
using test::ScriptedFetcher;
using test::thrownMessage;

// Managers are shared by resource name across builders, so each test needs a unique name; with a
// repeated one it could be handed an earlier test's manager, wired to that test's fetcher and
// storage.
class BelvoManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<BelvoManager> build(const std::string& defaultText = "{}") {
    BelvoManagerBuilder builder;
    builder.withResourceName(name)
        .withFetcher(fetcher)
        .withStorage(storage)
        .withAttributes(attributes)
        .withClock(clock);
    // The default text is passed on only when it differs from "{}", so a plain build() also checks
    // that "{}" is what the builder uses by itself.
    if (defaultText != "{}") builder.withDefaultConfiguration(defaultText);
    return builder.build();
  }

  const std::string name = test::uniqueResourceName();
  std::shared_ptr<ScriptedFetcher> fetcher = std::make_shared<ScriptedFetcher>();
  std::shared_ptr<BelvoGenericMemoryStorage> storage =
      std::make_shared<BelvoGenericMemoryStorage>();
  std::shared_ptr<test::FixedAttributes> attributes = std::make_shared<test::FixedAttributes>();
  // Tests advance this clock after the manager is built and expect the manager to notice, so
  // whatever withClock keeps must share this clock's time.
  test::FakeClock clock;
  test::RecordingCallback callback;
};

TEST_F(BelvoManagerTest, OneManagerPerResourceName) {
  std::shared_ptr<BelvoManager> first = build();
  // For a registered name the name alone is enough: build returns the existing manager instead of
  // complaining about the parts this builder lacks.
  BelvoManagerBuilder incomplete;
  incomplete.withResourceName(name);
  EXPECT_EQ(incomplete.build(), first);

  BelvoManagerBuilder other;
  other.withResourceName(name)
      .withFetcher(std::make_shared<ScriptedFetcher>())
      .withStorage(std::make_shared<BelvoGenericMemoryStorage>())
      .withAttributes(std::make_shared<test::FixedAttributes>());
  EXPECT_EQ(other.build(), first);
  // The second builder's complete set of parts is ignored; the manager keeps those it was made
  // with.
  EXPECT_EQ(first->getAttributes(), attributes);
}

TEST_F(BelvoManagerTest, BuilderRefusesMissingAndEmptyParts) {
  const std::string missing = "Builder is missing information to build an BelvoManager";
  BelvoManagerBuilder builder;
  EXPECT_FALSE(builder.isComplete());
  EXPECT_EQ(thrownMessage([&] { builder.build(); }), missing);

  // A null part or a malformed default text is refused by the setter itself, while a part that was
  // never given shows only at build.
  EXPECT_EQ(thrownMessage([&] { builder.withFetcher(nullptr); }),
            "Building BelvoManager with a NULL RemoteConfigurationFetcher");
  EXPECT_EQ(thrownMessage([&] { builder.withStorage(nullptr); }),
            "Building BelvoManager with a NULL RemoteConfigurationDB");
  EXPECT_EQ(thrownMessage([&] { builder.withAttributes(nullptr); }),
            "Building BelvoManager with a NULL Attributes");
  EXPECT_EQ(thrownMessage([&] { builder.withDefaultConfiguration("{"); }), "Invalid JSON");

  builder.withResourceName(name).withFetcher(fetcher).withAttributes(attributes);
  // A refused name must leave the earlier valid one in place: the build further down succeeds, and
  // the fetcher is then asked for that earlier name.
  EXPECT_EQ(thrownMessage([&] { builder.withResourceName("zop:nope"); }), "ZOP is invalid");
  EXPECT_EQ(thrownMessage([&] { builder.build(); }), missing);  // no storage

  // Nothing was registered: a complete builder makes the manager, with its parts.
  builder.withStorage(storage);
  EXPECT_TRUE(builder.isComplete());
  fetcher->then(answer("", kTag32, false));
  builder.build()->sync(&callback);
  EXPECT_EQ(fetcher->calls().size(), 1u);
  EXPECT_EQ(fetcher->calls()[0].resourceName, name);
}

// Each call supplies one part more than the one before, following the order of the checks: ZOP,
// fetcher, storage, attributes. When several are null, the first in that order is the one named.
TEST_F(BelvoManagerTest, ConstructorNamesTheFirstMissingPart) {
  auto zop = std::make_shared<BelvoZOP>(name);
  EXPECT_EQ(thrownMessage([&] { BelvoManager m(nullptr, "{}", nullptr, nullptr, nullptr); }),
            "Instantiating an BelvoManager without an ZOP");
  EXPECT_EQ(thrownMessage([&] { BelvoManager m(zop, "{}", nullptr, nullptr, nullptr); }),
            "Instantiating an BelvoManager without a RemoteConfigurationFetcher instance");
  EXPECT_EQ(thrownMessage([&] { BelvoManager m(zop, "{}", fetcher, nullptr, nullptr); }),
            "Instantiating an BelvoManager without a RemoteConfigurationDB instance");
  EXPECT_EQ(thrownMessage([&] { BelvoManager m(zop, "{}", fetcher, storage, nullptr); }),
            "Instantiating an BelvoManager without an Attributes instance");
}

TEST_F(BelvoManagerTest, NewManagerStoresADefaultRecordAndSendsAnEmptyTag) {
  std::shared_ptr<BelvoManager> manager = build();
  // The in-memory storage hands out its record even when no ZOP is passed.
  std::shared_ptr<RemoteConfiguration> stored = storage->load(nullptr);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->getOrigin(), ConfigurationOrigin::kDefault);
  // The service has not yet sent anything, so there is no tag to quote. With a tag in the first
  // request, the service could answer "no change" about a configuration this manager never
  // received.
  EXPECT_EQ(stored->getETag(), "");
  EXPECT_TRUE(stored->isUpdate());
  EXPECT_EQ(stored->getConfiguration()->getText(), "{}");
  EXPECT_EQ(stored->getConfiguration()->getTimestamp(), 1800000000);
  EXPECT_EQ(manager->getConfiguration()->getText(), "{}");

  fetcher->then(answer("", kTag32, false));
  manager->sync(&callback);
  ASSERT_EQ(fetcher->calls().size(), 1u);
  EXPECT_EQ(fetcher->calls()[0].entityTag, "");
  EXPECT_EQ(fetcher->calls()[0].attributes, attributes->serialize());
  // No change: the stored configuration, not the fetched one.
  EXPECT_EQ(callback.events, std::vector<std::string>{"unmodified {}"});
}

TEST_F(BelvoManagerTest, StoredRecordsOfOtherOriginsAreKept) {
  // The record has to be in storage before build, because the manager decides at construction
  // whether to store its default. A network record wins: "[1]" stays although the default is
  // "[2]", and its tag goes out with the first request.
  storage->save(test::networkRecord(name, "[1]", kTag32, true));
  std::shared_ptr<BelvoManager> manager = build("[2]");
  EXPECT_EQ(storage->load(nullptr)->getConfiguration()->getText(), "[1]");
  fetcher->then(answer("", kTag32, false));
  manager->sync(&callback);
  EXPECT_EQ(fetcher->calls().at(0).entityTag, kTag32);
}

TEST_F(BelvoManagerTest, AnEmptyDefaultTextStoresNothing) {
  auto zop = std::make_shared<BelvoZOP>(name);
  // An empty default differs from "{}": no record is saved, getConfiguration gives null, and an
  // unmodified answer reaches the callback without a configuration, recorded as "none".
  BelvoManager manager(zop, "", fetcher, storage, attributes);
  EXPECT_EQ(storage->load(zop), nullptr);
  EXPECT_EQ(manager.getConfiguration(), nullptr);
  fetcher->then(answer("", kTag32, false));
  manager.sync(&callback);
  EXPECT_EQ(callback.events, std::vector<std::string>{"unmodified none"});
}

TEST_F(BelvoManagerTest, OutcomesReachTheCallback) {
  std::shared_ptr<BelvoManager> manager = build();
  const std::string newTag = "ffffffffffffffffffffffffffffffff";
  fetcher->then(answer("{\"a\":1}", kTag32, true));
  fetcher->then(answer("", newTag, false));  // tag of a no-change answer is not kept
  fetcher->then(answer("", kTag32, true));
  fetcher->then(fail<BelvoNetworkException>("Belvo Config Http Request, HTTP response : 503"));

  // Sync 1 stores {"a":1} with kTag32. Sync 2 reports no change, so newTag is dropped and request
  // 3 still carries kTag32. Sync 3 is an update without text that replaces the stored record,
  // hence "modified none". Sync 4 fails and leaves that record as it is. A success closes the gate
  // for 15 minutes, so 16 are enough to pass it.
  for (int i = 0; i < 4; ++i) {
    manager->sync(&callback);
    // Past the gate of a success; the attributes stay the same.
    clock.advance(pt::minutes(16));
  }
  EXPECT_EQ(callback.events,
            (std::vector<std::string>{"modified {\"a\":1}", "unmodified {\"a\":1}", "modified none",
                                      "failure Belvo Config Http Request, HTTP response : 503"}));
  const std::vector<ScriptedFetcher::Call> calls = fetcher->calls();
  EXPECT_EQ(calls[1].entityTag, kTag32);
  EXPECT_EQ(calls[2].entityTag, kTag32);
  EXPECT_EQ(calls[3].entityTag, kTag32);
  // The update without configuration was stored as it came.
  EXPECT_EQ(manager->getConfiguration(), nullptr);
}

TEST_F(BelvoManagerTest, EmptyCallbackDoesNothing) {
  std::shared_ptr<BelvoManager> manager = build();
  // Counted after build, so reads made while building do not matter. An unchanged count shows that
  // sync gives up on a null callback before it looks at the attributes.
  const int reads = attributes->reads;
  manager->sync(nullptr);
  EXPECT_EQ(attributes->reads, reads);
  EXPECT_TRUE(fetcher->calls().empty());
}

TEST_F(BelvoManagerTest, GateAfterASuccess) {
  std::shared_ptr<BelvoManager> manager = build();
  // Until a sync succeeds, every sync reaches the fetcher.
  fetcher->then(fail<BelvoNetworkException>("one"));
  fetcher->then(fail<BelvoThrottleException>(1));
  fetcher->then(answer("", kTag32, false));
  manager->sync(&callback);
  manager->sync(&callback);
  ASSERT_EQ(callback.throttledMs.size(), 1u);
  // The reported wait is the service's one second plus random jitter, so the clock moves by the
  // reported value and one millisecond more.
  clock.advance(pt::milliseconds(callback.throttledMs[0] + 1));
  manager->sync(&callback);
  EXPECT_EQ(fetcher->calls().size(), 3u);

  clock.advance(pt::minutes(10));
  manager->sync(&callback);
  EXPECT_EQ(fetcher->calls().size(), 3u);
  ASSERT_EQ(callback.throttledMs.size(), 2u);
  // The success started a wait of 900000 ms; ten minutes used up 600000 of it, and a refused sync
  // reports the 300000 that remain.
  EXPECT_EQ(callback.throttledMs[1], 300000);

  // A changed attribute lets the sync through at once.
  attributes->addAttribute("deviceID", "another");
  fetcher->then(answer("", kTag32, false));
  manager->sync(&callback);
  EXPECT_EQ(fetcher->calls().size(), 4u);
  // Unchanged again: refused.
  manager->sync(&callback);
  // The fourth request made the changed attributes the ones to compare with, so the same set no
  // longer counts as a change.
  EXPECT_EQ(fetcher->calls().size(), 4u);
  EXPECT_EQ(callback.events.back(), "throttled");
}

TEST_F(BelvoManagerTest, ThrottleWaitsTheServicesTimeCappedWithJitter) {
  std::shared_ptr<BelvoManager> manager = build();
  // These four end at the cap of 900 seconds: 900 is the cap itself, 3600 and 2000000000 lie above
  // it, and a negative time is treated as the cap rather than as no wait. 2000000000 seconds are
  // 2000000000000 ms, too many for 32 bits, so the conversion must not overflow before the cap
  // applies.
  for (int32_t retryAfter : {900, 3600, -5, 2000000000}) {
    fetcher->then(fail<BelvoThrottleException>(retryAfter));
  }
  fetcher->then(fail<BelvoThrottleException>(120));
  // Before a first success the gate never refuses: each sync reaches the
  // fetcher and reports its own wait.
  for (int i = 0; i < 5; ++i) manager->sync(&callback);
  ASSERT_EQ(callback.throttledMs.size(), 5u);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // Jitter from 0 to below 5000 ms is added after capping, so a reported wait may exceed 900000.
    EXPECT_GE(callback.throttledMs[i], 900000);
    EXPECT_LT(callback.throttledMs[i], 905000);
  }
  EXPECT_GE(callback.throttledMs[4], 120000);
  EXPECT_LT(callback.throttledMs[4], 125000);
}

TEST_F(BelvoManagerTest, OtherExceptionsLeaveTheSyncAndReleaseTheLock) {
  std::shared_ptr<BelvoManager> manager = build();
  fetcher->then(answer("", kTag32, false));
  manager->sync(&callback);  // armed, last succeeded

  fetcher->then(fail<BelvoException>("ETag size is invalid"));
  // The success above closed the gate, so an attribute has to change for the next sync to reach
  // the fetcher and meet the exception.
  attributes->addAttribute("k", "1");
  EXPECT_EQ(thrownMessage([&] { manager->sync(&callback); }), "ETag size is invalid");
  // Network and throttle failures become callback events, but this exception goes to the caller of
  // sync instead: no event is added and the stored configuration stays.
  EXPECT_EQ(callback.events.size(), 1u);
  EXPECT_EQ(manager->getConfiguration()->getText(), "{}");

  // Last sync counts as failed now: a changed attribute alone no longer
  // passes the gate, so the next sync is refused (but runs).
  attributes->addAttribute("k", "2");
  // That an event arrives at all shows the lock was released; with the lock still held, sync would
  // return without calling back.
  manager->sync(&callback);
  EXPECT_EQ(callback.events.back(), "throttled");
  EXPECT_EQ(fetcher->calls().size(), 2u);
}

TEST_F(BelvoManagerTest, AttributeFailureIsNoFetchFailure) {
  std::shared_ptr<BelvoManager> manager = build();
  // The attributes are read before the fetch, so a throw there ends the sync with no request made.
  // The following sync still completes normally, so nothing stays locked.
  attributes->failReads = true;
  EXPECT_EQ(thrownMessage([&] { manager->sync(&callback); }), "attributes unavailable");
  EXPECT_TRUE(fetcher->calls().empty());
  attributes->failReads = false;
  fetcher->then(answer("", kTag32, false));
  manager->sync(&callback);
  EXPECT_EQ(callback.events, std::vector<std::string>{"unmodified {}"});
}

TEST_F(BelvoManagerTest, SyncWhileAnotherRunsReturnsWithoutCallback) {
  std::shared_ptr<BelvoManager> manager = build();
  std::promise<void> entered;
  std::promise<void> release;
  // A std::future can only be moved, while a shared_future can be copied into the scripted lambda,
  // which therefore stays copyable itself.
  std::shared_future<void> released = release.get_future().share();
  fetcher->then([&, released](const ScriptedFetcher::Call& call) {
    entered.set_value();
    released.wait();
    return test::networkRecord(call.resourceName, "", kTag32, false);
  });
  test::RecordingCallback first;
  std::thread running([&] { manager->sync(&first); });
  // Waits until the first sync is inside the fetcher. Otherwise the second sync could get there
  // first, take the scripted answer and wait for a release that only this thread gives.
  ASSERT_EQ(entered.get_future().wait_for(test::kTestWait), std::future_status::ready);
  manager->sync(&callback);
  EXPECT_TRUE(callback.events.empty());
  // The release must come before the join, or the join would wait forever.
  release.set_value();
  running.join();
  EXPECT_EQ(first.events, std::vector<std::string>{"unmodified {}"});
  EXPECT_EQ(fetcher->calls().size(), 1u);
}

TEST(SyncThrottleTest, BackoffBoundDoublesUpToTheCap) {
  test::FakeClock clock;
  SyncThrottle throttle(clock);
  // Without a running wait the two arguments do not matter. While a wait runs, as the three checks
  // after recordSuccess show, both must be true to pass; either one alone is refused.
  EXPECT_TRUE(throttle.canSync(false, false));
  throttle.recordSuccess();
  EXPECT_EQ(throttle.remainingMs(), 900000);
  EXPECT_FALSE(throttle.canSync(false, true));
  EXPECT_FALSE(throttle.canSync(true, false));
  EXPECT_TRUE(throttle.canSync(true, true));

  // The first failure replaces the 900000 ms left by the success, since its bound is only 4 ms;
  // the second allows 8 ms, and the fourteenth reaches 32768. The draws are random, so only upper
  // bounds can be checked.
  for (int failures = 1; failures <= 25; ++failures) {
    SCOPED_TRACE(failures);
    throttle.recordFailure();
    // The bound is 2^(n+1) ms until it reaches the cap; a draw never
    // exceeds 32767 ms.
    const int64_t bound = failures < 19 ? (int64_t{1} << (failures + 1)) : 32768;
    EXPECT_LT(throttle.remainingMs(), bound);
  }
  // 33 seconds are 33000 ms, more than the largest draw of 32767, so the last wait is over
  // whatever it was. The remaining time then reads 0 and does not turn negative.
  clock.advance(pt::seconds(33));
  EXPECT_EQ(throttle.remainingMs(), 0);
  EXPECT_TRUE(throttle.canSync(false, false));
}

}  // namespace
}  // namespace plenkor
