#include "streaming/FragmentBuffer.h"

#include "StreamingEventFixture.h"
#include "support/StreamingTestDoubles.h"

#include <gtest/gtest.h>

namespace plenkor {
namespace {

using test::makeTimedFragment;

class FragmentBufferTest : public test::StreamingEventFixture {
 protected:
  TrackURI mUri{"zeln://test/buffer"};
};

TEST_F(FragmentBufferTest, KeepsLoadOrderEndTimeAndAnnouncesEveryChange) {
  runOnMain([this] {
    FragmentBuffer buffer(mUri);
    EXPECT_TRUE(buffer.isEmpty());
    EXPECT_EQ(buffer.front(), nullptr);
    EXPECT_EQ(buffer.back(), nullptr);
    EXPECT_FALSE(buffer.contains(0));

    buffer.pushBack(makeTimedFragment(0, 0, 1000));
    buffer.pushBack(makeTimedFragment(1, 1000, 1500));
    buffer.pushBack(makeTimedFragment(2, 2500, 500));
    EXPECT_EQ(buffer.size(), 3u);
    EXPECT_TRUE(buffer.contains(1));
    EXPECT_FALSE(buffer.contains(3));
    EXPECT_EQ(buffer.getBufferedDurationMs(), 3000);
    EXPECT_EQ(buffer.getBufferedEndMs(), 3000);

    // popFront leaves the end where it is.
    EXPECT_EQ(buffer.popFront()->getIndex(), 0);
    EXPECT_EQ(buffer.getBufferedEndMs(), 3000);
    EXPECT_EQ(buffer.getBufferedDurationMs(), 2000);

    // popBack moves the end to the new last fragment.
    EXPECT_EQ(buffer.popBack()->getIndex(), 2);
    EXPECT_EQ(buffer.getBufferedEndMs(), 2500);
  });
  std::vector<int64_t> ends;
  for (const test::RecordedEvent& event : eventsNamed("FragmentBuffer.SizeChanged")) {
    EXPECT_EQ(event.sequenceId, mUri.getSequenceId());
    ends.push_back(event.value);
  }
  EXPECT_EQ(ends, (std::vector<int64_t>{1000, 2500, 3000, 3000, 2500}));
}

TEST_F(FragmentBufferTest, PopOfTheOnlyFragmentEmptiesAndPublishesOnce) {
  auto buffer = std::make_shared<FragmentBuffer>(mUri);
  runOnMain([buffer] { buffer->pushBack(makeTimedFragment(4, 100, 900)); });
  clearEvents();
  runOnMain([buffer] {
    EXPECT_EQ(buffer->popBack()->getIndex(), 4);
    EXPECT_TRUE(buffer->isEmpty());
    EXPECT_EQ(buffer->getBufferedEndMs(), 0);
    // Nothing to pop: nothing is published.
    EXPECT_EQ(buffer->popBack(), nullptr);
    EXPECT_EQ(buffer->popFront(), nullptr);
  });
  const auto published = eventsNamed("FragmentBuffer.SizeChanged");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].value, 0);
}

TEST_F(FragmentBufferTest, ClearDropsEverythingAndResetsTheEnd) {
  auto buffer = std::make_shared<FragmentBuffer>(mUri);
  runOnMain([buffer] {
    buffer->pushBack(makeTimedFragment(0, 0, 1000));
    buffer->pushBack(makeTimedFragment(1, 1000, 1000));
  });
  clearEvents();
  runOnMain([buffer] {
    buffer->clear();
    EXPECT_TRUE(buffer->isEmpty());
    EXPECT_EQ(buffer->getBufferedEndMs(), 0);
    EXPECT_EQ(buffer->getBufferedDurationMs(), 0);
  });
  const auto published = eventsNamed("FragmentBuffer.SizeChanged");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].value, 0);
}

}  // namespace
}  // namespace plenkor
