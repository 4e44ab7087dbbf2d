// The Broker on real pools: matching, delivery order, copies of the values,
// subscription lifetime and the Broker's own lifetime.
#include "core/Broker.h"
#include "core/Connection.h"
#include "support/DispatcherFixture.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"

#include <boost/any.hpp>
#include <boost/function.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace {

using test::drain;

// Drives the Broker through real dispatcher pools and checks which handlers run, in what order and
// on whose copy of the values. A publish queues one delivery per matching subscription on that
// subscription's pool, so a test publishes, drains the pool and then reads what the handlers
// recorded. A subscription lasts while some shared reference to its Connection remains, so tests
// drop references at chosen moments, often while a gate holds the pool with deliveries still
// queued. The Broker is a process-wide instance: the fixture sets up a fresh one per test, and the
// plain Broker tests near the end manage it themselves.
constexpr auto kPool = Dispatcher::kMainThread;

// Gives each test a pool and a fresh Broker. Publishing to a subscription whose pool was never
// created throws, so the pool has to exist before a test publishes.
class BrokerTest : public test::DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    createPool(kPool);
    Broker::initialize();
  }

  void TearDown() override {
    // The connections are released while the Broker still exists and before the base class tears
    // down the dispatcher.
    mConnections.clear();
    Broker::shutdown();
    DispatcherFixture::TearDown();
  }

  // Subscribes a handler that records "label" each time it runs.
  std::shared_ptr<Connection> subscribeRecording(const std::string& name,
                                                 const std::string& label) {
    auto connection = Broker::subscribe(
        name, [this, label](const AnyArgs&) { mReceived.push_back(label); }, kPool);
    // The list and the caller share the connection, so a test that wants to end a subscription has
    // to drop both references.
    mConnections.push_back(connection);
    return connection;
  }

  // What the handlers received for one publish, in the order they ran.
  std::vector<std::string> receivedFor(const std::string& published) {
    // Cleared before the publish, so the result holds just the deliveries of this call and a test
    // can call it repeatedly.
    mReceived.clear();
    Broker::publish(published, AnyArgs());
    // After the drain the pool thread is done with mReceived and this thread may read it. It is
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(drain(kPool));
    return mReceived;
  }

  std::vector<std::string> mReceived;  // pool thread only, until drained
  std::vector<std::shared_ptr<Connection>> mConnections;
};

// The rows fix the matching rules. A final * takes one or more remaining segments: "A.*" matches
// "A.B" and "A.B.C" but not "A". A * before the end takes exactly one, so "*.B" does not match
// "A.B.C". In a published name * is plain text, which is why "A.B" does not receive "A.*". Case
// matters.
TEST_F(BrokerTest, SubscribedNamesMatchPublishedNames) {
  struct Case {
    const char* subscribed;
    const char* published;
    bool matches;
  };
  const Case cases[] = {
      {"A.B", "A.B", true},     {"A.B", "A.C", false},    {"A.B", "A", false},
      {"A.B", "A.B.C", false},  {"A.*", "A.B", true},     {"A.*", "A.C", true},
      {"A.*", "A.B.C", true},   {"A.*", "A", false},      {"*.B", "A.B", true},
      {"*.B", "C.B", true},     {"*.B", "A.B.C", false},  {"*.*", "A.B", true},
      {"*.*", "A.B.C.D", true}, {"*.*", "A", false},      {"*", "A", true},
      {"*", "A.B.C", true},     {"A.*.C", "A.B.C", true}, {"A.*.C", "A.B.D", false},
      {"A.B", "A.*", false},    {"A.*", "A.*", true},     {"*.*", "A.*", true},
      {"a.b", "A.B", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.subscribed) + " <- " + c.published);
    auto connection = subscribeRecording(c.subscribed, "hit");
    // Comparing the exact count also catches a handler that runs twice for one publish.
    EXPECT_EQ(receivedFor(c.published).size(), c.matches ? 1u : 0u);
    // Together with the end of the local variable's scope this drops the row's subscription, so
    // the next row starts with none.
    mConnections.clear();
  }
}

// "A.B.D" follows A and * and then needs a third segment. Because "A.*.C" has put a node below
// that *, the name has to go on through it; D is not C, so neither handler runs. "A.B" ends at the
// * itself and still reaches "A.*".
TEST_F(BrokerTest, NothingBelowAFinalWildcardLetsItTakeTheRestOfTheName) {
  subscribeRecording("A.*", "A.*");
  auto deeper = subscribeRecording("A.*.C", "A.*.C");
  EXPECT_EQ(receivedFor("A.B.C"), std::vector<std::string>{"A.*.C"});
  EXPECT_EQ(receivedFor("A.B"), std::vector<std::string>{"A.*"});
  EXPECT_TRUE(receivedFor("A.B.D").empty());

  // Once the longer name is gone, its node goes too and A.* takes the rest again.
  mConnections.pop_back();
  // The list gave up its reference just before, so this is the last one and the subscription ends
  // here.
  deeper.reset();
  EXPECT_EQ(receivedFor("A.B.D"), std::vector<std::string>{"A.*"});
}

// The subscriptions are made in a different order from the expected one, to show that the tree
// decides first. At the first segment the * branch comes before the literal name; at the last, the
// literal comes before *. Subscription order counts just between the two handlers of the same
// name.
TEST_F(BrokerTest, DeliveryOrderFollowsTheTreeThenSubscriptionOrder) {
  subscribeRecording("AudioPipeline.*", "AudioPipeline.*");
  subscribeRecording("AudioPipeline.Play", "AudioPipeline.Play (first)");
  subscribeRecording("*.*", "*.*");
  subscribeRecording("*.Play", "*.Play");
  subscribeRecording("AudioPipeline.Play", "AudioPipeline.Play (second)");
  EXPECT_EQ(receivedFor("AudioPipeline.Play"),
            (std::vector<std::string>{"*.Play", "*.*", "AudioPipeline.Play (first)",
                                      "AudioPipeline.Play (second)", "AudioPipeline.*"}));
}

TEST_F(BrokerTest, EventsPublishedInOrderArriveInOrder) {
  std::vector<int> values;
  mConnections.push_back(Broker::subscribe(
      "Track.SeekFinished",
      [&](const AnyArgs& args) { values.push_back(boost::any_cast<int>(args.at(0))); }, kPool));
  for (int i = 0; i < 100; ++i) Broker::publish("Track.SeekFinished", AnyArgs(i));
  ASSERT_TRUE(drain(kPool));
  ASSERT_EQ(values.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(values[i], i);
}

// The gate keeps both deliveries queued while the publisher replaces its values, so a copy taken
// at delivery time would show the changed text.
TEST_F(BrokerTest, EachSubscriberGetsItsOwnCopyTakenAtPublishTime) {
  std::vector<const std::string*> addresses;
  std::vector<std::string> texts;
  const Broker::Handler handler = [&](const AnyArgs& args) {
    // The pointer form of any_cast gives the address of the string held in the list, which tells
    // one copy from another.
    addresses.push_back(boost::any_cast<std::string>(&args.at(0)));
    texts.push_back(boost::any_cast<const std::string&>(args.at(0)));
  };
  mConnections.push_back(Broker::subscribe("A.B", handler, kPool));
  mConnections.push_back(Broker::subscribe("A.B", handler, kPool));

  test::Gate gate;
  Dispatcher::post(kPool, gate.holdTask());
  AnyArgs values(std::string("published"));
  Broker::publish("A.B", values);
  values = AnyArgs(std::string("changed by the publisher"));
  gate.open();
  ASSERT_TRUE(drain(kPool));

  EXPECT_EQ(texts, (std::vector<std::string>{"published", "published"}));
  ASSERT_EQ(addresses.size(), 2u);
  // Both copies were made by the one publish and waited behind the gate together, so distinct
  // addresses mean distinct objects.
  EXPECT_NE(addresses[0], addresses[1]);
}

TEST_F(BrokerTest, DroppedSubscriptionSkipsADeliveryAlreadyQueued) {
  auto connection = subscribeRecording("A.B", "delivered");
  // Leaves the local variable as the sole owner, so that the reset below really ends the
  // subscription.
  mConnections.clear();
  test::Gate gate;
  Dispatcher::post(kPool, gate.holdTask());
  Broker::publish("A.B", AnyArgs());
  connection.reset();
  gate.open();
  ASSERT_TRUE(drain(kPool));
  EXPECT_TRUE(mReceived.empty());
}

TEST_F(BrokerTest, SubscriptionDroppedInsideItsHandlerFinishesThatDeliveryOnly) {
  std::shared_ptr<Connection> connection;
  int calls = 0;
  bool finished = false;
  // Subscribed directly and not through subscribeRecording, because a second reference in
  // mConnections would keep the subscription alive after the reset in the handler.
  connection = Broker::subscribe(
      "A.B",
      [&](const AnyArgs&) {
        ++calls;
        connection.reset();  // the running delivery keeps it until it returns
        finished = true;
      },
      kPool);
  test::Gate gate;
  Dispatcher::post(kPool, gate.holdTask());
  Broker::publish("A.B", AnyArgs());
  // Both deliveries are queued before the first one runs. The first drops the subscription, so the
  // second is skipped and calls stays at 1.
  Broker::publish("A.B", AnyArgs());
  gate.open();
  ASSERT_TRUE(drain(kPool));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(finished);

  // It was the name's last subscription: a new one starts from a fresh signal.
  subscribeRecording("A.B", "new");
  EXPECT_EQ(receivedFor("A.B"), std::vector<std::string>{"new"});
}

TEST_F(BrokerTest, DroppingOneOfTwoSubscriptionsKeepsTheOther) {
  auto first = subscribeRecording("A.B", "first");
  subscribeRecording("A.B", "second");
  mConnections.erase(mConnections.begin());
  first.reset();
  EXPECT_EQ(receivedFor("A.B"), std::vector<std::string>{"second"});
}

TEST_F(BrokerTest, HandlerFailuresGoToThePoolAndTheSubscriptionStays) {
  int delivered = 0;
  mConnections.push_back(Broker::subscribe(
      "A.B",
      [&](const AnyArgs& args) {
        // Counted before the reads that throw, so a failed delivery counts too.
        ++delivered;
        // Three values have positions 0 to 2, so position 3 is out of range. The next line asks
        // for unsigned int where an int is stored, which any_cast refuses.
        if (args.size() == 3) (void)args.at(3);
        if (args.size() == 1) (void)boost::any_cast<unsigned int>(args.at(0));
      },
      kPool));
  mConnections.push_back(Broker::subscribe("A.B", Broker::Handler(), kPool));

  Broker::publish("A.B", AnyArgs(1).add(2).add(3));
  Broker::publish("A.B", AnyArgs(1));
  Broker::publish("A.B", AnyArgs());
  ASSERT_TRUE(drain(kPool));

  EXPECT_EQ(delivered, 3);
  // Each publish reaches the reading handler first and the empty one second. The texts are
  // therefore: range error, empty call; cast error, empty call; and for the publish without values
  // just the empty call, which makes five.
  const std::vector<std::string> texts = errors();
  ASSERT_EQ(texts.size(), 5u);     // two read failures, three empty-handler calls
  EXPECT_FALSE(texts[0].empty());  // the position's out-of-range error
  EXPECT_EQ(texts[1], "call to empty boost::function");
  EXPECT_EQ(texts[2], boost::bad_any_cast().what());
  EXPECT_EQ(texts[3], texts[1]);
  EXPECT_EQ(texts[4], texts[1]);
}

TEST_F(BrokerTest, EmptyValueListIsDelivered) {
  // Starts at a value the handler cannot report here, so a delivery that never happened does not
  // pass for an empty list.
  size_t size = 99;
  mConnections.push_back(Broker::subscribe(
      "A.B", [&](const AnyArgs& args) { size = args.size(); }, kPool));
  Broker::publish("A.B", AnyArgs());
  ASSERT_TRUE(drain(kPool));
  EXPECT_EQ(size, 0u);
}

TEST_F(BrokerTest, SubscriptionOnANeverCreatedPoolMakesPublishThrow) {
  mConnections.push_back(Broker::subscribe(
      "A.B", [](const AnyArgs&) {}, Dispatcher::kDriverThread));
  // Subscribing succeeds; it is the publisher that gets the exception. "A.C" matches no
  // subscription, so the missing pool does not matter to it.
  EXPECT_THROW(Broker::publish("A.B", AnyArgs()), Dispatcher::InvalidThreadException);
  EXPECT_NO_THROW(Broker::publish("A.C", AnyArgs()));
}

TEST_F(BrokerTest, SubscriptionOnADestroyedPoolDropsOnlyItsOwnDelivery) {
  createPool(Dispatcher::kIOThread);
  mConnections.push_back(Broker::subscribe(
      "A.B", [](const AnyArgs&) { ADD_FAILURE(); }, Dispatcher::kIOThread));
  subscribeRecording("A.B", "main");
  // Unlike a pool that was never created, a destroyed one does not make the publish throw, and the
  // other subscriber is still served.
  Dispatcher::destroyPool(Dispatcher::kIOThread);
  EXPECT_EQ(receivedFor("A.B"), std::vector<std::string>{"main"});
}

TEST_F(BrokerTest, ReplacedBrokerLeavesOldSubscriptionsDeaf) {
  auto old = subscribeRecording("A.B", "old");
  // The local variable now holds the old connection alone and carries it past the end of its
  // Broker.
  mConnections.clear();
  Broker::shutdown();
  EXPECT_EQ(Broker::instance(), nullptr);
  Broker::initialize();
  subscribeRecording("A.B", "new");
  EXPECT_EQ(receivedFor("A.B"), std::vector<std::string>{"new"});
  old.reset();  // touches only its own, destroyed Broker
  EXPECT_EQ(receivedFor("A.B"), std::vector<std::string>{"new"});

  // Initialising again without a shutdown replaces the Broker as well.
  Broker::initialize();
  // The connection of "new" is still held in mConnections, but it belongs to the replaced Broker
  // and receives nothing.
  EXPECT_TRUE(receivedFor("A.B").empty());
}

TEST(BrokerWithoutInstance, PublishAndSubscribeDoNothingAndLogNothing) {
  Broker::shutdown();
  LogLevelGuard levelGuard;
  // At the most detailed level a record of any severity would reach the capture, so an empty
  // capture means that nothing was logged.
  Log::instance().setLogLevel(PlayerLogLevel::Trace);
  LogCapture log;
  std::shared_ptr<Connection> connection = Broker::subscribe(
      "A.B", [](const AnyArgs&) {}, kPool);
  EXPECT_EQ(connection, nullptr);
  Broker::publish("A.B", AnyArgs(1));
  connection.reset();
  EXPECT_TRUE(log.records().empty());

  // An empty subscription stays empty after a Broker appears.
  Broker::initialize();
  EXPECT_EQ(connection, nullptr);
  Broker::shutdown();
}

TEST(BrokerWhenInitialized, CallsBackAfterEachInitializeAndAtOnceWhenOneExists) {
  Broker::shutdown();
  // The counter is shared with the callback, which stays registered after this test has returned;
  // a reference to a local would dangle at the next initialize.
  auto calls = std::make_shared<int>(0);
  Broker::whenInitialized([calls] { ++*calls; });
  EXPECT_EQ(*calls, 0);
  Broker::initialize();
  EXPECT_EQ(*calls, 1);
  Broker::initialize();
  EXPECT_EQ(*calls, 2);

  // Registered while a Broker exists: called at once, and may subscribe.
  // Callbacks stay registered for the process, so this one disarms itself.
  struct State {
    bool armed = true;
    std::shared_ptr<Connection> subscribed;
  };
  auto state = std::make_shared<State>();
  // Owns the state jointly for the same reason, and returns early once disarmed so that a later
  // initialize does not subscribe again.
  Broker::whenInitialized([state] {
    if (!state->armed) return;
    state->subscribed = Broker::subscribe(
        "A.B", [](const AnyArgs&) {}, kPool);
  });
  EXPECT_NE(state->subscribed, nullptr);
  state->armed = false;
  state->subscribed.reset();
  Broker::shutdown();
}

TEST(AnyArgs, AddChainsAndAtChecksThePosition) {
  AnyArgs args = AnyArgs(1).add(std::string("two")).add(3.0);
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(boost::any_cast<int>(args.at(0)), 1);
  EXPECT_EQ(boost::any_cast<std::string>(args.at(1)), "two");
  EXPECT_EQ(boost::any_cast<double>(args.at(2)), 3.0);
  EXPECT_THROW(args.at(3), std::out_of_range);
  // any_cast wants the exact stored type: the literal 1 is an int, and reading it as int64_t
  // throws instead of widening.
  EXPECT_THROW(boost::any_cast<int64_t>(args.at(0)), boost::bad_any_cast);

  // Copies share what shared references point to, and nothing else.
  auto shared = std::make_shared<int>(5);
  AnyArgs original(shared);
  AnyArgs copy = original;
  EXPECT_EQ(boost::any_cast<std::shared_ptr<int>>(copy.at(0)), shared);
}

}  // namespace
}  // namespace plenkor
