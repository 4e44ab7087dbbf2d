// Typed value lists: what a publisher builds is what a subscriber reads.
#include "core/Connection.h"
#include "core/EventDefinition.h"
#include "core/EventNames.h"
#include "support/DispatcherFixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace plenkor {
namespace {

using SeekEvent = EventDefinition<EventNames::kTrackSeekFinished, int64_t, bool, std::string>;
using ModifiedEvent = EventDefinition<EventNames::kConfigConfigModified>;

TEST(BrokerEventDefinition, ReadGivesBackWhatMakeStored) {
  // The literal 1234 is an int, but make stores it as the declared int64_t. Otherwise the read
  // below would throw.
  const AnyArgs args = SeekEvent::make(1234, true, "done");
  ASSERT_EQ(args.size(), 3u);
  const auto [position, succeeded, text] = SeekEvent::read(args);
  EXPECT_EQ(position, 1234);
  EXPECT_TRUE(succeeded);
  EXPECT_EQ(text, "done");
  EXPECT_STREQ(SeekEvent::kName, "Track.SeekFinished");

  EXPECT_EQ(ModifiedEvent::make().size(), 0u);
  EXPECT_EQ(std::tuple_size<ModifiedEvent::Values>::value, 0u);
}

TEST(BrokerEventDefinition, ReadOfAListOfOtherTypesFails) {
  // AnyArgs built by hand keeps the int as an int, and any_cast matches exact types without
  // converting, so reading an int64_t throws.
  EXPECT_THROW(SeekEvent::read(AnyArgs(1234).add(true).add(std::string("x"))), boost::bad_any_cast);
  // The first value has the right type; the failure comes from asking for a second one that is not
  // there.
  EXPECT_THROW(SeekEvent::read(AnyArgs(int64_t{1})), std::out_of_range);
}

class BrokerEventDefinitionDelivery : public test::DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    // The pool exists before the Broker starts, and TearDown takes them down in the opposite
    // order.
    createPool(Dispatcher::kMainThread);
    Broker::initialize();
  }
  void TearDown() override {
    Broker::shutdown();
    DispatcherFixture::TearDown();
  }
};

TEST_F(BrokerEventDefinitionDelivery, PublishReachesSubscribersOfTheName) {
  // Declared before the connection, because the callback writes to it for as long as the
  // subscription lives.
  SeekEvent::Values received;
  auto connection = Broker::subscribe(
      SeekEvent::kName, [&](const AnyArgs& args) { received = SeekEvent::read(args); },
      Dispatcher::kMainThread);
  SeekEvent::publish(99, false, "failed");
  // Delivery runs on the pool's thread. Draining waits for the callback, so received can be
  // compared afterwards without a race.
  ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
  EXPECT_EQ(received, SeekEvent::Values(99, false, "failed"));
}

}  // namespace
}  // namespace plenkor
