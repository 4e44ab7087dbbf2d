// Steady playback must not allocate on the render thread: counts the heap
// allocations made inside FrameQueue::read.
#include "audio/AudioTestFrames.h"
#include "audio/FrameQueue.h"
#include "support/DispatcherFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

namespace {

thread_local bool tCounting = false;
thread_local long tAllocations = 0;

void* countedAllocation(std::size_t size) {
  if (tCounting) ++tAllocations;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void* countedAlignedAllocation(std::size_t size, std::align_val_t alignment) {
  if (tCounting) ++tAllocations;
  const auto align = static_cast<std::size_t>(alignment);
  const std::size_t rounded = ((size == 0 ? 1 : size) + align - 1) / align * align;
  if (void* memory = std::aligned_alloc(align, rounded)) return memory;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return countedAllocation(size); }
void* operator new[](std::size_t size) { return countedAllocation(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return countedAllocation(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return countedAllocation(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return countedAlignedAllocation(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return countedAlignedAllocation(size, alignment);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }

namespace plenkor {
namespace {

TEST(FrameQueueAllocation, SteadyReadsAllocateNothing) {
  // The producing side belongs to the main pool: the test's thread plays it,
  // and the device's part in turn.
  const test::PoolRole mainThread(Dispatcher::kMainThread);
  FrameQueue queue(44, 22, 12);
  // The pipeline's slots post their work; these only count.
  int needed = 0;
  int progressed = 0;
  queue.framesNeeded.connect([&needed] { ++needed; });
  queue.progress.connect([&progressed](int32_t, int64_t) { ++progressed; });
  queue.setProgressInterval(100);

  std::vector<uint8_t> device(480 * 8);
  int32_t position = 0;
  auto produce = [&] {
    // Like the pipeline: refill played frames once the queue asked for more.
    if (queue.writableCount(false) < 24) return;
    while (queue.writableCount(false) > 0) {
      FrameQueue::FramePtr frame;
      if (!queue.takeFreeFrame(frame)) frame = std::make_shared<Frame>();
      test::fillFrame(*frame, {1, position, 600000, 1024, 2, AV_SAMPLE_FMT_FLT, 48000, 0});
      position += 21;
      queue.push(frame);
    }
  };
  auto readOnce = [&] {
    bool flag = false;
    uint8_t* buffer = device.data();
    tCounting = true;
    const uint32_t written = queue.read(480, &flag, &buffer, 2);
    tCounting = false;
    return written;
  };

  // Warm up: the first frames, the track change, the first signals.
  for (int i = 0; i < 200; ++i) {
    produce();
    readOnce();
  }
  tAllocations = 0;
  const int neededBefore = needed;
  for (int i = 0; i < 10000; ++i) {
    produce();
    ASSERT_EQ(readOnce(), 480u);
  }
  EXPECT_EQ(tAllocations, 0);
  EXPECT_GT(progressed, 0);
  EXPECT_GT(needed, neededBefore);

  // The counter does see allocations made while counting.
  tCounting = true;
  int* volatile probe = new int(1);
  delete probe;
  tCounting = false;
  EXPECT_EQ(tAllocations, 1);
}

}  // namespace
}  // namespace plenkor
