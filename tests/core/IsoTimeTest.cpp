/*
 * Checks two parsers of ISO 8601 style times. parseIsoTime() takes many spellings and gives
 * milliseconds since 1970 in UTC, or -1 for a text it refuses; parseIsoExtendedUtcTimeUs() takes
 * one strict form and gives microseconds in an optional. The last test runs both on the same
 * texts, so their results have to agree to the millisecond.
 */
#include "core/IsoTime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace plenkor {
namespace {

// 2019-06-01 12:00:00 UTC.
constexpr int64_t kNoonUtc = 1559390400000;
constexpr int64_t kHourMs = 3600000;

// An offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00 UTC, two hours less than
// kNoonUtc, and -05:30 adds five and a half hours. A text without a zone counts as UTC. Digits
// past the third of a fraction are dropped, so .123456 adds 123.
TEST(IsoTimeTest, ZonesAndFractionsRead) {
  const struct {
    std::string text;
    int64_t ms;
  } cases[] = {
      {"2019-06-01T12:00:00Z", kNoonUtc},
      {"2019-06-01T12:00:00z", kNoonUtc},
      {"2019-06-01T12:00:00", kNoonUtc},
      {"2019-06-01 12:00:00", kNoonUtc},
      {"2019-06-01T12:00:00+02:00", kNoonUtc - 2 * kHourMs},
      {"2019-06-01T12:00:00+0200", kNoonUtc - 2 * kHourMs},
      {"2019-06-01T12:00:00-0530", kNoonUtc + 5 * kHourMs + 30 * 60000},
      {"2019-06-01T12:00:00-05:30", kNoonUtc + 5 * kHourMs + 30 * 60000},
      {"2019-06-01T12:00:00+01", kNoonUtc - kHourMs},
      {"2019-06-01T12:00:00+00:00", kNoonUtc},
      {"2019-06-01T12:00:00.250Z", kNoonUtc + 250},
      {"2019-06-01T12:00:00.5", kNoonUtc + 500},
      {"2019-06-01T12:00:00,75Z", kNoonUtc + 750},
      {"2019-06-01T12:00:00.123456+02:00", kNoonUtc - 2 * kHourMs + 123},
      {"2019-06-01 12:00:00.5\n", kNoonUtc + 500},
      {"  2019-06-01T12:00:00Z  ", kNoonUtc},
      // The zone moves the time across midnight.
      {"2019-06-01T01:00:00+02:00", 1559343600000},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2000-03-01T00:00:00Z", 951868800000},
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T01:00:00+01:00", 0},
      {"1969-12-31T00:00:00Z", -86400000},
  };
  for (const auto& each : cases)
    EXPECT_EQ(parseIsoTime(each.text), each.ms) << '"' << each.text << '"';
}

// Each text breaks one rule, such as a missing part, a field out of range, a day its month lacks,
// or something left over after the zone.
TEST(IsoTimeTest, TextsThatAreNoTimeRead) {
  const char* const texts[] = {
      "",
      "half past noon",
      "2019-06-01",
      "2019-06-01T12:00",
      "2019-06-01T12:00:00+2",
      "2019-06-01T12:00:00+02:0",
      "2019-06-01T12:00:00+02:",
      "2019-06-01T12:00:00+24:00",
      "2019-06-01T12:00:00+02:60",
      "2019-06-01T12:00:00.Z",
      "2019-06-01T12:00:00Zjunk",
      "2019-06-01T12:00:00 Z",
      "2019-13-01T12:00:00Z",
      "2019-00-01T12:00:00Z",
      "2023-02-29T00:00:00Z",
      "2019-06-31T12:00:00Z",
      "2019-06-01T24:00:00Z",
      "2019-06-01T12:60:00Z",
      "2019-06-01T12:00:60Z",
      "2019-6-01T12:00:00Z",
      "2019-06-01X12:00:00Z",
      "19-06-01T12:00:00Z",
  };
  for (const char* text : texts) EXPECT_EQ(parseIsoTime(text), -1) << '"' << text << '"';
}

// Both forms read a text of the extended form as the same time; the extended
// form alone keeps the microseconds and refuses every other form.
TEST(IsoTimeTest, TheExtendedFormReadsAsTheGeneralForm) {
  for (const char* text :
       {"2019-06-01T12:00:00Z", "2019-06-01T12:00:00", "2019-06-01T12:00:00.250Z",
        "1969-12-31T00:00:00Z", "2024-02-29T23:59:59.9999999"}) {
    SCOPED_TRACE(text);
    const std::optional<int64_t> us = parseIsoExtendedUtcTimeUs(text);
    // Asserted, not expected, because the next check dereferences the optional.
    ASSERT_TRUE(us);
    EXPECT_EQ(*us / 1000, parseIsoTime(text));
  }
  // Nine digits are cut to six, not rounded: .123456789 gives 123456, where rounding would give
  // 123457.
  EXPECT_EQ(parseIsoExtendedUtcTimeUs("2019-06-01T12:00:00.123456789"), kNoonUtc * 1000 + 123456);
  EXPECT_EQ(parseIsoExtendedUtcTimeUs("1970-01-01T00:00:00.000001Z"), 1);
  for (const char* text :
       {"2019-06-01T12:00:00z", "2019-06-01 12:00:00", "2019-06-01T12:00:00+00:00",
        "2019-06-01T12:00:00,5", " 2019-06-01T12:00:00Z", "2019-06-31T12:00:00Z"}) {
    // Apart from the impossible 31 June, parseIsoTime() accepts these spellings.
    EXPECT_FALSE(parseIsoExtendedUtcTimeUs(text)) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace plenkor
