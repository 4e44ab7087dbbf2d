/*
 * Checks how the text of a stored JSON value becomes a C++ value when it is read with Config::get
 * or Config::getOptional. Most tests pass a table of value texts to checkCases, which builds one
 * settings file from it, loads it and reads each entry through both functions. The expected result
 * is either a value or the fallback. The other tests cover how a key is split into path segments
 * and what reads give while no store exists.
 */
#include "config/ConfigFixture.h"
#include "support/LogCapture.h"

#include "config/Config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {
namespace {

using test::ConfigFixture;

// One value as it stands in the settings file (a JSON value text) and what a
// read of type T makes of it; no expectation means the read falls back to
// its default.
template <typename T>
struct ReadCase {
  // Pasted into the file unescaped, so the quotes belong to the text: "\"60\"" is a JSON string
  // and "60" a JSON number.
  std::string json;
  std::optional<T> expected;
};

class TypedReadTest : public ConfigFixture {
 protected:
  // Loads every case as a member "c<n>" of "zarnel.cases", then reads each
  // with get<T> and getOptional<T>.
  template <typename T>
  void checkCases(const std::vector<ReadCase<T>>& cases, const T& fallback) {
    std::string json = "{\"zarnel\": {\"cases\": {";
    for (size_t i = 0; i < cases.size(); ++i) {
      // The separator is left out before the first member. The texts "\"60\"" and "60" give {"c0":
      // "60", "c1": 60} inside "zarnel.cases".
      json += (i ? ", " : "") + std::string("\"c") + std::to_string(i) + "\": " + cases[i].json;
    }
    json += "}}}";
    loadSettings(json);

    for (size_t i = 0; i < cases.size(); ++i) {
      const std::string key = "zarnel.cases.c" + std::to_string(i);
      SCOPED_TRACE("value " + cases[i].json);
      // getOptional shows whether the text was accepted at all, which get alone cannot show when
      // the value equals the fallback.
      const std::optional<T> optional = Config::getOptional<T>(key, '.');
      const T value = Config::get<T>(key, fallback);
      if (cases[i].expected) {
        // Stops here if there is no value, because the next line dereferences the optional. The
        // remaining cases of the table are then skipped.
        ASSERT_TRUE(optional.has_value());
        expectSame(*cases[i].expected, *optional);
        expectSame(*cases[i].expected, value);
      } else {
        EXPECT_FALSE(optional.has_value());
        expectSame(fallback, value);
      }
    }
  }

  template <typename T>
  static void expectSame(const T& expected, const T& actual) {
    // Chosen at compile time, so signbit is never instantiated for strings.
    if constexpr (std::is_floating_point_v<T>) {
      // Bitwise, so that -0.0 and 0.0 differ.
      EXPECT_EQ(std::signbit(expected), std::signbit(actual));
      // Exact, without a tolerance: the text "1500.9" must give the very double that the literal
      // 1500.9 gives.
      EXPECT_EQ(expected, actual);
    } else {
      EXPECT_EQ(expected, actual);
    }
  }
};

TEST_F(TypedReadTest, UnsignedIntegersTakeDecimalTextsAndWrapNegatives) {
  // Spaces around the number, a plus sign and leading zeros are accepted; an inner space, a
  // fraction, an exponent, hex or trailing text is not. "-1" wraps to 4294967295, one below 2 to
  // the power 32, whereas 4294967296 is refused and not reduced to 0. null, objects and arrays
  // give the fallback.
  checkCases<uint32_t>({{"\"60\"", 60u},
                        {"60", 60u},
                        {"\" 60 \"", 60u},
                        {"\"+7\"", 7u},
                        {"\"007\"", 7u},
                        {"\"-1\"", 4294967295u},
                        {"\"4294967295\"", 4294967295u},
                        {"\"4294967296\"", std::nullopt},
                        {"\"60 frames\"", std::nullopt},
                        {"\"6e1\"", std::nullopt},
                        {"\"0x3C\"", std::nullopt},
                        {"\"60.0\"", std::nullopt},
                        {"\"1 000\"", std::nullopt},
                        {"\"\"", std::nullopt},
                        {"\"   \"", std::nullopt},
                        {"null", std::nullopt},
                        {"{\"x\": 1}", std::nullopt},
                        {"[1, 2]", std::nullopt}},
                       44u);
}

TEST_F(TypedReadTest, SixteenBitRangeAndWrapAround) {
  // A negative wraps but a value that is too large does not: "-1" gives 65535, while "70000" gives
  // the fallback 50 and not 4464, its remainder modulo 65536.
  checkCases<uint16_t>({{"\"65535\"", uint16_t{65535}},
                        {"\"70000\"", std::nullopt},
                        {"\"-1\"", uint16_t{65535}},
                        {"300", uint16_t{300}}},
                       uint16_t{50});
}

TEST_F(TypedReadTest, EightBitIsANumberUpTo255) {
  // uint8_t is a character type, so a plain stream read would take "3" as the character with code
  // 51. Here it is the number 3, and "a" is refused. Unlike the wider unsigned types, "-1" does
  // not wrap.
  checkCases<uint8_t>({{"\"255\"", uint8_t{255}},
                       {"\" 7 \"", uint8_t{7}},
                       {"3", uint8_t{3}},
                       {"\"256\"", std::nullopt},
                       {"\"300\"", std::nullopt},
                       {"\"-1\"", std::nullopt},
                       {"\"a\"", std::nullopt},
                       {"\"7a\"", std::nullopt}},
                      uint8_t{3});
}

TEST_F(TypedReadTest, SignedIntegersStayInRange) {
  // Both ends of the range are accepted; one step beyond, 2147483648 gives the fallback 10 and
  // does not wrap to the minimum.
  checkCases<int32_t>({{"\"-5\"", -5},
                       {"\"2147483647\"", 2147483647},
                       {"\"-2147483648\"", std::numeric_limits<int32_t>::min()},
                       {"\"2147483648\"", std::nullopt},
                       {"\"--5\"", std::nullopt}},
                      10);
  checkCases<int64_t>({{"\"9223372036854775807\"", std::numeric_limits<int64_t>::max()},
                       {"\"9223372036854775808\"", std::nullopt},
                       {"-30000", int64_t{-30000}}},
                      int64_t{84000});
  // The largest text and "-1" meet at the same value, 2 to the power 64 minus one; the next larger
  // text is refused.
  checkCases<uint64_t>({{"\"18446744073709551615\"", std::numeric_limits<uint64_t>::max()},
                        {"\"-1\"", std::numeric_limits<uint64_t>::max()},
                        {"\"18446744073709551616\"", std::nullopt},
                        {"13631488", uint64_t{13631488}}},
                       uint64_t{16});
}

TEST_F(TypedReadTest, DoublesUseTheClassicNotation) {
  // "1,5" is refused as a whole and not read as 1. "inf" and "nan" give the fallback, so these
  // texts bring no non-finite value to a caller. "-0" keeps its sign, which is why expectSame
  // compares signs as well.
  checkCases<double>({{"\"1.5\"", 1.5},
                      {"1.50", 1.5},
                      {"\"6e1\"", 60.0},
                      {"\"-14.0\"", -14.0},
                      {"\"1E-2\"", 0.01},
                      {"\"-0\"", -0.0},
                      {"\"1500.9\"", 1500.9},
                      {"\"1,5\"", std::nullopt},
                      {"\"inf\"", std::nullopt},
                      {"\"nan\"", std::nullopt},
                      {"\"0x1p3\"", std::nullopt},
                      {"\"\"", std::nullopt}},
                     20000.0);
}

TEST_F(TypedReadTest, BooleansAreZeroOneOrLowerCaseWords) {
  // Numbers count by value, so "+1" and "001" are true and "-0" is false, while "2" and "-1" are
  // numbers that mean neither. Words must be in lower case and complete.
  checkCases<bool>({{"\"1\"", true},
                    {"\"+1\"", true},
                    {"\"001\"", true},
                    {"\"true\"", true},
                    {"\" true \"", true},
                    {"true", true},
                    {"\"0\"", false},
                    {"\"false\"", false},
                    {"false", false},
                    {"\"TRUE\"", std::nullopt},
                    {"\"yes\"", std::nullopt},
                    {"\"2\"", std::nullopt},
                    {"\"-1\"", std::nullopt},
                    {"\"truex\"", std::nullopt},
                    // A text that begins as a number is a number, never a word.
                    {"\"2true\"", std::nullopt},
                    {"\"-1false\"", std::nullopt},
                    {"\"0false\"", std::nullopt},
                    {"\"1true\"", std::nullopt},
                    {"\"+true\"", std::nullopt},
                    {"\"-0\"", false},
                    {"null", std::nullopt}},
                   true);
  // The other default, so that a fallback is not mistaken for a value read.
  checkCases<bool>({{"\"TRUE\"", std::nullopt},
                    {"\"1\"", true},
                    {"\"2true\"", std::nullopt},
                    {"\"-1false\"", std::nullopt}},
                   false);
}

TEST_F(TypedReadTest, StringsAreTheTextAsTheFileHeldIt) {
  checkCases<std::string>({{"\"abc\"", std::string("abc")},
                           {"1.50", std::string("1.50")},
                           {"1e3", std::string("1e3")},
                           {"-0", std::string("-0")},
                           {"true", std::string("true")},
                           {"null", std::string("null")},
                           {"\"a\\\"b\\u00e9\"", std::string("a\"b\xC3\xA9")},
                           {"\"00:15:00.0\"", std::string("00:15:00.0")},
                           {"{\"x\": \"y\"}", std::string()},
                           {"[\"x\"]", std::string()}},
                          std::string("default"));
}

TEST_F(TypedReadTest, PathsSplitOnlyAtTheSeparator) {
  // Members that could be confused hold different values: 60 against 7 for the case of "zarnel",
  // and 9 against 4 for the "::" name. A read that took the wrong path would show it.
  loadSettings(R"({
    "zarnel": {
      "frameQueue": {"maxSize": 60},
      "cdnHosts": {"media.example.invalid": "fast-cdn"},
      "rocksdbDatabases": {"targetFileSizeMultiplier": "9"},
      "twice": "first",
      "twice": "second"
    },
    "zarnel::rocksdbDatabases": {"targetFileSizeMultiplier": "4"},
    "Zarnel": {"frameQueue": {"maxSize": 7}}
  })");

  EXPECT_EQ(Config::get<uint32_t>("zarnel.frameQueue.maxSize", 44u), 60u);
  // Case matters in every segment.
  EXPECT_EQ(Config::get<uint32_t>("zarnel.FrameQueue.maxSize", 44u), 44u);
  EXPECT_EQ(Config::get<uint32_t>("zarnel.frameQueue.missing", 44u), 44u);
  // maxSize holds a value and has no members, so going one step deeper finds nothing and the value
  // 60 is not used instead.
  EXPECT_EQ(Config::get<uint32_t>("zarnel.frameQueue.maxSize.deeper", 44u), 44u);

  // '|' keeps the dots of a domain inside one segment.
  EXPECT_EQ(Config::getOptional<std::string>("zarnel|cdnHosts|media.example.invalid", '|'),
            std::optional<std::string>("fast-cdn"));
  EXPECT_FALSE(Config::getOptional<std::string>("zarnel|cdnHosts|other.invalid", '|'));
  // Split at the dots, the domain becomes the segments media, example and invalid, and cdnHosts
  // has no member called media.
  EXPECT_FALSE(Config::getOptional<std::string>("zarnel.cdnHosts.media.example.invalid", '.'));

  // "::" is part of a segment, not a separator.
  EXPECT_EQ(Config::get<int32_t>("zarnel::rocksdbDatabases.targetFileSizeMultiplier", 2), 4);
  EXPECT_EQ(Config::get<int32_t>("zarnel.rocksdbDatabases.targetFileSizeMultiplier", 2), 9);

  // Of two members with one name, the first is read.
  EXPECT_EQ(Config::get<std::string>("zarnel.twice", ""), "first");
}

TEST_F(TypedReadTest, WithoutAStoreEveryReadIsItsDefaultAndNothingIsLogged) {
  LogCapture log;
  // The reads below must run without a store; with an empty one they would give the same answers
  // and test something else.
  ASSERT_FALSE(Config::isInitialized());
  EXPECT_EQ(Config::get<int32_t>("zarnel.network.timeoutSeconds", 10), 10);
  EXPECT_FALSE(Config::getOptional<std::string>("zarnel.network.timeoutSeconds", '.'));

  // loadSettings also brings up the store, which did not exist until here.
  loadSettings(R"({"zarnel": {"network": {"timeoutSeconds": "30"}}})");
  EXPECT_EQ(Config::get<int32_t>("zarnel.network.timeoutSeconds", 10), 30);

  Config::shutdown();
  EXPECT_EQ(Config::get<int32_t>("zarnel.network.timeoutSeconds", 10), 10);
  EXPECT_EQ(Config::get<std::string>("zarnel.network.timeoutSeconds", "none"), "none");
  EXPECT_FALSE(Config::getOptional<int32_t>("zarnel.network.timeoutSeconds", '.'));

  // A new store starts empty: the file is only read when asked to.
  Config::initialize();
  EXPECT_EQ(Config::get<int32_t>("zarnel.network.timeoutSeconds", 10), 10);
  // Covers every read above, before, during and after a store: a missing store or key is an
  // ordinary result for a read and is not logged.
  EXPECT_TRUE(test::configMessages(log).empty());
}

}  // namespace
}  // namespace plenkor
