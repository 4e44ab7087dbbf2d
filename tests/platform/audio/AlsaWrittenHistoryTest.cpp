/*
 * Checks a ring that remembers the last audio frames written to it. Each frame is two bytes
 * carrying its own number, so the expected content comes from the same generator as the input. The
 * tests size the ring with reset(), feed it through remember() and read it back with frames() and
 * newest(). The last one leaves out reset() and finds that nothing is kept.
 */
#include "platform/audio/AlsaWrittenHistory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace plenkor {
namespace {

// Two bytes a frame, each frame carrying its own number twice, so that a
// frame lost, repeated or out of order shows in the bytes.
std::vector<uint8_t> numbered(uint8_t first, size_t count) {
  std::vector<uint8_t> frames;
  for (size_t i = 0; i < count; ++i) {
    frames.push_back(static_cast<uint8_t>(first + i));
    frames.push_back(static_cast<uint8_t>(first + i));
  }
  return frames;
}

TEST(AlsaWrittenHistory, GivesBackTheNewestFramesInOrderAcrossTheRingsEnd) {
  struct Case {
    const char* name;
    std::vector<size_t> writes;  // frames per write, numbered on from 0
    size_t asked;
    uint8_t firstExpected;
    size_t expectedCount;
  };
  // Room for 5 frames.
  const Case cases[] = {
      {"nothing written", {}, 3, 0, 0},
      {"fewer than asked", {2}, 4, 0, 2},
      {"the newest of what fits", {4}, 2, 2, 2},
      {"wrapped over the end", {3, 4}, 5, 2, 5},
      {"one write larger than the ring", {8}, 5, 3, 5},
      {"asked for more than the ring", {2, 2, 2}, 9, 1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AlsaWrittenHistory history;
    history.reset(5, 2);
    uint8_t next = 0;
    for (size_t count : c.writes) {
      const std::vector<uint8_t> frames = numbered(next, count);
      history.remember(frames.data(), count);
      next = static_cast<uint8_t>(next + count);
    }
    // As numbering starts at 0, next equals the total written, and the ring holds the smaller of
    // that and its room. Writes of 3 and 4 give next = 7, so 5 frames are held and newest(5)
    // returns frames 2 to 6.
    EXPECT_EQ(history.frames(), std::min<size_t>(5, next));
    EXPECT_EQ(history.newest(c.asked), numbered(c.firstExpected, c.expectedCount));
  }
}

TEST(AlsaWrittenHistory, ForgetsWhatItHeldAndKeepsWhatComesAfter) {
  AlsaWrittenHistory history;
  history.reset(4, 2);
  const std::vector<uint8_t> first = numbered(0, 3);
  history.remember(first.data(), 3);
  history.forget();
  EXPECT_EQ(history.frames(), 0u);
  EXPECT_TRUE(history.newest(4).empty());
  // Numbering restarts at 10, so a frame left over from the first write would show. With 3 frames
  // held, asking for 4 returns just those 3.
  const std::vector<uint8_t> later = numbered(10, 3);
  history.remember(later.data(), 3);
  EXPECT_EQ(history.newest(4), numbered(10, 3));
}

TEST(AlsaWrittenHistory, WithoutRoomKeepsNothing) {
  AlsaWrittenHistory history;
  const std::vector<uint8_t> frames = numbered(0, 2);
  history.remember(frames.data(), 2);
  EXPECT_EQ(history.frames(), 0u);
  EXPECT_TRUE(history.newest(2).empty());
}

}  // namespace
}  // namespace plenkor
