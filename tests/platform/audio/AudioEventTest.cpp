/*
 * Checks an event that is set by one thread and waited for by another, in a list whose order is
 * its priority. Besides being set by hand, an event can have sources attached, which the wait asks
 * whether they are ready. Several tests put a stop event at index 0 and a buffer event at index 1,
 * and sources built on the monotonic clock take the place of a device.
 */
#include "platform/audio/AudioEvent.h"

#include "core/MonotonicClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <thread>

namespace plenkor {
namespace {

// A source that becomes ready once its deadline has passed, counting how
// often the wait asked it.
class DeadlineSource : public AudioEventSource {
 public:
  explicit DeadlineSource(int64_t deadline) : mDeadline(deadline) {}
  // Offers no descriptors to poll, so the wait has just timeoutNanos() to tell it when to ask
  // again.
  int pollDescriptors(pollfd*, int) override { return 0; }
  int64_t timeoutNanos() override {
    // Held at 0 once the deadline has passed, so a late call reads as due now and not as a
    // negative time.
    return std::max<int64_t>(0, mDeadline - MonotonicClock::now());
  }
  bool checkReady(const pollfd*, int) override {
    ++checks;
    return MonotonicClock::now() >= mDeadline;
  }
  // Atomic because one thread counts in the wait while another may read it, as the test of the
  // source that is always due does.
  std::atomic<int> checks{0};

 private:
  int64_t mDeadline;
};

TEST(AudioEvent, SignalIsTakenOnceAndLowestIndexWins) {
  AudioEvent stop;
  AudioEvent buffer;
  AudioEvent* const both[] = {&stop, &buffer};
  buffer.set();
  EXPECT_EQ(AudioEvent::waitForAny(both, 2), 1);
  stop.set();
  buffer.set();
  EXPECT_EQ(AudioEvent::waitForAny(both, 2), 0);
  EXPECT_EQ(AudioEvent::waitForAny(both, 2), 1);  // still set: only the stop was taken

  buffer.set();
  buffer.reset();
  stop.set();
  EXPECT_EQ(AudioEvent::waitForAny(both, 2), 0);
}

TEST(AudioEvent, SetFromAnotherThreadWakesTheWait) {
  AudioEvent stop;
  AudioEvent buffer;
  AudioEvent* const both[] = {&stop, &buffer};
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.set();
  });
  EXPECT_EQ(AudioEvent::waitForAny(both, 2), 0);
  setter.join();
}

TEST(AudioEvent, AttachedSourceSignalsTheEvent) {
  AudioEvent stop;
  AudioEvent buffer;
  AudioEvent* const both[] = {&stop, &buffer};
  // Due 5 ms from now. Neither event is set by hand, so an answer of 1 can come from the source
  // alone.
  auto source = std::make_shared<DeadlineSource>(MonotonicClock::now() + 5'000'000);
  ASSERT_TRUE(buffer.attachSource(source));
  EXPECT_EQ(AudioEvent::waitForAny(both, 2), 1);
  EXPECT_GE(source->checks, 1);

  buffer.detachSource(source.get());
  const int checks = source->checks;
  stop.set();
  EXPECT_EQ(AudioEvent::waitForAny(both, 2), 0);
  EXPECT_EQ(source->checks, checks);  // detached: no longer asked
}

// A device rendering as fast as it is fed is always due, so the wait asks
// it without polling; a stop set meanwhile must still end the wait.
TEST(AudioEvent, SetIsSeenWhileASourceIsAlwaysDue) {
  AudioEvent stop;
  AudioEvent buffer;
  AudioEvent* const both[] = {&stop, &buffer};
  // A deadline at the largest time is never reached, so this source never signals the buffer event
  // and the stop alone can end the wait.
  auto busy = std::make_shared<DeadlineSource>(std::numeric_limits<int64_t>::max());
  // Claims to be due at once with a timeout of 0, yet passes on the inner source's answer that it
  // is not ready. Together these keep the wait asking over and over without sleeping.
  struct AlwaysDue : AudioEventSource {
    explicit AlwaysDue(std::shared_ptr<DeadlineSource> inner) : inner(std::move(inner)) {}
    int pollDescriptors(pollfd*, int) override { return 0; }
    int64_t timeoutNanos() override { return 0; }
    bool checkReady(const pollfd* descriptors, int count) override {
      return inner->checkReady(descriptors, count);
    }
    std::shared_ptr<DeadlineSource> inner;
  };
  ASSERT_TRUE(buffer.attachSource(std::make_shared<AlwaysDue>(busy)));
  // Holds the stop back until the source has been asked 100 times, so it arrives while the wait is
  // already going round.
  std::thread setter([&] {
    while (busy->checks < 100) std::this_thread::yield();
    stop.set();
  });
  EXPECT_EQ(AudioEvent::waitForAny(both, 2), 0);
  setter.join();
  // Taken: the next wait sees the buffer event only.
  buffer.set();
  EXPECT_EQ(AudioEvent::waitForAny(both, 2), 1);
}

TEST(AudioEvent, SourceSlotsAreLimited) {
  AudioEvent event;
  std::vector<std::shared_ptr<DeadlineSource>> sources;
  for (size_t i = 0; i < AudioEvent::kMaxSources; ++i) {
    sources.push_back(std::make_shared<DeadlineSource>(0));
    EXPECT_TRUE(event.attachSource(sources.back()));
  }
  // With kMaxSources attached, one more is refused by the return value.
  EXPECT_FALSE(event.attachSource(std::make_shared<DeadlineSource>(0)));
}

TEST(AudioEvent, RefusesAnEmptyOrOversizedWait) {
  AudioEvent event;
  AudioEvent* const many[] = {&event, &event, &event, &event, &event};
  // A count of 0 and one of 5 both answer -1, which no index can be mistaken for.
  EXPECT_EQ(AudioEvent::waitForAny(many, 0), -1);
  EXPECT_EQ(AudioEvent::waitForAny(many, 5), -1);
}

}  // namespace
}  // namespace plenkor
