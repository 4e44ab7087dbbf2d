// The ways work reaches a sequence, on real pools: a task runs on the
// sequence's own pool, in the order it was handed over whichever way it came,
// and a task meant to run at once runs only on the sequence itself.
#include "core/Sequence.h"

#include "core/Dispatcher.h"
#include "support/DispatcherFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plenkor {
namespace {

using test::drain;
using test::runOn;

class SequenceTest : public test::DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    createPool(Dispatcher::kDownloadThread);
    createPool(Dispatcher::kIOThread);
  }
};

using Download = OnSequence<DownloadSequence>;

// Posted, bound and dispatched from another pool, every task runs on the
// sequence's pool, in the order handed over; dispatched from the sequence
// itself it runs at once, inside the task that dispatched it.
TEST_F(SequenceTest, EveryTaskRunsOnTheSequenceInTheOrderHandedOver) {
  std::vector<std::string> ran;  // touched on the download pool only
  std::vector<bool> onSequence;
  const auto step = [&](const char* name) {
    return [&, name](const DownloadTurn&) {
      ran.emplace_back(name);
      onSequence.push_back(Dispatcher::isCurrentPool(Dispatcher::kDownloadThread));
    };
  };
  ASSERT_TRUE(runOn(Dispatcher::kIOThread, [&] {
    Download::post(step("posted"));
    const Task bound = Download::bind(step("bound"));
    bound();
    Download::dispatch(step("dispatched"));
  }));
  ASSERT_TRUE(runOn(Dispatcher::kDownloadThread, [&] {
    Download::post([&](const DownloadTurn&) {
      ran.emplace_back("outer");
      Download::dispatch(step("inner"));
      ran.emplace_back("outer done");
    });
  }));
  ASSERT_TRUE(drain(Dispatcher::kDownloadThread));
  EXPECT_EQ(ran, (std::vector<std::string>{"posted", "bound", "dispatched", "outer", "inner",
                                           "outer done"}));
  EXPECT_EQ(onSequence, std::vector<bool>(4, true));
}

// Off the sequence, a task meant to run at once does not run at all: the
// caller is told, and posts it instead.
TEST_F(SequenceTest, ATaskRunsAtOnceOnlyOnTheSequence) {
  int runs = 0;
  auto count = [&](const DownloadTurn&) { ++runs; };
  bool fromIo = true;
  ASSERT_TRUE(runOn(Dispatcher::kIOThread, [&] { fromIo = Download::runIfCurrent(count); }));
  EXPECT_FALSE(fromIo);
  EXPECT_FALSE(Download::runIfCurrent(count));  // the test's own thread runs no pool
  EXPECT_EQ(runs, 0);
  bool fromSequence = false;
  ASSERT_TRUE(
      runOn(Dispatcher::kDownloadThread, [&] { fromSequence = Download::runIfCurrent(count); }));
  EXPECT_TRUE(fromSequence);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace plenkor
