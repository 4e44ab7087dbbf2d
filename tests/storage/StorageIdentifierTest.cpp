/*
 * Pins the exact key text that each kind of storage identifier builds from a track's host, a
 * quality name and, for segments, a number. Keys are parts joined by dots, and the wording matters
 * because stored data is found again by it. The tests also cover the way back, where a completed
 * key is parsed into host and quality, and the failures, where a constructor throws a message
 * naming its kind. Log output is captured around the failing constructors to tell which of them
 * also log.
 */
#include "storage/CompletedIdentifier.h"
#include "storage/InitSegmentIdentifier.h"
#include "storage/ManifestIdentifier.h"
#include "storage/SegmentIdentifier.h"
#include "storage/SegmentIndexIdentifier.h"
#include "storage/StorageIdentifier.h"
#include "storage/StorageKey.h"
#include "storage/SubstituteIdentifier.h"
#include "storage/TrackAudioIdentifier.h"

#include "core/TrackURI.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace plenkor {
namespace {

const TrackURI kTrack("zeln://T0042");
// Has the same host as kTrack and differs in the scheme alone, so a refusal cannot come from the
// host.
const TrackURI kInvalid("bogus://T0042");

// The message a failed constructor threw, or "<nothing thrown>".
std::string thrownMessage(const std::function<void()>& construct) {
  // Catches std::runtime_error and what derives from it; another exception type would escape and
  // fail the test. The marker text returned at the end keeps "did not throw" apart from an empty
  // message.
  try {
    construct();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "<nothing thrown>";
}

TEST(StorageIdentifierTest, KeyTextsOfEveryKind) {
  const PlayerAudioQuality q = PlayerAudioQuality::HD48;
  EXPECT_EQ(CompletedIdentifier(kTrack, q).getKey(), "completed.T0042.HD48");
  EXPECT_EQ(ManifestIdentifier(kTrack).getKey(), "T0042.mpd");
  EXPECT_EQ(TrackAudioIdentifier(kTrack, q).getKey(), "T0042.HD48");
  EXPECT_EQ(InitSegmentIdentifier(kTrack, q).getKey(), "T0042.HD48.initSegment");
  EXPECT_EQ(SegmentIdentifier(kTrack, q, 12).getKey(), "T0042.HD48.12");
  EXPECT_EQ(SegmentIndexIdentifier(kTrack, q).getKey(), "T0042.HD48.segmentIndex");
  EXPECT_EQ(SubstituteIdentifier(kTrack).getKey(), "substitute.T0042");
}

TEST(StorageIdentifierTest, EveryQualityHasItsName) {
  const char* const names[] = {"Unknown", "Low",   "Medium", "High",  "HD44",  "HD48",
                               "HD96",    "HD192", "UHD44",  "UHD48", "UHD96", "UHD192"};
  // The number of the enumerator is the index into names, so the order of both must agree: value 5
  // is HD48 and gives "T0042.HD48". Inserting a quality in the middle would shift the later names.
  for (int32_t value = 0; value < 12; ++value) {
    const auto quality = static_cast<PlayerAudioQuality>(value);
    EXPECT_EQ(TrackAudioIdentifier(kTrack, quality).getKey(), std::string("T0042.") + names[value]);
    EXPECT_EQ(CompletedIdentifier(kTrack, quality).getQuality(), quality);
  }
}

TEST(StorageIdentifierTest, SegmentNumbersArePlainDecimal) {
  const PlayerAudioQuality q = PlayerAudioQuality::Low;
  EXPECT_EQ(SegmentIdentifier(kTrack, q, 0).getKey(), "T0042.Low.0");
  EXPECT_EQ(SegmentIdentifier(kTrack, q, 4096).getKey(), "T0042.Low.4096");
  // 4294967295 is 2^32 - 1, the largest 32-bit unsigned number; printed as a signed value it would
  // come out as -1.
  EXPECT_EQ(SegmentIdentifier(kTrack, q, 4294967295u).getKey(), "T0042.Low.4294967295");
}

TEST(StorageIdentifierTest, HostIsUsedUnchanged) {
  const TrackURI dotted("zeln://Ab.Cd");
  EXPECT_EQ(ManifestIdentifier(dotted).getKey(), "Ab.Cd.mpd");
  // The host holds a dot of its own, and neither that dot nor the letter case is changed. The
  // prefix ends without a dot after the host.
  EXPECT_EQ(CompletedIdentifier::prefixFor(dotted), "completed.Ab.Cd");
}

TEST(StorageIdentifierTest, InvalidTrackUriThrowsTheKindsMessage) {
  const std::string uri = kInvalid.toString();
  LogCapture capture;
  // Braces are needed here: with parentheses the statement would declare a local variable named
  // kInvalid instead of constructing from the constant. The expected text opens a quote before the
  // address and does not close it.
  EXPECT_EQ(thrownMessage([] { ManifestIdentifier{kInvalid}; }),
            "All fields for a ManifestIdentifier must be valid: \"" + uri);
  EXPECT_EQ(thrownMessage([] { CompletedIdentifier(kInvalid, PlayerAudioQuality::Low); }),
            "All fields for a CompletedIdentifier must be valid: \"" + uri);
  EXPECT_EQ(thrownMessage([] { TrackAudioIdentifier(kInvalid, PlayerAudioQuality::Low); }),
            "All fields for a TrackAudioIdentifier must be valid: \"" + uri);
  // The part kinds fail as the audio kind they are built on.
  const std::string audio = "All fields for a TrackAudioIdentifier must be valid: \"" + uri;
  EXPECT_EQ(thrownMessage([] { SegmentIdentifier(kInvalid, PlayerAudioQuality::Low, 1); }), audio);
  EXPECT_EQ(thrownMessage([] { InitSegmentIdentifier(kInvalid, PlayerAudioQuality::Low); }), audio);
  EXPECT_EQ(thrownMessage([] { SegmentIndexIdentifier(kInvalid, PlayerAudioQuality::Low); }),
            audio);
  // Each failure was logged at error with the same text.
  const auto logged = capture.containing("must be valid: \"" + uri);
  // Six is the three kinds with a message of their own plus the three part kinds, so a part kind
  // logs once and not a second time for itself.
  ASSERT_EQ(logged.size(), 6u);
  for (const CapturedRecord& record : logged) EXPECT_EQ(record.level, PlayerLogLevel::Error);

  // The substitute kind checks nothing.
  EXPECT_EQ(SubstituteIdentifier(kInvalid).getKey(), "substitute.T0042");
  // With an empty host the key is just the prefix and its dot.
  EXPECT_EQ(SubstituteIdentifier(TrackURI("zeln://")).getKey(), "substitute.");
}

TEST(StorageIdentifierTest, BaseIdentifierAndComparison) {
  EXPECT_EQ(StorageIdentifier().getKey(), "*");
  EXPECT_EQ(StorageIdentifier::wildcardKey(), "*.*.*");
  // Equality holds between a plain identifier and a derived kind when the key text is the same.
  EXPECT_EQ(StorageIdentifier("T0042.HD48"),
            TrackAudioIdentifier(kTrack, PlayerAudioQuality::HD48));
  EXPECT_NE(StorageIdentifier("T0042.HD48"), ManifestIdentifier(kTrack));
}

TEST(StorageIdentifierTest, IdentifiersKeepTheUriPartsWithoutTheSequenceNumber) {
  const TrackURI track("zeln://T7/path?x=1");
  const SegmentIdentifier segment(track, PlayerAudioQuality::UHD96, 3);
  EXPECT_EQ(segment.getURI().toString(), "zeln://T7/path?x=1");
  EXPECT_EQ(segment.getQuality(), PlayerAudioQuality::UHD96);
  EXPECT_EQ(ManifestIdentifier(track).getURI(), track.getURI());
}

TEST(StorageIdentifierTest, CompletedKeysParseBack) {
  const auto parts = CompletedIdentifier::parse("completed.T0042.UHD192");
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->host, "T0042");
  EXPECT_EQ(parts->quality, PlayerAudioQuality::UHD192);

  // The texts fail in turn for a missing quality, an unknown quality name, a missing prefix, wrong
  // letter case in the quality, a missing dot after the prefix, and being empty.
  for (const char* text : {"completed.T0042", "completed.T0042.Best", "T0042.HD48",
                           "completed.T0042.hd48", "completedT0042.HD48", ""}) {
    EXPECT_FALSE(CompletedIdentifier::parse(text).has_value()) << text;
  }
}

TEST(StorageIdentifierTest, StorageKeyJoinsThreeParts) {
  EXPECT_EQ(StorageKey("Customer", "Subscription", "Storage").getKey(),
            "Customer.Subscription.Storage");
  // Parts are joined without escaping, so the dot inside the first part cannot be told from a
  // separator in the result.
  EXPECT_EQ(StorageKey("a.b", "c", "d").getKey(), "a.b.c.d");
}

TEST(StorageIdentifierTest, StorageKeyWithAnEmptyPartNamesAllThree) {
  LogCapture capture;
  EXPECT_EQ(
      thrownMessage([] { StorageKey("Nevrin", "", "Storage"); }),
      "All fields for a StorageKey must be specified parameters: \"Nevrin\", \"\", \"Storage");
  EXPECT_EQ(thrownMessage([] { StorageKey("", "b", "c"); }),
            "All fields for a StorageKey must be specified parameters: \"\", \"b\", \"c");
  EXPECT_EQ(thrownMessage([] { StorageKey("a", "b", ""); }),
            "All fields for a StorageKey must be specified parameters: \"a\", \"b\", \"");
  // Unlike the track kinds above, this constructor throws without logging its message.
  EXPECT_TRUE(capture.containing("StorageKey").empty());
}

}  // namespace
}  // namespace plenkor
