/*
 * Checks the conversions between text and integers in both directions against tables of inputs and
 * expected statuses. A row of the first table runs through the signed and unsigned conversions of
 * 32 and 64 bits, once with a null end and once with an explicit one, and the output variable must
 * stay untouched on failure. The second table covers ulltostr with its buffer sizes, and the last
 * test ties the directions together by reading formatted text back in bases 2 to 36. Separate
 * tests cover ranges, embedded NULs and null pointers.
 */
#include <gtest/gtest.h>
#include <plenkor/DashMpd.h>

#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace plenkor {
namespace {

// One text, one base, and what each of the four conversions answers.
struct ConversionCase {
  // NUL-terminated, so that the same row can be used with a null end and with an end found by
  // strlen.
  const char* text;
  uint32_t base;
  // Status and value come in pairs, one pair for each conversion. When the status is not OK the
  // value is a filler 0 that is not compared.
  int32_t i32Status;
  int32_t i32;
  int32_t i64Status;
  int64_t i64;
  int32_t u32Status;
  uint32_t u32;
  int32_t u64Status;
  uint64_t u64;
};

constexpr int32_t OK = STATUS_SUCCESS;
// The trailing underscore keeps the name clear of OVERFLOW, which some math.h headers define as a
// macro.
constexpr int32_t OVERFLOW_ = STATUS_INT_OVERFLOW;
constexpr int32_t DIGIT = STATUS_INVALID_DIGIT;
constexpr int32_t BASE = STATUS_INVALID_BASE;
constexpr int32_t EMPTY = STATUS_EMPTY_STRING;
// The smallest value comes from numeric_limits because C++ has no negative literals:
// 9223372036854775808 would have to fit a signed type before the minus applies, and it does not.
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// The rows fix which status wins. A letter or figure that is a digit in some base but not in this
// one gives BASE ("12a" in base 10, where a is 10), while any other character gives DIGIT. A minus
// gives DIGIT for the unsigned conversions, even in "-0" and for values too large to hold. A sign
// with nothing after it counts as empty. As a worked value, "zz" in base 36 is 35 * 36 + 35 =
// 1295.
const ConversionCase kConversions[] = {
    // text, base, strtoi32, strtoi64, strtoui32, strtoui64
    {"0", 10, OK, 0, OK, 0, OK, 0, OK, 0},
    {"42", 10, OK, 42, OK, 42, OK, 42, OK, 42},
    {"+42", 10, OK, 42, OK, 42, OK, 42, OK, 42},
    {"-42", 10, OK, -42, OK, -42, DIGIT, 0, DIGIT, 0},
    {"-0", 10, OK, 0, OK, 0, DIGIT, 0, DIGIT, 0},
    {"2147483647", 10, OK, 2147483647, OK, 2147483647, OK, 2147483647u, OK, 2147483647u},
    {"2147483648", 10, OVERFLOW_, 0, OK, 2147483648ll, OK, 2147483648u, OK, 2147483648u},
    {"-2147483648", 10, OK, std::numeric_limits<int32_t>::min(), OK, -2147483648ll, DIGIT, 0, DIGIT,
     0},
    {"-2147483649", 10, OVERFLOW_, 0, OK, -2147483649ll, DIGIT, 0, DIGIT, 0},
    {"4294967295", 10, OVERFLOW_, 0, OK, 4294967295ll, OK, 4294967295u, OK, 4294967295u},
    {"4294967296", 10, OVERFLOW_, 0, OK, 4294967296ll, OVERFLOW_, 0, OK, 4294967296u},
    {"9223372036854775807", 10, OVERFLOW_, 0, OK, kI64Max, OVERFLOW_, 0, OK, 9223372036854775807u},
    {"9223372036854775808", 10, OVERFLOW_, 0, OVERFLOW_, 0, OVERFLOW_, 0, OK, 9223372036854775808u},
    {"-9223372036854775808", 10, OVERFLOW_, 0, OK, kI64Min, DIGIT, 0, DIGIT, 0},
    {"-9223372036854775809", 10, OVERFLOW_, 0, OVERFLOW_, 0, DIGIT, 0, DIGIT, 0},
    {"18446744073709551615", 10, OVERFLOW_, 0, OVERFLOW_, 0, OVERFLOW_, 0, OK, kU64Max},
    {"18446744073709551616", 10, OVERFLOW_, 0, OVERFLOW_, 0, OVERFLOW_, 0, OVERFLOW_, 0},
    {"-18446744073709551615", 10, OVERFLOW_, 0, OVERFLOW_, 0, DIGIT, 0, DIGIT, 0},
    // Bases and digits.
    {"ff", 16, OK, 255, OK, 255, OK, 255, OK, 255},
    {"FF", 16, OK, 255, OK, 255, OK, 255, OK, 255},
    {"0000bb80", 16, OK, 48000, OK, 48000, OK, 48000, OK, 48000},
    {"ffffffff", 16, OVERFLOW_, 0, OK, 4294967295ll, OK, 4294967295u, OK, 4294967295u},
    {"101", 2, OK, 5, OK, 5, OK, 5, OK, 5},
    {"2", 2, BASE, 0, BASE, 0, BASE, 0, BASE, 0},
    {"zz", 36, OK, 1295, OK, 1295, OK, 1295, OK, 1295},
    {"0x10", 16, BASE, 0, BASE, 0, BASE, 0, BASE, 0},  // x is digit 33
    {"12a", 10, BASE, 0, BASE, 0, BASE, 0, BASE, 0},
    {"7", 37, BASE, 0, BASE, 0, BASE, 0, BASE, 0},
    {"7", 1, BASE, 0, BASE, 0, BASE, 0, BASE, 0},
    {"7", 0, BASE, 0, BASE, 0, BASE, 0, BASE, 0},
    // Characters that are not digits, and texts without digits.
    {" 7", 10, DIGIT, 0, DIGIT, 0, DIGIT, 0, DIGIT, 0},
    {"7 ", 10, DIGIT, 0, DIGIT, 0, DIGIT, 0, DIGIT, 0},
    {"1.5", 10, DIGIT, 0, DIGIT, 0, DIGIT, 0, DIGIT, 0},
    {"+-1", 10, DIGIT, 0, DIGIT, 0, DIGIT, 0, DIGIT, 0},
    {"\xc3\xa9", 36, DIGIT, 0, DIGIT, 0, DIGIT, 0, DIGIT, 0},
    {"", 10, EMPTY, 0, EMPTY, 0, EMPTY, 0, EMPTY, 0},
    {"+", 10, EMPTY, 0, EMPTY, 0, EMPTY, 0, EMPTY, 0},
    {"-", 10, EMPTY, 0, EMPTY, 0, EMPTY, 0, EMPTY, 0},
};

// The four conversions of the case's text up to `end` (nullptr: its NUL).
void expectConversions(const ConversionCase& c, const char* end) {
  SCOPED_TRACE(std::string("text \"") + c.text + "\" base " + std::to_string(c.base));
  // No successful row expects -7 or 7, so a result that was left alone can be told from one that
  // was written.
  int32_t i32 = -7;
  int64_t i64 = -7;
  uint32_t u32 = 7;
  uint64_t u64 = 7;
  EXPECT_EQ(c.i32Status, strtoi32(c.text, end, c.base, &i32));
  EXPECT_EQ(c.i64Status, strtoi64(c.text, end, c.base, &i64));
  EXPECT_EQ(c.u32Status, strtoui32(c.text, end, c.base, &u32));
  EXPECT_EQ(c.u64Status, strtoui64(c.text, end, c.base, &u64));
  // The result is written on success only.
  EXPECT_EQ(c.i32Status == OK ? c.i32 : -7, i32);
  EXPECT_EQ(c.i64Status == OK ? c.i64 : -7, i64);
  EXPECT_EQ(c.u32Status == OK ? c.u32 : 7u, u32);
  EXPECT_EQ(c.u64Status == OK ? c.u64 : 7u, u64);
}

TEST(IntegerTextTest, ConversionsAnswerTheTable) {
  for (const ConversionCase& c : kConversions) expectConversions(c, nullptr);
}

// The parser always passes an end: the same table then answers the same,
// and so do numbers longer than any 64-bit value needs.
TEST(IntegerTextTest, ConversionsWithAnEndAnswerTheTable) {
  // The last two rows show that a bad character wins over an overflow met earlier: the 32-bit
  // conversions have overflowed long before the final a or space, yet the answer is BASE or DIGIT.
  // A conversion therefore cannot return as soon as the value gets too large.
  const ConversionCase longNumbers[] = {
      {"000000000000000000000000042", 10, OK, 42, OK, 42, OK, 42, OK, 42},
      {"9999999999999999999", 10, OVERFLOW_, 0, OVERFLOW_, 0, OVERFLOW_, 0, OK,
       9999999999999999999ull},
      {"99999999999999999999", 10, OVERFLOW_, 0, OVERFLOW_, 0, OVERFLOW_, 0, OVERFLOW_, 0},
      {"1844674407370955161a", 10, BASE, 0, BASE, 0, BASE, 0, BASE, 0},
      {"18446744073709551615 ", 10, DIGIT, 0, DIGIT, 0, DIGIT, 0, DIGIT, 0},
  };
  std::vector<ConversionCase> cases(std::begin(kConversions), std::end(kConversions));
  cases.insert(cases.end(), std::begin(longNumbers), std::end(longNumbers));
  // The end is the address of the terminating NUL, one past the last character of the number.
  for (const ConversionCase& c : cases) expectConversions(c, c.text + std::strlen(c.text));
}

TEST(IntegerTextTest, EndBoundsTheText) {
  const char text[] = "12345";
  uint32_t value = 0;
  EXPECT_EQ(OK, strtoui32(text, text + 3, 10, &value));
  EXPECT_EQ(123u, value);
  EXPECT_EQ(OK, strtoui32(text, nullptr, 10, &value));
  EXPECT_EQ(12345u, value);
  // Attribute values are not NUL-terminated: the character at end is never read.
  const char unterminated[] = {'4', '2', 'x'};
  EXPECT_EQ(OK, strtoui32(unterminated, unterminated + 2, 10, &value));
  EXPECT_EQ(42u, value);
  // An empty range is a text without digits, while an end that lies before the start is a bad
  // argument with its own status.
  EXPECT_EQ(EMPTY, strtoui32(text, text, 10, &value));
  EXPECT_EQ(STATUS_INVALID_ARG, strtoui32(text + 2, text + 1, 10, &value));
}

TEST(IntegerTextTest, NulInsideTheRangeEndsTheNumber) {
  // The 9 lies inside the given range but behind the NUL, so the result is 12 and not 129 or an
  // error.
  const char text[] = {'1', '2', '\0', '9'};
  uint32_t value = 0;
  EXPECT_EQ(OK, strtoui32(text, text + 4, 10, &value));
  EXPECT_EQ(12u, value);
  const char noDigits[] = {'+', '\0', '9'};
  EXPECT_EQ(EMPTY, strtoui32(noDigits, noDigits + 3, 10, &value));
}

TEST(IntegerTextTest, NullPointersAreRejected) {
  uint32_t u32 = 0;
  int64_t i64 = 0;
  EXPECT_EQ(STATUS_NULL_ARG, strtoui32(nullptr, nullptr, 10, &u32));
  EXPECT_EQ(STATUS_NULL_ARG, strtoui32("1", nullptr, 10, nullptr));
  EXPECT_EQ(STATUS_NULL_ARG, strtoi64("1", nullptr, 10, nullptr));
  EXPECT_EQ(STATUS_NULL_ARG, strtoi64(nullptr, nullptr, 10, &i64));
}

struct FormatCase {
  uint64_t value;
  // Counts the terminating NUL: 255 in base 16 is "ff" and needs 3 bytes, so a size of 2 is too
  // small.
  uint32_t size;
  uint32_t base;
  int32_t status;
  const char* text;  // when status is OK
};

// The large rows sit on the exact limits of a 64-bit value: 20 decimal digits need 21 bytes, 64
// binary digits need 65 and 16 hexadecimal digits need 17.
const FormatCase kFormats[] = {
    {255, 3, 16, OK, "ff"},
    {255, 2, 16, STATUS_BUFFER_TOO_SMALL, nullptr},
    {0, 2, 10, OK, "0"},
    {0, 1, 10, STATUS_BUFFER_TOO_SMALL, nullptr},
    {9, 2, 10, OK, "9"},
    {10, 2, 10, STATUS_BUFFER_TOO_SMALL, nullptr},
    {10, 3, 10, OK, "10"},
    {5, 8, 2, OK, "101"},
    {35, 4, 36, OK, "z"},
    {1295, 4, 36, OK, "zz"},
    {kU64Max, 21, 10, OK, "18446744073709551615"},
    {kU64Max, 20, 10, STATUS_BUFFER_TOO_SMALL, nullptr},
    {kU64Max, 65, 2, OK, "1111111111111111111111111111111111111111111111111111111111111111"},
    {kU64Max, 17, 16, OK, "ffffffffffffffff"},
    {1, 4, 1, BASE, nullptr},
    {1, 4, 37, BASE, nullptr},
};

TEST(IntegerTextTest, FormattingAnswersTheTable) {
  for (const FormatCase& c : kFormats) {
    SCOPED_TRACE("value " + std::to_string(c.value) + " size " + std::to_string(c.size) + " base " +
                 std::to_string(c.base));
    // Must stay larger than the largest size in the table, 65, because the byte at index c.size is
    // read below to see that the filler is still there.
    char buffer[80];
    std::memset(buffer, '#', sizeof(buffer));
    uint32_t length = 999;
    EXPECT_EQ(c.status, ulltostr(c.value, buffer, c.size, c.base, &length));
    if (c.status == OK) {
      EXPECT_STREQ(c.text, buffer);
      // The reported length leaves out the NUL, unlike the size passed in.
      EXPECT_EQ(std::strlen(c.text), length);
    }
    // Nothing is written past the buffer's size.
    EXPECT_EQ('#', buffer[c.size]);
  }
}

TEST(IntegerTextTest, FormattingEdgeArguments) {
  char buffer[16];
  EXPECT_EQ(STATUS_NULL_ARG, ulltostr(1, nullptr, 16, 10, nullptr));
  EXPECT_EQ(OK, ulltostr(1234, buffer, sizeof(buffer), 10, nullptr));  // length may be null
  EXPECT_STREQ("1234", buffer);
  uint32_t length = 0;
  EXPECT_EQ(OK, ultostr(4294967295u, buffer, sizeof(buffer), 16, &length));
  EXPECT_STREQ("ffffffff", buffer);
  EXPECT_EQ(8u, length);
  // Eight hexadecimal digits fill all 8 bytes and leave no room for the NUL.
  EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, ultostr(4294967295u, buffer, 8, 16, &length));
}

TEST(IntegerTextTest, FormattedTextReadsBackInEveryBase) {
  // 35 and 36 lie on either side of the step from one digit to two in base 36, and 4294967296 is
  // the first value that needs more than 32 bits.
  const uint64_t values[] = {0, 1, 35, 36, 1000, 4294967296ull, kU64Max - 1, kU64Max};
  for (uint32_t base = 2; base <= 36; ++base) {
    for (uint64_t value : values) {
      // Base 2 is the longest case, with 64 digits and a NUL.
      char buffer[72];
      uint32_t length = 0;
      ASSERT_EQ(OK, ulltostr(value, buffer, sizeof(buffer), base, &length));
      uint64_t back = 0;
      // The length from formatting serves as the end of the text, so a wrong length would change
      // the value read back.
      ASSERT_EQ(OK, strtoui64(buffer, buffer + length, base, &back)) << buffer << " base " << base;
      EXPECT_EQ(value, back) << buffer << " base " << base;
    }
  }
}

}  // namespace
}  // namespace plenkor
