/*
 * Exercises URI handling by running literal inputs through the parser, the accessors, the builders
 * and the decoders, and comparing the results with exact strings. Text goes in through a
 * constructor, comes out split into scheme, host, path and query, and is printed again by
 * toString, which is also the basis for the equality checks. The builders join their parts to text
 * and parse that text again, so a misplaced separator shifts the boundary between host and path.
 * The tables use SCOPED_TRACE, so a failed expectation names the input that caused it. No state is
 * shared between the tests.
 */
#include "core/URI.h"
#include "core/UriHostName.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace plenkor {
namespace {

using namespace std::string_literals;

// One input and the parts expected from it. The fields are std::string and not const char* because
// one case holds a NUL byte, which would end a C string early. The printed form is kept apart from
// the input since the two can differ: "abc" has no scheme and prints as "://abc".
struct ParseCase {
  std::string text;
  std::string scheme;
  std::string host;
  std::string path;
  std::string query;
  std::string printed;
};

TEST(URI, ParseAndPrint) {
  const ParseCase cases[] = {
      {"scheme://host/a/b?x=1&y=2", "scheme", "host", "/a/b", "?x=1&y=2",
       "scheme://host/a/b?x=1&y=2"},
      {"coid://B0123", "coid", "B0123", "", "", "coid://B0123"},
      {"file:///home/a.mp3", "file", "", "/home/a.mp3", "", "file:///home/a.mp3"},
      {"scheme://host:8443/a", "scheme", "host:8443", "/a", "", "scheme://host:8443/a"},
      {"scheme://user@h/a", "scheme", "user@h", "/a", "", "scheme://user@h/a"},
      {"scheme://h/a#frag", "scheme", "h", "/a#frag", "", "scheme://h/a#frag"},
      {"abc", "", "abc", "", "", "://abc"},
      {"", "", "", "", "", "://"},
      {"scheme://", "scheme", "", "", "", "scheme://"},
      {"a://b?c", "a", "b", "", "?c", "a://b?c"},
      {"a://b/?c", "a", "b", "/", "?c", "a://b/?c"},
      {"host/p", "", "host", "/p", "", "://host/p"},
      {"HTTPS://Host/A%20B", "HTTPS", "Host", "/A%20B", "", "HTTPS://Host/A%20B"},
      // Only the first "://" separates the scheme; a later one holds ":/", so
      // the drive-letter form applies.
      {"a://b://c/d", "a", "", "b://c/d", "", "a://b://c/d"},
      {"a://h/p?x=1?y=2", "a", "h", "/p", "?x=1?y=2", "a://h/p?x=1?y=2"},
      // Drive-letter forms: the host is empty and the path starts at the letter.
      {"file:///C:/Music/a.flac", "file", "", "C:/Music/a.flac", "", "file://C:/Music/a.flac"},
      {"file://C:/Music/a.flac", "file", "", "C:/Music/a.flac", "", "file://C:/Music/a.flac"},
      {"file:///C:/a.flac?x=1", "file", "", "C:/a.flac", "?x=1", "file://C:/a.flac?x=1"},
      {"file:///c:/a.flac", "file", "", "c:/a.flac", "", "file://c:/a.flac"},
      // A ":/" anywhere else is part of an ordinary path: a drive is one
      // letter at the start of the path.
      {"scheme://h/a:/b", "scheme", "h", "/a:/b", "", "scheme://h/a:/b"},
      {"file:///music/Live:/t.m4a", "file", "", "/music/Live:/t.m4a", "",
       "file:///music/Live:/t.m4a"},
      {"file:///CD:/a.flac", "file", "", "/CD:/a.flac", "", "file:///CD:/a.flac"},
      {"file:///1:/a.flac", "file", "", "/1:/a.flac", "", "file:///1:/a.flac"},
      {"file://h/C:/a.flac", "file", "h", "/C:/a.flac", "", "file://h/C:/a.flac"},
      {"///:/3/", "", "", "///:/3/", "", "://///:/3/"},
      // A "/" or ":/" inside the query takes no part in splitting host and path.
      {"scheme://h?next=/x", "scheme", "h", "", "?next=/x", "scheme://h?next=/x"},
      {"https://h/p?u=http://x/y", "https", "h", "/p", "?u=http://x/y", "https://h/p?u=http://x/y"},
      // Bytes are kept as they are, including non-ASCII and NUL.
      {"file:///m\xC3\xBCsik/\x01.mp3", "file", "", "/m\xC3\xBCsik/\x01.mp3", "",
       "file:///m\xC3\xBCsik/\x01.mp3"},
      {"a://h/x\0y"s, "a", "h", "/x\0y"s, "", "a://h/x\0y"s},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    const URI uri(c.text);
    EXPECT_EQ(uri.getScheme(), c.scheme);
    EXPECT_EQ(uri.getHost(), c.host);
    EXPECT_EQ(uri.getPath(), c.path);
    EXPECT_EQ(uri.getQuery(), c.query);
    EXPECT_EQ(uri.toString(), c.printed);
    // Printing and parsing again is stable.
    const URI again(uri.toString());
    EXPECT_EQ(again.getScheme(), c.scheme);
    EXPECT_EQ(again.getHost(), c.host);
    EXPECT_EQ(again.getPath(), c.path);
    EXPECT_EQ(again.getQuery(), c.query);
    EXPECT_EQ(again, uri);
  }
}

// getHost returns the authority as written, while hostNameOf reduces it to the bare name. In
// "a@b:pw@@cdn.example" the last "@" ends the user information, so cutting at the first one would
// leave "b:pw@@cdn.example". In "[::1]:8443" the colons inside the brackets belong to the address,
// and the port starts after "]".
TEST(URI, HostNameDropsUserInformationAndPort) {
  const struct {
    const char* text;
    const char* host;
    const char* name;
  } cases[] = {
      {"https://cdn.example/a", "cdn.example", "cdn.example"},
      {"https://cdn.example:8443/a", "cdn.example:8443", "cdn.example"},
      {"https://alice:pw@cdn.example:8443/a", "alice:pw@cdn.example:8443", "cdn.example"},
      {"https://a@b:pw@@cdn.example/a", "a@b:pw@@cdn.example", "cdn.example"},
      {"https://alice@[::1]:8443/a", "alice@[::1]:8443", "[::1]"},
      {"https://[::1]/a", "[::1]", "[::1]"},
      {"file:///music/a.flac", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const URI uri(c.text);
    EXPECT_EQ(uri.getHost(), c.host);
    EXPECT_EQ(hostNameOf(uri), c.name);
  }
}

TEST(URI, EmptyAndCString) {
  const URI defaulted;
  EXPECT_TRUE(defaulted.isEmpty());
  // The separator is printed even when there is nothing on either side of it.
  EXPECT_EQ(defaulted.toString(), "://");
  EXPECT_TRUE(URI("").isEmpty());
  // A null pointer has its own entry point because building a std::string from null is undefined
  // behaviour.
  EXPECT_TRUE(URI::fromCString(nullptr).isEmpty());
  EXPECT_EQ(URI::fromCString("coid://A").getHost(), "A");
  // The query alone does not make a URI non-empty.
  const URI queryOnly("?x=1");
  EXPECT_EQ(queryOnly.getQuery(), "?x=1");
  EXPECT_TRUE(queryOnly.isEmpty());
  // A scheme is enough to make a URI count as non-empty, even with no host or path.
  EXPECT_FALSE(URI("scheme://").isEmpty());
}

// Two URIs are equal when they print the same, however they were written. Three slashes and two
// before a drive letter give one text form, and so do a missing scheme and an empty one. The
// comparison is case-sensitive, and a bare trailing "?" is enough to make a difference.
TEST(URI, EqualityIsByTextForm) {
  EXPECT_EQ(URI("file:///C:/a.flac"), URI("file://C:/a.flac"));
  EXPECT_EQ(URI("file:///C:/a.flac").toString(), "file://C:/a.flac");
  EXPECT_EQ(URI("host/p"), URI("://host/p"));
  EXPECT_NE(URI("a://h/p"), URI("a://h/P"));
  EXPECT_NE(URI("a://h/p"), URI("a://h/p?"));
}

// Assigning to the original must not reach the copy taken before, and a move must carry the whole
// text along. The moved-from object is not read again, as its content is not something to rely on.
TEST(URI, CopiesAreIndependent) {
  URI original("a://h/p?q");
  URI copy = original;
  original = URI("b://x");
  EXPECT_EQ(copy.toString(), "a://h/p?q");
  URI moved = std::move(copy);
  EXPECT_EQ(moved.toString(), "a://h/p?q");
}

TEST(URI, Builders) {
  // The base carries a query so that the cases can tell replacing, removing, dropping and keeping
  // it apart.
  const URI base("https://host/a/b?old=1");
  struct Case {
    const char* name;
    URI built;
    std::string expected;
  };
  // The URIs are built while this table is initialised, before the loop starts. An exception from
  // a builder would therefore surface without a case name in the trace.
  const Case cases[] = {
      {"fromParts", URI::fromParts("https", "h", "/p", "?q=1"), "https://h/p?q=1"},
      {"fromParts without scheme", URI::fromParts("", "h", "/p", ""), "://h/p"},
      {"fromSchemeHostPath", URI::fromSchemeHostPath("http", "h:80", "/x"), "http://h:80/x"},
      {"withQuery replaces", base.withQuery({{"b", "2"}, {"a", "1"}}), "https://host/a/b?a=1&b=2"},
      {"withQuery empty removes", base.withQuery({}), "https://host/a/b"},
      {"withPath drops query", base.withPath("/c"), "https://host/c"},
      {"withScheme keeps query", base.withScheme("coid"), "coid://host/a/b?old=1"},
      {"withScheme on drive form", URI("file:///C:/a.flac").withScheme("x"), "x://C:/a.flac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.built.toString(), c.expected);
  }

  // Parts are joined and parsed again: a host holding "/" ends at it.
  const URI split = URI::fromSchemeHostPath("https", "h/extra", "/p");
  EXPECT_EQ(split.getHost(), "h");
  EXPECT_EQ(split.getPath(), "/extra/p");
  // A path given without its leading "/" runs into the host.
  const URI glued = URI("https://h").withPath("p");
  EXPECT_EQ(glued.getHost(), "hp");
  EXPECT_EQ(glued.getPath(), "");
  // The query is passed with its own "?", just as getQuery returns it.
  const URI withQ = URI::fromParts("a", "h", "/p", "?x=1");
  EXPECT_EQ(withQ.getQuery(), "?x=1");
}

TEST(URI, BuildQueryString) {
  EXPECT_EQ(URI::buildQueryString({}), "");
  // The parameters come out in key order, not in the order they were given.
  EXPECT_EQ(URI::buildQueryString({{"b", "2"}, {"a", "1"}}), "?a=1&b=2");
  EXPECT_EQ(URI::buildQueryString({{"k", ""}}), "?k=");
  // Nothing is escaped.
  EXPECT_EQ(URI::buildQueryString({{"a b", "c&d=e"}}), "?a b=c&d=e");
  // Byte order of the keys: upper case before lower case, high bytes last.
  EXPECT_EQ(URI::buildQueryString({{"\xC3\xA9", "3"}, {"a", "2"}, {"Z", "1"}}),
            "?Z=1&a=2&\xC3\xA9=3");
}

// A "%" takes up to two following bytes and reads them as a hexadecimal number, with leading white
// space and a sign accepted. The bytes are consumed even when they hold no digits, and the result
// is then NUL: "%zzafter" becomes a NUL followed by "after". In "%%41" the first "%" takes "%4",
// which gives NUL, and the "1" stays as text.
TEST(URI, PercentDecode) {
  // Both sides are std::string, and the s suffix keeps the length of literals with NUL bytes. The
  // result for "%%41" is written as two adjacent literals because "\01" in one piece would be read
  // as a single octal escape.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"%41", "A"},
      {"%2f", "/"},
      {"%2F", "/"},
      {"My%20Music", "My Music"},
      {"a+b", "a+b"},
      {"%4", "\x04"},
      {"%", "\0"s},
      {"100%", "100\0"s},
      {"%zz", "\0"s},
      {"%zzafter", "\0after"s},
      {"%4g", "\x04"},  // digits stop at the first other byte, which is consumed
      {"%g4", "\0"s},
      {"% 4", "\x04"},  // leading white space
      {"%+f", "\x0F"},
      {"%-1", "\xFF"},  // negated modulo 2^32, low byte kept
      {"%-f", "\xF1"},
      {"%-", "\0"s},
      {"%%41",
       "\0"
       "1"s},
      {"%C3%BC", "\xC3\xBC"},
      {"%FF%00x", "\xFF\0x"s},
      {"%2", "\x02"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(percentDecode(c.first), c.second);
  }
}

TEST(URI, WideString) {
  EXPECT_EQ(URI("https://h/a").toWideString(), u"https://h/a");
  // The note sign takes four bytes in UTF-8 and becomes a surrogate pair in UTF-16, so this covers
  // characters outside the basic plane as well as the two-byte "ü".
  EXPECT_EQ(URI("file:///m\xC3\xBCsik/\xF0\x9F\x8E\xB5").toWideString(),
            u"file:///m\u00FCsik/\U0001F3B5");
  // The exception is caught by hand so that its message can be checked as well as its type. The
  // byte 0xFF cannot occur in valid UTF-8.
  try {
    URI("file:///\xFF").toWideString();
    FAIL() << "invalid UTF-8 converted";
  } catch (const std::range_error& e) {
    EXPECT_STREQ(e.what(), "bad conversion");
  }
}

}  // namespace
}  // namespace plenkor
