/*
 * Checks a track address that carries a request number. Converting text draws the number from a
 * shared counter, while a sequence entry brings its own and leaves the counter alone. Equality
 * goes by that number and not by the address, so most tests here compare numbers and addresses
 * separately. The rest cover the text form, path decoding, which addresses count as valid, and
 * drawing numbers from several threads at once.
 */
#include "core/TrackURI.h"

#include <plenkor/SequenceEntry.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace plenkor {
namespace {

using namespace std::string_literals;

// The counter is process-wide: measure it by drawing a number.
int32_t nextNumberProbe() { return TrackURI("coid://probe").getSequenceId(); }

// The exact steps of one hold only while no other thread converts an address in the meantime.
// Numbers drawn start above 0, which is the number the empty track carries.
TEST(TrackURI, EachConversionDrawsTheNextNumber) {
  std::vector<TrackURI> tracks;
  TrackURI::fromStrings({"coid://A", "coid://A", "zeln://B"}, tracks);
  ASSERT_EQ(tracks.size(), 3u);
  EXPECT_EQ(tracks[1].getSequenceId(), tracks[0].getSequenceId() + 1);
  EXPECT_EQ(tracks[2].getSequenceId(), tracks[1].getSequenceId() + 1);
  EXPECT_GT(tracks[0].getSequenceId(), 0);
  // Same address, different requests.
  EXPECT_EQ(tracks[0].getURI(), tracks[1].getURI());
  EXPECT_NE(tracks[0], tracks[1]);
  EXPECT_EQ(tracks[2].getHost(), "B");

  // Copies keep the number; a later conversion of the same text does not.
  const TrackURI copy = tracks[0];
  EXPECT_EQ(copy, tracks[0]);
  EXPECT_EQ(copy.getSequenceId(), tracks[0].getSequenceId());
  EXPECT_NE(TrackURI("coid://A"), tracks[0]);
}

TEST(TrackURI, FromStringsAppendsAndDrawsNothingForAnEmptyList) {
  std::vector<TrackURI> tracks{TrackURI::empty()};
  const int32_t before = nextNumberProbe();
  TrackURI::fromStrings({}, tracks);
  EXPECT_EQ(tracks.size(), 1u);
  // The probe itself uses up one number, so a difference of exactly one shows that the empty list
  // drew none; a single stray draw would give before + 2.
  EXPECT_EQ(nextNumberProbe(), before + 1);

  TrackURI::fromStrings({"http://h/a.mp3"}, tracks);
  ASSERT_EQ(tracks.size(), 2u);
  // The element put in beforehand is still first with its number 0, so the list was added to and
  // not replaced.
  EXPECT_EQ(tracks[0].getSequenceId(), 0);
  EXPECT_EQ(tracks[1].toString(), "http://h/a.mp3");
}

TEST(TrackURI, FromSequenceEntryKeepsTheEntryNumber) {
  const int32_t before = nextNumberProbe();
  const TrackURI seven = TrackURI::fromSequenceEntry(SequenceEntry(7, "coid://A"));
  const TrackURI otherSeven = TrackURI::fromSequenceEntry(SequenceEntry(7, "zeln://Z"));
  EXPECT_EQ(nextNumberProbe(), before + 1);  // the counter was not touched

  EXPECT_EQ(seven.getSequenceId(), 7);
  EXPECT_EQ(seven.toString(), "coid://A");
  // The two addresses differ, yet the tracks are equal because both carry 7. Below, the same
  // address under number 8 is a different track.
  EXPECT_EQ(seven, otherSeven);
  EXPECT_NE(seven, TrackURI::fromSequenceEntry(SequenceEntry(8, "coid://A")));
}

TEST(TrackURI, SequenceEntryRoundTrip) {
  const TrackURI original("file:///C:/My%20Music/a.flac?x=1");
  const SequenceEntry entry(original);
  EXPECT_EQ(entry.sequenceId, original.getSequenceId());
  // The text form writes the drive path with two slashes where the input had three. Reading it
  // back must still give an equal URI, so both spellings have to parse alike; the escape %20 and
  // the query pass through untouched.
  EXPECT_EQ(entry.uri, "file://C:/My%20Music/a.flac?x=1");
  const TrackURI back = TrackURI::fromSequenceEntry(entry);
  EXPECT_EQ(back, original);
  EXPECT_EQ(back.getURI(), original.getURI());
}

TEST(TrackURI, EmptyTrackURI) {
  const TrackURI empty = TrackURI::empty();
  EXPECT_EQ(empty.getSequenceId(), 0);
  EXPECT_TRUE(empty.getURI().isEmpty());
  EXPECT_FALSE(empty.isValid());
  EXPECT_EQ(empty, TrackURI::empty());
}

// Changing the scheme keeps the host, path and query as they were.
TEST(TrackURI, TextAndSchemeChange) {
  const TrackURI track("coid://A");
  EXPECT_EQ(track.toString(), "coid://A");
  EXPECT_EQ(track.getScheme(), "coid");
  const URI owned = track.withScheme("owned");
  EXPECT_EQ(owned.toString(), "owned://A");
  EXPECT_EQ(TrackURI("hlsurl://h/p.m3u8?t=1").withScheme("https").toString(),
            "https://h/p.m3u8?t=1");
}

TEST(TrackURI, DecodedPath) {
  // Escapes turn into raw bytes, so %C3%BC becomes the two bytes of one UTF-8 letter. %2B becomes
  // a plus, and a literal plus stays a plus instead of turning into a space. The query is left
  // out, and decoded dots are not resolved against the path. A broken escape such as %zz or a lone
  // % empties the whole result, which then looks the same as an address that has no path.
  const std::pair<std::string, std::string> cases[] = {
      {"file:///C:/My%20Music/a.flac", "C:/My Music/a.flac"},
      {"file://C:/My%20Music/a.flac", "C:/My Music/a.flac"},
      {"file:///home/u/M%C3%BCsik/a%2Bb+c.mp3", "/home/u/M\xC3\xBCsik/a+b+c.mp3"},
      {"file:///home/u/a.mp3?x=%41", "/home/u/a.mp3"},
      {"coid://B0123", ""},
      {"file:///tmp/%2e%2e/etc", "/tmp/../etc"},
      // A path that decodes to a NUL byte names no file.
      {"file:///tmp/a%00.mp3", ""},
      {"file:///tmp/a%zz.mp3", ""},
      {"file:///tmp/a%", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(TrackURI(c.first).getDecodedPath(), c.second);
  }
}

TEST(TrackURI, ValidityNeedsASupportedSchemeAndAHostOrPath) {
  const char* const schemes[] = {"zeln",       "dashurl", "aac",     "livemcid", "liveurl",
                                 "staticmcid", "hlsurl",  "hlszeln", "https",    "http",
                                 "file",       "coid",    "owned",   "veyraurl", "zeln_downloaded"};
  for (const char* scheme : schemes) {
    SCOPED_TRACE(scheme);
    EXPECT_TRUE(TrackURI(std::string(scheme) + "://B0123").isValid());
    EXPECT_TRUE(TrackURI(std::string(scheme) + ":///only/a/path").isValid());
    EXPECT_FALSE(TrackURI(std::string(scheme) + "://").isValid());
    // A query alone does not make an address valid; there must be a host or a path.
    EXPECT_FALSE(TrackURI(std::string(scheme) + "://?x=1").isValid());
  }
  // Validity is case-sensitive in the scheme and allows no leading space. Without the two slashes,
  // as in "coid:B0123", the address is refused even though the scheme is a known one.
  const std::pair<const char*, bool> cases[] = {
      {"coid://B0123", true},   {"file:///C:/Music/a.flac", true},
      {"hlsurl://h?x", true},   {"COID://B0123", false},
      {"Https://h/a", false},   {"ftp://h/a.mp3", false},
      {"://h/a", false},        {"coid:B0123", false},
      {"B0123", false},         {"", false},
      {" coid://B0123", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(TrackURI(c.first).isValid(), c.second);
  }
}

TEST(TrackURI, CloudOrHlsSchemes) {
  // The downloaded variant is not in this group although plain "zeln" is, and upper case does not
  // match here either.
  const std::pair<const char*, bool> cases[] = {
      {"coid://a", true},     {"owned://a", true},   {"zeln://a", true},
      {"hlsurl://a", true},   {"hlszeln://a", true}, {"zeln_downloaded://a", false},
      {"dashurl://a", false}, {"https://a", false},  {"file:///a", false},
      {"ZELN://a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(TrackURI(c.first).hasCloudOrHlsScheme(), c.second);
  }
}

TEST(TrackURI, ConversionsOnManyThreadsGetUniqueNumbers) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  std::vector<std::vector<int32_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &drawn] {
      std::vector<TrackURI> tracks;
      // Each call converts five addresses, so 1000 rounds draw the 5000 numbers per thread. If the
      // list changes length, the divisor must change with it, or the total checked below no longer
      // fits.
      for (int i = 0; i < kPerThread / 5; ++i) {
        TrackURI::fromStrings({"coid://A", "coid://B", "zeln://C", "file:///x", "https://h/p"},
                              tracks);
      }
      // Within one list the numbers rise in list order.
      for (size_t i = 1; i < tracks.size(); ++i) {
        // Other threads may draw in between, so the numbers need only rise and may have gaps. The
        // vector grows over all rounds, so this also compares the end of one list with the start
        // of the next.
        if (tracks[i].getSequenceId() <= tracks[i - 1].getSequenceId()) {
          ADD_FAILURE() << "numbers out of order on thread " << t;
          break;
        }
      }
      // Each thread writes only to its own slot, and the outer vector got its full size before the
      // threads started, so no lock is needed.
      for (const TrackURI& track : tracks) drawn[t].push_back(track.getSequenceId());
    });
  }
  // All threads must be done before their slots are read.
  for (std::thread& thread : threads) thread.join();

  std::vector<int32_t> all;
  for (const auto& ids : drawn) all.insert(all.end(), ids.begin(), ids.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
  // Sorting brings equal numbers side by side, where adjacent_find can see them, and puts the
  // smallest and largest at the ends for the check on gaps: 40000 different numbers without a gap
  // span exactly 40000.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end())
      << "a number was handed out twice";
  // No number is skipped either: the draws form one unbroken run.
  EXPECT_EQ(all.back() - all.front() + 1, kThreads * kPerThread);
}

}  // namespace
}  // namespace plenkor
