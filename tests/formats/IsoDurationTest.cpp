/*
 * Checks parseIsoDuration, which turns an ISO 8601 duration into whole milliseconds, against a
 * table of accepted and refused texts. Each row is parsed with its exact length, and the output
 * must keep its earlier value when the text is refused. A second test shows that the length, not a
 * NUL, ends the text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "formats/IsoDuration.h"

namespace plenkor::mpd {
namespace {

constexpr uint64_t kSecond = 1000;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
constexpr uint64_t kDay = 24 * kHour;

struct DurationCase {
  const char* text;
  bool valid;
  uint64_t milliseconds;
};

// Calendar units have fixed lengths, a month 31 days and a year 365, so two months add 62 days.
// "P" alone is zero, but a "T" with nothing behind it is refused. The largest accepted value is
// 2^64 - 2 ms, written as 18446744073709551.614 seconds.
const DurationCase kDurations[] = {
    {"P", true, 0},
    {"PT0S", true, 0},
    {"PT1.5S", true, 1500},
    {"PT1,5S", true, 1500},
    {"PT1.001S", true, 1001},
    // Exact decimal arithmetic: a product in double would give 1004.
    {"PT1.005S", true, 1005},
    {"PT4.015S", true, 4015},
    {"PT0.001S", true, 1},
    {"PT2S", true, 2 * kSecond},
    {"PT1M", true, kMinute},
    {"P1M", true, 31 * kDay},
    {"P1Y", true, 365 * kDay},
    {"P1W", true, 7 * kDay},
    {"P1D", true, kDay},
    {"P1DT2H3M4.5S", true, kDay + 2 * kHour + 3 * kMinute + 4500},
    {"P1Y2M3W4DT5H6M7S", true,
     365 * kDay + 62 * kDay + 21 * kDay + 4 * kDay + 5 * kHour + 6 * kMinute + 7000},
    {"PT1M0.5S", true, kMinute + 500},
    // Designators without "T", and repeated ones.
    {"P30S", true, 30 * kSecond},
    {"P1H30M", true, 90 * kMinute},
    {"P1DM", true, kDay},  // "M" after D means minutes, here with no number (0)
    {"PT1S2S", true, 3 * kSecond},
    {"PT0.5H", true, 30 * kMinute},
    {"P0.5D", true, 12 * kHour},
    // Failures.
    {"", false, 0},
    {"T1S", false, 0},
    {"PT", false, 0},
    {"P1", false, 0},
    {"P1DT", false, 0},
    {"PT1.5", false, 0},
    {"PTT1S", false, 0},
    {"PT1ST2S", false, 0},
    {"PT0.0001S", false, 0},  // a nonzero part below one millisecond
    {"PT.5S", false, 0},
    {"PT1.S", false, 0},
    {"PT1.2.3S", false, 0},
    {"P1S1D", false, 0},  // designators only move forwards
    {"PT1D", false, 0},
    {"PT1Y", false, 0},
    {"p1D", false, 0},
    {"P1d", false, 0},
    {" P1D", false, 0},
    {"P 1D", false, 0},
    {"P-1D", false, 0},
    {"P+1D", false, 0},
    {"P1X", false, 0},
    // Limits of 64 bits: 2^64 - 1 itself marks failure.
    {"PT18446744073709551.615S", false, 0},
    {"PT18446744073709551.614S", true, 18446744073709551614ull},
    {"PT18446744073709552S", false, 0},
    {"P99999999999999999999999Y", false, 0},
    {"PT18446744073709551S18446744073709551S", false, 0},
};

TEST(IsoDurationTest, ReadsTheTable) {
  for (const DurationCase& c : kDurations) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    // 77 is no row's expected value, so it shows whether a refused text left the output alone.
    uint64_t milliseconds = 77;
    EXPECT_EQ(c.valid, parseIsoDuration(c.text, std::strlen(c.text), &milliseconds));
    EXPECT_EQ(c.valid ? c.milliseconds : 77u, milliseconds);
  }
}

TEST(IsoDurationTest, ReadsOnlyTheGivenLength) {
  // Read to its NUL, the text would end in a number without a designator, which is refused; four
  // characters stop before the 5.
  const char text[] = "PT1S5";
  uint64_t milliseconds = 0;
  EXPECT_TRUE(parseIsoDuration(text, 4, &milliseconds));
  EXPECT_EQ(1000u, milliseconds);
  EXPECT_FALSE(parseIsoDuration(text, 0, &milliseconds));
}

}  // namespace
}  // namespace plenkor::mpd
