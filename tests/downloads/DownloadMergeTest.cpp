// The coordinator's merge of a former download location into the primary
// one, as the host sees it: downloaded tracks (written by the download
// parser from ffmpeg-made DASH content) move with their bytes, the host hears
// the progress and one completion with its own path text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DownloadCoordinatorSupport.h"
#include "TransferTestSupport.h"
#include "storage/CompletedIdentifier.h"
#include "storage/InitSegmentIdentifier.h"
#include "storage/SegmentIdentifier.h"
#include "support/StoredDownloadTrack.h"

namespace plenkor {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Calls = test::RecordingDownloadListener;

// Runs merges against real stores on disk and compares what the listener heard with what both
// stores hold afterwards. writeFormerLocation fills the former folder and snapshots it in mFormer,
// makeEngine then starts storage over the three locations with an engine on top, and after the
// merge readAll reopens the stores to compare them with the snapshot. That order matters: a store
// has to be closed before readAll opens it, so the tests release the engine, let the pools settle
// and shut DownloadStorage down first. Where a merge has to be caught while it is still running, a
// gate occupies the IO pool.
class DownloadMergeTest : public test::TransferFixture {
 protected:
  // The static media would otherwise live on until the process exits, so it is replaced by an
  // empty one before the base fixture takes down the suite.
  static void TearDownTestSuite() {
    sMedia = test::StoredDashMedia();
    TransferFixture::TearDownTestSuite();
  }

  void SetUp() override {
    TransferFixture::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be asked for
    // here.
    if (HasFatalFailure()) return;
    // Made by the first test that runs and then shared by the suite. If making it fails, the flag
    // stays false and the next test tries again.
    if (!sMedia.made) sMedia = test::makeFlacDash(service(), "merge52", 4, false);
    ASSERT_TRUE(sMedia.made) << "no DASH content";
    // The "owned" folder serves twice: as the host's download path and, in the last but one table
    // test, as a folder that exists but holds no store.
    fs::create_directories(mTemp / "owned");
    fs::create_directories(unicodePath());
    mHostConfig.downloadStoragePath = (mTemp / "owned").string();
    mHostConfig.primaryDownloadStoragePath = mConfig.primaryDownloadStoragePath.string();
    // 1 << 20 is 1,048,576 MB, far more than the few tracks here take up, and there is still room
    // to add one in the update test.
    mHostConfig.maximumStorageSizeMB = 1 << 20;
  }

  void TearDown() override {
    // The engine goes first, so that settleAll can run out the work it leaves behind before the
    // base fixture ends.
    mEngine.reset();
    settleAll();
    TransferFixture::TearDown();
  }

  fs::path formerPath() const { return mTemp / "former"; }
  // An existing location whose name is not ASCII.
  fs::path unicodePath() const { return mTemp / "Musik \xC3\xBC \xE2\x99\xAA"; }

  // The former location as an earlier primary location left it: three
  // downloaded tracks with substitute ids, the second also at Low.
  void writeFormerLocation() {
    // The former folder is written by the storage code itself, started with that folder as its
    // primary one. Storage may already be shut down at this point, as in the second round of the
    // damaged track test.
    DownloadStorage::shutdown();
    DownloadStorageConfig former = mConfig;
    former.primaryDownloadStoragePath = formerPath();
    DownloadStorage::initialize(former);
    for (const char* id : {"M1", "M2", "M3"}) {
      // A failed assertion leaves only this helper, not the test that called it, which is why each
      // caller asks HasFatalFailure() next.
      ASSERT_TRUE(test::storeDownloadedTrack(id, sMedia, formerPath(), std::string("SUB-") + id));
    }
    const TrackURI second("zeln://M2");
    test::StoreAnswer init;
    // Stores answer through a callback, so each write is waited for before the next one starts.
    // The Low values are short texts and not audio; the merge has to carry them unchanged all the
    // same.
    DownloadStorage::setSegment(InitSegmentIdentifier(second, PlayerAudioQuality::Low), 0,
                                "low init", init.callback());
    ASSERT_EQ(init.wait(), Error::kNoError);
    // Parts 0 to 2 are stored, and the last of them is the "M2.Low.2" that the damaged track test
    // picks.
    for (uint32_t part = 0; part < 3; ++part) {
      test::StoreAnswer written;
      DownloadStorage::setSegment(SegmentIdentifier(second, PlayerAudioQuality::Low, part), 0,
                                  "low part " + std::to_string(part), written.callback());
      ASSERT_EQ(written.wait(), Error::kNoError);
    }
    // The completion entry comes last, after the parts it vouches for. With it the folder holds
    // four completed tracks: M1, M2 and M3 at High, and M2 at Low.
    test::StoreAnswer completed;
    DownloadStorage::setCompletedTracks(CompletedIdentifier(second, PlayerAudioQuality::Low), 0,
                                        completed.callback());
    ASSERT_EQ(completed.wait(), Error::kNoError);
    DownloadStorage::shutdown();
    mFormer = readAll(formerPath());
    // The tests loop over this snapshot, and an empty one would let those loops pass without
    // comparing anything.
    ASSERT_GT(mFormer.size(), 20u);
  }

  // Every key of the closed store at the folder, with its value.
  std::map<std::string, std::string> readAll(const fs::path& folder) {
    auto store = std::make_shared<LocalStorage>(folder);
    // An EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(store->open(), Error::kNoError);
    std::map<std::string, std::string> values;
    for (const std::string& key : LocalStorage::getKeys(keysPage(*store, "", 0, -1))) {
      // The store's own version key is skipped, so the map holds just the entries a merge is
      // judged by.
      if (key != LocalStorage::kVersionKey) values[key] = read(*store, key).first;
    }
    store->close();
    return values;
  }

  // Download storage with the former and the non-ASCII location beside the
  // primary one, and an engine over it.
  void makeEngine() {
    // The extra locations are set only here because writeFormerLocation copies mConfig and must
    // not find its own folder listed among them.
    mConfig.additionalDownloadStoragePaths = {formerPath(), unicodePath()};
    DownloadStorage::initialize(mConfig);
    // Storage has just been started above, so the callback reports ready at once. The engine gets
    // the listener here; a test that wants a fresh one must replace it before this call.
    mEngine = DownloadCoordinatorEngine::create(
        mListener, mHostConfig,
        [](const DownloadStorageConfig&, const std::function<void()>& ready) { ready(); },
        systemClock(), test::silentDownloadServices());
    settleAll();
  }

  inline static test::StoredDashMedia sMedia;
  DownloadCoordinatorConfig mHostConfig;
  std::map<std::string, std::string> mFormer;
  std::shared_ptr<Calls> mListener = std::make_shared<Calls>();
  std::shared_ptr<DownloadCoordinatorEngine> mEngine;
};

TEST_F(DownloadMergeTest, AFormerLocationMovesIntoThePrimaryStoreWithProgressAndOneCompletion) {
  writeFormerLocation();
  if (HasFatalFailure()) return;
  makeEngine();
  const std::string location = formerPath().string();

  // A second merge while the first waits for the IO pool is refused.
  test::Gate gate;
  // Once waitEntered returns, the gate's task holds the IO pool, and the merge asked for next
  // cannot finish until gate.open().
  Dispatcher::post(Dispatcher::kIOThread, gate.holdTask());
  ASSERT_TRUE(gate.waitEntered());
  mEngine->mergeDownloadLocation(location);
  // The merge counts as running from the call itself, before any of its IO work; that is what the
  // second call runs into.
  EXPECT_TRUE(DownloadStorage::isMergeInProgress());
  mEngine->mergeDownloadLocation(location);
  gate.open();
  ASSERT_TRUE(mListener->waitForCall(Calls::mergeCompleted(location, Error::kNoError)));
  settleAll();

  // The refusal comes first, while the gate is still closed. Progress is in thousandths of the
  // tracks: 1/3 gives 333, 2/3 is rounded up to 667 and 3/3 gives 1000. There are three steps for
  // four completed entries because M2 counts once for both its qualities.
  EXPECT_THAT(mListener->calls(),
              ElementsAre(Calls::mergeCompleted(location, Error::kDownloadInProgress),
                          Calls::mergeProgress(location, 333), Calls::mergeProgress(location, 667),
                          Calls::mergeProgress(location, 1000),
                          Calls::mergeCompleted(location, Error::kNoError)));
  EXPECT_TRUE(mListener->allOnCallbackPool());
  EXPECT_FALSE(DownloadStorage::isMergeInProgress());
  for (const auto& [uri, quality] : std::vector<std::pair<std::string, PlayerAudioQuality>>{
           {"zeln://M1", PlayerAudioQuality::High},
           {"zeln://M2", PlayerAudioQuality::High},
           {"zeln://M2", PlayerAudioQuality::Low},
           {"zeln://M3", PlayerAudioQuality::High}}) {
    EXPECT_TRUE(DownloadStorage::findTrack(TrackURI(uri), quality)) << uri;
  }
  std::map<std::string, int32_t> counts;
  for (const StorageInfo& info : DownloadStorage::getStorageInfo())
    counts[info.path] = info.completedTrackCount;
  EXPECT_EQ(counts[mConfig.primaryDownloadStoragePath.string()], 4);
  EXPECT_EQ(counts[location], 0);

  // readAll opens the store files itself, so the engine and the storage have to let go of them
  // first.
  mEngine.reset();
  settleAll();
  DownloadStorage::shutdown();
  // Byte for byte in the primary store; the former one keeps the substitute ids.
  const auto primary = readAll(mConfig.primaryDownloadStoragePath);
  std::vector<std::string> substitutes;
  for (const auto& [key, value] : mFormer) {
    if (key.rfind("substitute.", 0) == 0) {
      substitutes.push_back(key);
      continue;
    }
    const auto found = primary.find(key);
    ASSERT_NE(found, primary.end()) << key << " was not merged";
    // Compared inside EXPECT_TRUE so that a mismatch prints the key and not the bytes of a whole
    // segment.
    EXPECT_TRUE(found->second == value) << key << " differs";
  }
  std::vector<std::string> left;
  for (const auto& entry : readAll(formerPath())) left.push_back(entry.first);
  // Both lists come from maps sorted by key, so they can be compared directly without sorting.
  EXPECT_EQ(left, substitutes);
  EXPECT_THAT(left, ElementsAre("substitute.M1", "substitute.M2", "substitute.M3"));
}

// A configuration update meets a running merge: refused, and the same
// update applies once the merge has ended.
TEST_F(DownloadMergeTest, AnUpdateDuringAMergeIsRefusedAndAppliesAfterIt) {
  writeFormerLocation();
  if (HasFatalFailure()) return;
  makeEngine();
  const std::string location = formerPath().string();
  DownloadCoordinatorConfig larger = mHostConfig;
  // One MB more makes the update differ from the configuration the engine already has.
  larger.maximumStorageSizeMB = mHostConfig.maximumStorageSizeMB + 1;

  test::Gate gate;
  Dispatcher::post(Dispatcher::kIOThread, gate.holdTask());
  ASSERT_TRUE(gate.waitEntered());
  mEngine->mergeDownloadLocation(location);
  ASSERT_TRUE(DownloadStorage::isMergeInProgress());
  mEngine->updateConfig(larger);
  gate.open();
  ASSERT_TRUE(mListener->waitForCall(Calls::mergeCompleted(location, Error::kNoError)));
  // The completion has been heard, but work may still be queued behind it; the second update
  // should not meet any of it.
  settleAll();
  mEngine->updateConfig(larger);
  settleAll();

  std::vector<std::string> answers;
  for (const std::string& call : mListener->calls()) {
    // Merge progress and completion are recorded in the same list, so only the answers to updates
    // are picked out.
    if (call.rfind("configUpdated(", 0) == 0) answers.push_back(call);
  }
  EXPECT_THAT(answers, ElementsAre(Calls::configAnswer(Error::kDownloadInProgress),
                                   Calls::configAnswer(Error::kNoError)));
}

TEST_F(DownloadMergeTest, LocationsThatNeedNoMergeAreAnsweredWithTheHostsText) {
  makeEngine();
  struct Case {
    const char* name;
    std::string location;
    Error::Code code;
  };
  // The two existing folders differ in their answers: the non-ASCII one is among the configured
  // locations and has nothing to move, which is a success, while "owned" is not a store and counts
  // as not found.
  const Case cases[] = {
      {"missing folder", (mTemp / "gone").string(), Error::kContentNotFound},
      {"the primary location", mConfig.primaryDownloadStoragePath.string(), Error::kNoError},
      {"a store without tracks, non-ASCII name", unicodePath().string(), Error::kNoError},
      {"an existing folder that is no store", (mTemp / "owned").string(), Error::kContentNotFound},
      {"text that is not UTF-8", (mTemp / "bad\xFF\xFE").string(), Error::kContentNotFound},
      {"empty text", "", Error::kContentNotFound},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    mEngine->mergeDownloadLocation(each.location);
    // The answer must repeat the host's text exactly, even for bytes that are not valid UTF-8 or
    // for no text.
    ASSERT_TRUE(mListener->waitForCall(Calls::mergeCompleted(each.location, each.code)));
    EXPECT_EQ(mListener->calls().back(), Calls::mergeCompleted(each.location, each.code));
    EXPECT_FALSE(DownloadStorage::isMergeInProgress());
  }
  settleAll();
  // Six cases and six calls in total: one completion each, and no progress for a merge that moves
  // nothing.
  EXPECT_EQ(mListener->calls().size(), std::size(cases));
}

// A track whose stored fragments are gone or damaged stays at the former
// location with every entry; the tracks around it move byte for byte, and
// the host hears the progress to the end and one completion with the
// read's error.
TEST_F(DownloadMergeTest, ADamagedTrackStaysAtTheFormerLocationWhileTheOthersMove) {
  struct Case {
    const char* name;
    // Each changes one fragment file of the second track, given the bytes
    // stored; nullopt removes the file.
    std::optional<std::string> (*high)(std::string);
    std::optional<std::string> (*low)(std::string);
    Error::Code answer;
  };
  // These lambdas capture nothing, so they convert to the plain function pointers that Case holds.
  const auto gone = [](std::string) -> std::optional<std::string> { return std::nullopt; };
  const auto cut = [](std::string bytes) -> std::optional<std::string> {
    bytes.resize(bytes.size() / 2);
    return bytes;
  };
  const auto flipped = [](std::string bytes) -> std::optional<std::string> {
    // Flipping one bit, for example 0x61 to 0x71, keeps the length, so the damage shows only in
    // the content.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x10);
    return bytes;
  };
  const Case cases[] = {
      {"two fragment files gone", gone, gone, Error::kContentNotFound},
      {"one fragment cut, one bit-flipped", cut, flipped, Error::kFileReadFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts from empty folders and a new listener, so neither the stores nor the list
    // of calls carry anything over from the round before.
    fs::remove_all(formerPath());
    fs::remove_all(mConfig.primaryDownloadStoragePath);
    mConfig.additionalDownloadStoragePaths.clear();
    mListener = std::make_shared<Calls>();
    writeFormerLocation();
    if (HasFatalFailure()) return;
    // This store is never opened; it only maps keys to file paths, so it does not get in the way
    // of DownloadStorage.
    auto former = std::make_shared<LocalStorage>(formerPath());
    const auto damage = [&](const std::string& key, auto how) {
      const fs::path file = former->segmentFilePath(key);
      const std::optional<std::string> bytes = how(test::readBytes(file));
      if (bytes) {
        test::writeBytes(file, *bytes);
      } else {
        // fs::remove returns false for a file that does not exist, so this also proves that the
        // key led to a real fragment.
        ASSERT_TRUE(fs::remove(file));
      }
    };
    damage("M2.High.1", c.high);
    damage("M2.Low.2", c.low);
    // Holds the files as the damage left them. It stays empty in the first round, where both were
    // removed.
    std::map<std::string, std::string> damagedFiles;
    for (const char* key : {"M2.High.1", "M2.Low.2"}) {
      if (fs::exists(former->segmentFilePath(key)))
        damagedFiles[key] = test::readBytes(former->segmentFilePath(key));
    }
    makeEngine();
    const std::string location = formerPath().string();

    mEngine->mergeDownloadLocation(location);
    ASSERT_TRUE(mListener->waitForCall(Calls::mergeCompleted(location, c.answer)));
    settleAll();
    settleAll();

    // The track that cannot move still takes its step, so progress reaches 1000, and the error
    // appears only in the completion.
    EXPECT_THAT(mListener->calls(), ElementsAre(Calls::mergeProgress(location, 333),
                                                Calls::mergeProgress(location, 667),
                                                Calls::mergeProgress(location, 1000),
                                                Calls::mergeCompleted(location, c.answer)));
    EXPECT_FALSE(DownloadStorage::isMergeInProgress());
    std::map<std::string, int32_t> counts;
    for (const StorageInfo& info : DownloadStorage::getStorageInfo())
      counts[info.path] = info.completedTrackCount;
    // M2 stays with its High and Low entries, while M1 and M3 move with one entry each.
    EXPECT_EQ(counts[location], 2);
    EXPECT_EQ(counts[mConfig.primaryDownloadStoragePath.string()], 2);

    mEngine.reset();
    settleAll();
    DownloadStorage::shutdown();
    // The whole tracks read back exact from the primary store; nothing of
    // the damaged one is there, and the former location keeps all of it.
    const auto primary = readAll(mConfig.primaryDownloadStoragePath);
    const auto left = readAll(formerPath());
    for (const auto& [key, value] : mFormer) {
      // Matches "M2.High.1" as well as keys with "M2" between two dots. "substitute.M2" fits
      // neither form and is caught by the prefix test below.
      const bool damagedTrack = key.rfind("M2.", 0) == 0 || key.find(".M2.") != std::string::npos;
      if (key.rfind("substitute.", 0) == 0 || damagedTrack) {
        EXPECT_EQ(primary.count(key), 0u) << key;
        // Only the presence of the key is checked here, since a damaged fragment does not read
        // back as it was stored.
        EXPECT_EQ(left.count(key), 1u) << key;
        continue;
      }
      const auto found = primary.find(key);
      ASSERT_NE(found, primary.end()) << key << " was not merged";
      EXPECT_TRUE(found->second == value) << key << " differs";
      EXPECT_EQ(left.count(key), 0u) << key;
    }
    // The raw files show that the merge neither removed nor rewrote the damaged fragments.
    for (const auto& [key, bytes] : damagedFiles)
      EXPECT_TRUE(test::readBytes(former->segmentFilePath(key)) == bytes) << key;
  }
}

}  // namespace
}  // namespace plenkor
