/*
 * Checks the conversion of UTF-8 bytes to UTF-16 from both sides: well-formed text must come out
 * unit for unit, and malformed text must end in a std::range_error with a fixed message.
 */
#include "core/StringConversions.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace plenkor {
namespace {

using namespace std::string_literals;

TEST(Utf8ToWideString, ConvertsWellFormedText) {
  // The cases sit on the edges of each encoded length, such as U+07FF, the last two-byte value,
  // and U+0800, the first three-byte one. U+10000 and above become two UTF-16 units. The s suffix
  // keeps the text after the NUL.
  const std::pair<std::string, std::u16string> cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"\0x"s, u"\0x"s},
      {"\xC2\x80", u"\u0080"},
      {"\xDF\xBF", u"\u07FF"},
      {"\xE0\xA0\x80", u"\u0800"},
      {"\xED\x9F\xBF", u"\uD7FF"},
      {"\xEE\x80\x80", u"\uE000"},
      {"\xEF\xBF\xBF", u"\uFFFF"},
      {"\xF0\x90\x80\x80", u"\U00010000"},
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"a\xC3\xA9\xF0\x9F\x8E\xB5z", u"a\u00E9\U0001F3B5z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(utf8ToWideString(c.first), c.second);
  }
}

TEST(Utf8ToWideString, RefusesMalformedText) {
  const std::string cases[] = {
      "\x80",              // stray continuation byte
      "a\xBF",             //
      "\xC3",              // truncated
      "\xE2\x82",          //
      "\xF0\x9F\x8E",      //
      "\xC3(",             // continuation missing
      "\xC0\x80",          // overlong NUL
      "\xC1\xBF",          //
      "\xE0\x9F\xBF",      // overlong three-byte
      "\xF0\x8F\xBF\xBF",  // overlong four-byte
      "\xED\xA0\x80",      // surrogate
      "\xED\xBF\xBF",      //
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",  //
      "\xFE",              //
      "\xFF",              //
  };
  for (const std::string& text : cases) {
    // These bytes are not valid text, so the trace shows them escaped.
    SCOPED_TRACE(::testing::PrintToString(text));
    try {
      utf8ToWideString(text);
      // Reached only when the call returned instead of throwing.
      ADD_FAILURE() << "converted";
    } catch (const std::range_error& e) {
      EXPECT_STREQ(e.what(), "bad conversion");
    }
  }
}

}  // namespace
}  // namespace plenkor
