/*
 * Checks the Request value type together with the ids and headers it carries. Each id is a random
 * UUID that can be written as text; a new Request draws its own, while copying and assignment
 * carry the existing one over. Headers are kept in a map that allows repeated names and compares
 * them without regard to case, so adding, finding and removing treat every spelling as the same
 * name.
 */
#include "network/HeaderMap.h"
#include "network/Request.h"
#include "network/RequestId.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace plenkor {
namespace Http {
namespace {

// Collects all entries whose names are equivalent under the map's own ordering, whatever their
// spelling, in the order in which the map keeps them.
std::vector<std::string> valuesOf(const HeaderMap& headers, const std::string& name) {
  std::vector<std::string> values;
  auto range = headers.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) values.push_back(it->second);
  return values;
}

// 8-4-4-4-12 lower-case hex digits, version 4, variant 10.
bool isCanonicalVersion4(const std::string& text) {
  // Checked first, because the fixed positions read at the end need the full length.
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Position 14 is the first digit of the third group and holds the version. Position 19 opens the
  // fourth group; its top bits are 10, which leaves only 8, 9, a and b.
  return text[14] == '4' && std::string("89ab").find(text[19]) != std::string::npos;
}

TEST(RequestId, IsAVersion4UuidInCanonicalText) {
  // Tests the checker itself: it has to reject upper-case digits, or the loop below would prove
  // less than it claims.
  EXPECT_FALSE(isCanonicalVersion4("00112233-4455-6677-8899-AABBCCDDEEFF"));
  for (int i = 0; i < 1000; ++i) {
    const RequestId id = newRequestId();
    // The same two marks in the raw bytes: the version is the upper half of byte 6, and the
    // variant is the top two bits of byte 8, where binary 10 is 2.
    EXPECT_EQ(id[6] >> 4, 4);
    EXPECT_EQ(id[8] >> 6, 2);
    const std::string text = toString(id);
    EXPECT_TRUE(isCanonicalVersion4(text)) << text;
  }
}

TEST(RequestId, TextFollowsTheBytesInOrder) {
  RequestId id;
  // Multiples of 17 give bytes with two equal hex digits: byte 1 is 0x11 and byte 15 is 255, or
  // 0xff, which still fits. Any byte out of place would show in the text.
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(i * 17);
  EXPECT_EQ(toString(id), "00112233-4455-6677-8899-aabbccddeeff");
}

TEST(RequestId, IdsFromManyThreadsAreUnique) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  // Sized before the threads start, and each thread appends only to its own list, so no lock is
  // needed. The lists are read after all threads are joined.
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kPerThread; ++i) drawn[t].push_back(newRequestIdText());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> unique;
  for (const auto& list : drawn) unique.insert(list.begin(), list.end());
  // The set drops duplicates, so it reaches 8 * 5000 = 40000 entries only if no id came twice.
  EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(Request, EachRequestGetsItsOwnIdAndCopiesKeepIt) {
  const URI uri("https://host.invalid/a?b=1");
  Request first(uri);
  // The same URI on purpose: the id must not depend on what is requested.
  Request second(uri);
  EXPECT_NE(first.id(), second.id());

  Request copy(first);
  EXPECT_EQ(copy.id(), first.id());
  // Assignment replaces the id that second had drawn for itself.
  second = first;
  EXPECT_EQ(second.id(), first.id());
}

TEST(Request, ConstructionDefaults) {
  Request request(URI("https://host.invalid/path"));
  EXPECT_TRUE(request.headers().empty());
  EXPECT_TRUE(request.body().empty());
  EXPECT_TRUE(request.downloadPath().empty());
  EXPECT_FALSE(request.isCancelled());
  EXPECT_TRUE(request.isValid());

  Request download(URI("https://host.invalid/f"), "/tmp/file.bin");
  EXPECT_EQ(download.downloadPath(), std::filesystem::path("/tmp/file.bin"));

  EXPECT_FALSE(Request().isValid());
  // Only scheme, host and path count.
  EXPECT_FALSE(Request(URI("?only=query")).isValid());
}

TEST(Request, UriCanBeReplacedAndMarkStaysSet) {
  Request request(URI("https://a.invalid/x"));
  // uri() gives access to the stored URI, so assigning to the result changes the request.
  request.uri() = URI("http://b.invalid/y?z");
  EXPECT_EQ(request.uri().toString(), "http://b.invalid/y?z");
  request.markCancelled();
  EXPECT_TRUE(request.isCancelled());
  // The mark is part of the copied state, so a copy of a cancelled request starts out cancelled.
  Request copy(request);
  EXPECT_TRUE(copy.isCancelled());
}

TEST(HeaderMap, NamesCompareWithoutCaseAndValuesKeepInsertionOrder) {
  Request request(URI("https://host.invalid/"));
  request.addHeader("Range", "bytes=0-1");
  request.addHeader("Accept", "a");
  request.addHeader("range", "bytes=2-3");
  request.addHeader("RANGE", "bytes=4-5");

  EXPECT_EQ(valuesOf(request.headers(), "rAnGe"),
            (std::vector<std::string>{"bytes=0-1", "bytes=2-3", "bytes=4-5"}));
  // One name, ordered before "Range"; the stored spelling is the first one used.
  ASSERT_EQ(request.headers().size(), 4u);
  EXPECT_EQ(request.headers().begin()->first, "Accept");
}

TEST(HeaderMap, OrderIsCaseInsensitiveWithPrefixesFirst) {
  const CaseInsensitiveLess less;
  // Decided by the last letter, C before D, although the two names differ in case throughout.
  EXPECT_TRUE(less("abc", "ABD"));
  EXPECT_FALSE(less("ABD", "abc"));
  EXPECT_TRUE(less("Content", "content-type"));
  EXPECT_FALSE(less("content-type", "Content"));
  // Neither name being less than the other is what makes the map treat them as one name, so both
  // directions are checked.
  EXPECT_FALSE(less("X-Tvn-RequestId", "x-tvn-requestid"));
  EXPECT_FALSE(less("x-tvn-requestid", "X-Tvn-RequestId"));
  // '_' sits between the upper- and lower-case letters: upper-casing decides.
  EXPECT_TRUE(less("ab", "a_"));
  // In ASCII 'B' is 66, '_' is 95 and 'b' is 98, so comparing in lower case would turn this order
  // around.
  EXPECT_FALSE(less("a_", "ab"));
}

TEST(Request, RemoveHeaderRemovesEverySpellingAndNothingElse) {
  Request request(URI("https://host.invalid/"));
  request.addHeader("Content-Type", "text/plain");
  request.addHeader("Accept", "x");
  request.addHeader("CONTENT-TYPE", "audio/mp4");
  request.addHeader("Content-Length", "5");
  // Both spellings go in one call, while "Content-Length" stays although it shares the start of
  // the name. The rest is listed in map order, not in the order of adding.
  request.removeHeader("content-type");
  std::vector<std::string> names;
  for (const auto& header : request.headers()) names.push_back(header.first);
  EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Content-Length"}));
}

TEST(Request, RequestIdHeaderName) { EXPECT_EQ(kRequestIdHeader, "X-Tvn-RequestId"); }

}  // namespace
}  // namespace Http
}  // namespace plenkor
