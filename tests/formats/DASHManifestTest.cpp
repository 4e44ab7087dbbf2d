/*
 * Exercises DASHManifest on hand-built StreamMetadata records, without parsing any manifest text.
 * representation() lays out one stream, qualities() makes a list of them with chosen quality
 * codes, and the fixture's make() wraps such a list with optional manifest-level loudness. The
 * tests then read back what the manifest derives from the list: count, duration, quality lookup,
 * loudness, protection data and fragment access. updateFragmentTimes() alters a manifest after it
 * is built, so the checks around it depend on the order of calls.
 */
#include "formats/DASHManifest.h"

#include "core/Log.h"
#include "decode/Fragment.h"
#include "formats/DASHManifestFetcher.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace plenkor {
namespace {

const char kQualityMissing[] =
    "Unable to find requested quality in manifest. Returning lowest quality index.";

// A representation of `count` 1000-ms fragments of 100 bytes in one file.
std::shared_ptr<StreamMetadata> representation(int32_t quality, int32_t position, int count = 4) {
  auto stream = std::make_shared<StreamMetadata>();
  // Bandwidth rises with the position (64000, 128000, 192000), so a test can tell by it which
  // representation a value came from.
  stream->bandwidth = 64000u * static_cast<uint32_t>(position + 1);
  stream->quality = quality;
  stream->sampleRate = 44100;
  stream->codecs = "flac";
  stream->initialization.uri = URI("https://cdn.test/" + std::to_string(position));
  // The initialisation ends at byte 99 and the fragments follow it without a gap.
  stream->initialization.rangeEnd = 99;
  for (int i = 0; i < count; ++i) {
    FragmentLocator locator;
    locator.uri = stream->initialization.uri;
    locator.index = static_cast<uint32_t>(i);
    locator.representationIndex = position;
    locator.quality = quality;
    locator.startTimeMs = 1000 * i;
    locator.endTimeMs = 1000 * (i + 1);
    // Fragment i spans bytes 100 + 100 * i to 199 + 100 * i. The fourth one takes 400 to 499, the
    // last byte the access test expects.
    locator.rangeStart = 100 + 100u * static_cast<uint64_t>(i);
    locator.rangeEnd = locator.rangeStart + 99;
    stream->fragments.push_back(locator);
  }
  return stream;
}

DASHManifest::Representations qualities(std::initializer_list<int32_t> codes) {
  DASHManifest::Representations list;
  // The size is read before the new entry goes in, so the position given to representation()
  // equals the entry's index: code 5 in {4, 5} gets position 1.
  for (int32_t code : codes)
    list.push_back(representation(code, static_cast<int32_t>(list.size())));
  return list;
}

class DASHManifestTest : public ::testing::Test {
 protected:
  void SetUp() override { Log::instance().setLogLevel(PlayerLogLevel::Trace); }

  // The loudness arguments are manifest-level values, used where the first representation has
  // none.
  DASHManifest make(const DASHManifest::Representations& list,
                    const std::optional<double>& program = std::nullopt,
                    const std::optional<double>& anchor = std::nullopt) const {
    return DASHManifest(mTrack, list, program, anchor, std::nullopt);
  }

  LogLevelGuard mLevel;
  TrackURI mTrack{"zeln://B000"};
};

TEST_F(DASHManifestTest, WithoutRepresentations) {
  const DASHManifest manifest = make({}, -3.0);
  EXPECT_EQ(manifest.getFragmentCount(), 0);
  EXPECT_EQ(manifest.getDurationMs(), 0);
  EXPECT_TRUE(manifest.getVariants().empty());
  EXPECT_TRUE(manifest.getBandwidths().empty());
  LogCapture log;
  EXPECT_EQ(manifest.getHighestQuality(), 0);
  EXPECT_EQ(
      log.containing("No Representations in Manifest. Returning kUnknown for quality.").size(), 1u);
  EXPECT_FALSE(manifest.hasByteRanges());
  EXPECT_TRUE(manifest.getPsshList().empty());
  EXPECT_EQ(manifest.getDefaultKeyId(), "");
  EXPECT_TRUE(manifest.getPsshByKeyId().empty());
  EXPECT_TRUE(manifest.getInitializationLocators().empty());
  EXPECT_EQ(manifest.getProgramLoudness(), -3.0);
  // getProtectionInfo and getLastByte take a quality code, getFragments an index. On an empty list
  // each of them throws instead of returning an empty result.
  EXPECT_THROW(manifest.getProtectionInfo(4), std::out_of_range);
  EXPECT_THROW(manifest.getLastByte(4), std::out_of_range);
  EXPECT_THROW(manifest.getFragments(0), std::out_of_range);
}

TEST_F(DASHManifestTest, DerivedFieldsAndQualityLookup) {
  DASHManifest::Representations list = qualities({4, 5, 6});
  list[2]->fragments.truncate(list[2]->fragments.size() -
                              1);  // the last representation decides count and duration
  const DASHManifest manifest = make(list);
  // Three fragments of 1000 ms are left in the last representation, although the first two still
  // have four.
  EXPECT_EQ(manifest.getFragmentCount(), 3);
  EXPECT_EQ(manifest.getDurationMs(), 3000);
  EXPECT_EQ(manifest.getBandwidths(), (std::vector<uint32_t>{64000, 128000, 192000}));
  ASSERT_EQ(manifest.getVariants().size(), 3u);
  EXPECT_EQ(manifest.getVariants()[1].quality, 5);
  EXPECT_EQ(manifest.getVariants()[1].codecs, "flac");
  EXPECT_EQ(manifest.getVariants()[1].sampleRate, 44100u);
  EXPECT_EQ(manifest.getQualityIndex(5), 1);
  EXPECT_EQ(manifest.getHighestQuality(), 6);
  LogCapture log;
  // No representation has code 9: index 0 is returned and one line is logged.
  EXPECT_EQ(manifest.getQualityIndex(9), 0);
  EXPECT_EQ(log.containing(kQualityMissing).size(), 1u);

  // The same code twice resolves to the first.
  EXPECT_EQ(make(qualities({4, 7, 7})).getQualityIndex(7), 1);

  // A representation that names no quality (AAC) is what a download stores
  // as High: asking for High finds it, without a line; asking for another
  // quality it does not have still misses.
  LogCapture aacLog;
  const DASHManifest aac = make(qualities({4, 0}));
  EXPECT_EQ(aac.getQualityIndex(3), 1);
  EXPECT_EQ(aac.findStoredQualityIndex(3), std::optional<int32_t>(1));
  // findQualityIndex matches codes as written and finds no 3 in {4, 0}; the stored lookup accepts
  // the 0 at index 1 for it.
  EXPECT_EQ(aac.findQualityIndex(3), std::nullopt);
  EXPECT_TRUE(aacLog.containing(kQualityMissing).empty());
  EXPECT_EQ(aac.findStoredQualityIndex(5), std::nullopt);
  EXPECT_EQ(aac.getQualityIndex(5), 0);
  EXPECT_EQ(aacLog.containing(kQualityMissing).size(), 1u);
}

TEST_F(DASHManifestTest, LoudnessOfTheFirstRepresentationWins) {
  DASHManifest::Representations list = qualities({1, 2});
  EXPECT_EQ(make(list, -10.0, -12.0).getProgramLoudness(), -10.0);
  EXPECT_EQ(make(list, -10.0, -12.0).getAnchorLoudness(), -12.0);
  // A value on the second representation changes nothing: the manifest-level -10 is still
  // reported, and without that there is no loudness at all.
  list[1]->programLoudness = -20.0;
  EXPECT_EQ(make(list, -10.0).getProgramLoudness(), -10.0);
  EXPECT_FALSE(make(list).getProgramLoudness());
  list[0]->programLoudness = -7.5;
  list[0]->anchorLoudness = -8.5;
  EXPECT_EQ(make(list, -10.0, -12.0).getProgramLoudness(), -7.5);
  EXPECT_EQ(make(list, -10.0, -12.0).getAnchorLoudness(), -8.5);
}

TEST_F(DASHManifestTest, ProtectionData) {
  DASHManifest::Representations list = qualities({4, 5, 6});
  const PSSH first("AAAA", "p:TOLMIR_CONTENT:US", "");
  const PSSH second("BBBB", "", "2030-01-01T00:00:00Z");
  list[0]->defaultKeyId = "kid-a";
  list[0]->psshList = {first};
  list[1]->defaultKeyId = "kid-a";
  list[1]->psshList = {second};
  list[2]->defaultKeyId = "kid-c";  // no headers: no entry
  const DASHManifest manifest = make(list);
  const auto byKeyId = manifest.getPsshByKeyId();
  ASSERT_EQ(byKeyId.size(), 1u);
  // Representations 0 and 1 share kid-a. The entry keeps the headers of the first and does not
  // merge in those of the second.
  EXPECT_EQ(byKeyId.at("kid-a"), std::vector<PSSH>{first});
  // Lookup by quality code 5 reaches the second representation's own headers, which the map by key
  // id leaves out.
  const DASHManifest::ProtectionInfo info = manifest.getProtectionInfo(5);
  EXPECT_EQ(info.psshList, std::vector<PSSH>{second});
  EXPECT_EQ(info.defaultKeyId, "kid-a");
  // The manifest-wide list and key id are those of the last representation, which has a key id but
  // no headers.
  EXPECT_TRUE(manifest.getPsshList().empty());
  EXPECT_EQ(manifest.getDefaultKeyId(), "kid-c");
}

TEST_F(DASHManifestTest, FragmentAccessStaysInsideTheLists) {
  const DASHManifest manifest = make(qualities({4, 5}));
  EXPECT_EQ(manifest.getFragment(3, 1).rangeEnd, 499u);
  try {
    // The message is compared too, so the exception is caught by hand, and a call that returns
    // normally is reported as a failure.
    manifest.getFragment(4, 1);
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "invalid vector<T> subscript");
  }
  EXPECT_THROW(manifest.getFragment(-1, 0), std::out_of_range);
  EXPECT_THROW(manifest.getFragment(0, 2), std::out_of_range);
  EXPECT_THROW(manifest.getFragments(-1), std::out_of_range);
  FragmentLocator found;
  // The end of a fragment counts as inside it: 4000 closes the last one and finds index 3, while
  // 4001 lies past the track.
  EXPECT_FALSE(manifest.getFragmentAt(4001, 1, found));
  ASSERT_TRUE(manifest.getFragmentAt(4000, 1, found));
  EXPECT_EQ(found.index, 3u);
  EXPECT_EQ(manifest.getLastByte(5), 499u);  // the resource's size minus one
  EXPECT_TRUE(manifest.hasByteRanges());
  EXPECT_EQ(manifest.getAllFragments().size(), 2u);
  EXPECT_EQ(manifest.getAllFragments()[1].back().rangeEnd, 499u);
  ASSERT_EQ(manifest.getInitializationLocators().size(), 2u);
  EXPECT_EQ(manifest.getInitializationLocators()[1].bandwidth, 128000u);
  EXPECT_EQ(manifest.getInitializationLocators()[1].locator.uri.toString(), "https://cdn.test/1");
}

TEST_F(DASHManifestTest, LoadedFragmentsCorrectTheTimes) {
  DASHManifest manifest = make(qualities({4, 5}));
  // Loaded at quality index 1, with packets (of no duration) at `firstMs`
  // and `lastMs`. The last fragment's packets may end short of the track's
  // end (the last one's duration unwritten): it still holds every position
  // up to that end.
  const struct {
    int32_t index;
    int64_t firstMs;
    int64_t lastMs;
    int64_t endMs;
    // In the first load fragment 2 shrinks to an end of 2600, so 2700 falls to fragment 3. In the
    // second the end stays 4000, so 3700 is still found in fragment 3.
    int64_t lookupMs;
    uint32_t foundIndex;
  } loads[] = {{2, 1900, 2600, 2600, 2700, 3u}, {3, 2900, 3600, 4000, 3700, 3u}};
  FragmentLocator found;
  for (const auto& each : loads) {
    SCOPED_TRACE(each.index);
    // A null codec context and null packets are enough, since the times come from the positions
    // given to addPacket.
    auto fragment = Fragment::create(nullptr, each.index, 1, 5, Error(Error::kNoError));
    fragment->addPacket(each.firstMs, nullptr);
    fragment->addPacket(each.lastMs, nullptr);
    manifest.updateFragmentTimes(fragment);
    EXPECT_EQ(manifest.getFragment(each.index, 1).startTimeMs, each.firstMs);
    EXPECT_EQ(manifest.getFragment(each.index, 1).endTimeMs, each.endMs);
    ASSERT_TRUE(manifest.getFragmentAt(each.lookupMs, 1, found));
    EXPECT_EQ(found.index, each.foundIndex);
  }
  // The other quality keeps the manifest's times.
  EXPECT_EQ(manifest.getFragment(2, 0).endTimeMs, 3000);
  ASSERT_TRUE(manifest.getFragmentAt(2700, 0, found));
  EXPECT_EQ(found.index, 2u);

  // A fragment that is not in the lists changes nothing.
  for (auto [index, qualityIndex] : {std::pair{4, 0}, std::pair{0, 2}, std::pair{-1, 0}}) {
    // Index 4 and quality index 2 are one past the end and -1 is before the start; the update must
    // ignore them without throwing.
    manifest.updateFragmentTimes(
        Fragment::create(nullptr, index, qualityIndex, 4, Error(Error::kNoError)));
  }
  EXPECT_EQ(manifest.getFragment(0, 0).endTimeMs, 1000);
}

TEST_F(DASHManifestTest, FetchesItsKindAgain) {
  DASHManifest manifest = make(qualities({4}));
  auto fetcher = manifest.createFetcher(
      URI("dashurl://cdn.test/a.mpd"), [](std::shared_ptr<TrackManifest>) {}, [](const Error&) {});
  // The cast yields null for a fetcher of another class, so this checks the concrete type.
  EXPECT_TRUE(std::dynamic_pointer_cast<DASHManifestFetcher>(fetcher));
}

}  // namespace
}  // namespace plenkor
