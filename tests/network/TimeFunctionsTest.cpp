#include "network/TimeFunctions.h"

#include <gtest/gtest.h>

namespace plenkor {
namespace {

TEST(TimeFunctions, ParseHttpDate) {
  struct Case {
    const char* text;
    int64_t expected;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777000},
      // The zone is not applied.
      {"Sun, 06 Nov 1994 08:49:37 +0200", 784111777000},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 1445412480000},
      // Leading blanks are skipped.
      {"  Wed, 21 Oct 2015 07:28:00 GMT", 1445412480000},
      // Unreadable texts.
      {"", -1},
      {"120", -1},
      {"12s", -1},
      {"Wed, 21 Foo 2015 07:28:00 GMT", -1},
      {"Wed, 32 Oct 2015 07:28:00 GMT", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(parseHttpDate(c.text), c.expected) << '"' << c.text << '"';
  // Before 1970: negative, but a date.
  EXPECT_LT(parseHttpDate("Mon, 01 Jan 1951 00:00:00 GMT"), -1);
}

}  // namespace
}  // namespace plenkor
