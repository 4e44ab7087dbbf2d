// The download store manager on real stores in temporary folders: the
// locations it opens, clearing and closing them, and the records of
// downloaded tracks.
#include "storage/DownloadStoreManager.h"

#include "storage/CompletedIdentifier.h"
#include "storage/DownloadStoreEntries.h"
#include "storage/DownloadStoreKeys.h"
#include "storage/DownloadStoreRemoval.h"
#include "storage/InitSegmentIdentifier.h"
#include "storage/LocalStorage.h"
#include "storage/ManifestIdentifier.h"
#include "storage/SegmentIdentifier.h"
#include "storage/SubstituteIdentifier.h"
#include "support/DownloadStoreTestSupport.h"
#include "support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {
namespace {

namespace fs = std::filesystem;
using Q = PlayerAudioQuality;
using test::Answers;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Page size for tests that don't look at paging: far above the few keys they store, so a listing
// fits on one page. The paging tests pass 2, 3 or 4 instead, so that a handful of tracks crosses a
// page boundary.
constexpr int32_t kDefaultPageSize = 49620;
// A write with this reason goes to the quickplay store, while the helpers' default reason 0 goes
// to the primary store. Without a quickplay store a manifest falls back to the primary store, but
// a completed entry fails.
constexpr int32_t kQuickPlayReason = 8;

// Holds one manager at a time over folders under mTemp. The helpers turn the callback interface
// into plain calls: each starts one operation, calls settle(), and returns the answer, so a test
// reads as a sequence of finished steps. A test must call build() or buildBoth() before it uses a
// helper, since those dereference mManager.
class DownloadStoreManagerTest : public test::DownloadStoreFixture {
 protected:
  // The fixture drops its manager before the base fixture tears down, so the stores don't outlive
  // the set-up they were opened in.
  void TearDown() override {
    mManager.reset();
    test::DownloadStoreFixture::TearDown();
  }

  // make_shared finishes before the assignment, so the new manager opens its folders while the
  // previous one, if any, is still alive. A test that builds again on the same folders therefore
  // calls closeStores() first, or resets mManager.
  std::shared_ptr<DownloadStoreManager>& build(const fs::path& primary, const fs::path& quickplay,
                                               const std::vector<fs::path>& additional = {},
                                               int32_t pageSize = kDefaultPageSize) {
    mManager = std::make_shared<DownloadStoreManager>(primary, quickplay, additional, pageSize);
    return mManager;
  }
  // Primary and quickplay folders, both present.
  void buildBoth(int32_t pageSize = kDefaultPageSize) {
    // The quickplay folder has to exist beforehand: the manager makes a missing primary folder but
    // leaves a missing quickplay folder unopened.
    fs::create_directories(quickplayPath());
    build(primaryPath(), quickplayPath(), {}, pageSize);
  }
  fs::path primaryPath() const { return mTemp / "primary"; }
  fs::path quickplayPath() const { return mTemp / "quickplay"; }

  // Returns the paths in the order in which the manager reports its stores. That order isn't
  // fixed, so tests with two stores compare without order or read the front entry to learn which
  // comes first.
  std::vector<std::string> storePaths() {
    std::vector<std::string> paths;
    for (const StorageInfo& info : mManager->getStorageInfo()) paths.push_back(info.path);
    return paths;
  }

  // One write, answered.
  Error complete(const std::string& uri, Q quality, int32_t reason = 0) {
    Answers answers;
    mManager->entries().setCompleted(CompletedIdentifier(TrackURI(uri), quality), reason,
                                     answers.callback());
    settle();
    // at(0) throws if the write was not answered, so the test fails at once instead of reading
    // past the end of an empty list. The other put helpers rely on the same.
    return answers.get().at(0).second;
  }
  Error putManifest(const std::string& uri, const std::string& text, int32_t reason = 0) {
    Answers answers;
    mManager->entries().setManifest(ManifestIdentifier(TrackURI(uri)), reason, text,
                                    answers.callback());
    settle();
    return answers.get().at(0).second;
  }
  // Takes the common base of the identifiers, so init segments and numbered fragments go through
  // the same setSegment call. Writing a part doesn't make it readable; that takes a completed
  // entry, which the tests write last with complete().
  Error putSegment(const TrackAudioIdentifier& identifier, const std::string& bytes,
                   int32_t reason = 0) {
    Answers answers;
    mManager->entries().setSegment(identifier, reason, bytes, answers.callback());
    settle();
    return answers.get().at(0).second;
  }
  Error putSubstitute(const std::string& uri, const std::string& substitute) {
    Answers answers;
    mManager->entries().setSubstituteZeln(SubstituteIdentifier(TrackURI(uri)), substitute,
                                          answers.callback());
    settle();
    return answers.get().at(0).second;
  }
  // Runs one read or removal given as a function that receives the callback, and returns its text
  // and error. Taking a function lets the same settle-and-check steps serve every kind of request,
  // and lets tests loop over arrays of them.
  std::pair<std::string, Error> readWith(
      const std::function<void(const DownloadStoreManager::Callback&)>& read) {
    Answers answers;
    read(answers.callback());
    settle();
    const auto got = answers.get();
    // An EXPECT, because an ASSERT can't be used in a function that returns a value. The test goes
    // on after a failure here, so the next line must cope with an empty list: it returns kUnknown,
    // which none of the tests expects.
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? std::make_pair(std::string(), Error(Error::kUnknown)) : got[0];
  }
  std::pair<std::string, Error> readManifest(const std::string& uri) {
    return readWith([&](const auto& callback) {
      mManager->entries().getManifest(ManifestIdentifier(TrackURI(uri)), callback);
    });
  }
  std::pair<std::string, Error> readSubstitute(const std::string& uri) {
    return readWith([&](const auto& callback) {
      mManager->entries().getSubstituteZeln(SubstituteIdentifier(TrackURI(uri)), callback);
    });
  }
  // Keeps the order of the entries, so that callers can check the listing order with ElementsAre
  // and not just the contents.
  std::vector<std::string> trackUris(const std::vector<TrackQualityEntry>& entries) {
    std::vector<std::string> uris;
    for (const TrackQualityEntry& entry : entries) uris.push_back(entry.uri);
    return uris;
  }

  // Null until build() runs and again after a reset(). Tests reset it early when the folders it
  // was opened on are about to be copied or to go out of scope.
  std::shared_ptr<DownloadStoreManager> mManager;
};

// ---------------------------------------------------------------------------
// Locations

TEST_F(DownloadStoreManagerTest, MissingPrimaryIsMadeAndOpenedWithoutSegmentFolders) {
  // Set up before build(), because the lines checked below are logged while the manager is being
  // made.
  LogCapture capture;
  build(primaryPath(), fs::path());
  EXPECT_TRUE(fs::is_directory(primaryPath()));
  // A segment's folder is made by its first write.
  EXPECT_EQ(countSegmentFolders(primaryPath()), 0);
  EXPECT_THAT(storePaths(), ElementsAre(primaryPath().string()));
  // The folder exists by the time the store is made.
  EXPECT_TRUE(capture.containing("does not yet exist.").empty());
  EXPECT_EQ(capture.containing("Quickplay location was not created ").size(), 1u);
  // A successful write shows that the store is really open, which the existing folder alone would
  // not prove.
  EXPECT_EQ(putManifest("zeln://T1", "mpd"), Error::kNoError);
}

// Covers the two extremes: with both folders present there are three stores, with both absent just
// the primary one. Unlike the primary folder, an absent quickplay or additional folder must not be
// created by opening.
TEST_F(DownloadStoreManagerTest, QuickplayAndAdditionalLocationsOpenOnlyWhenPresent) {
  const struct {
    const char* name;
    bool quickplayPresent;
    bool additionalPresent;
  } cases[] = {{"both present", true, true}, {"both absent", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder of its own for each case, so that what the first case creates can't make a location
    // look present in the second.
    test::TempDir folder;
    const fs::path quickplay = folder / "quickplay";
    const fs::path additional = folder / "additional";
    if (c.quickplayPresent) fs::create_directories(quickplay);
    if (c.additionalPresent) fs::create_directories(additional);
    LogCapture capture;
    build(folder / "primary", quickplay, {additional});

    std::vector<std::string> expected{(folder / "primary").string()};
    if (c.quickplayPresent) expected.push_back(quickplay.string());
    if (c.additionalPresent) expected.push_back(additional.string());
    // Compared without order, since the order in which the manager visits its stores is not part
    // of what is promised.
    EXPECT_THAT(storePaths(), ::testing::UnorderedElementsAreArray(expected));
    EXPECT_EQ(capture.containing("Quickplay location was not created " + quickplay.string()).size(),
              c.quickplayPresent ? 0u : 1u);
    // The folder must exist after the build exactly when it existed before. In the "both absent"
    // case this catches an open that creates the folder as a side effect.
    EXPECT_EQ(fs::exists(quickplay), c.quickplayPresent);
    EXPECT_EQ(fs::exists(additional), c.additionalPresent);
    EXPECT_EQ(countSegmentFolders(quickplay), 0);
    EXPECT_EQ(countSegmentFolders(additional), 0);
    // Released while its folder is still in scope. Left alone, the manager would live on until the
    // next build() or TearDown, after the TempDir it was opened on has ended.
    mManager.reset();
  }
}

TEST_F(DownloadStoreManagerTest, EmptyPrimaryPathGetsNoStoreButTheOthersOpen) {
  fs::create_directories(quickplayPath());
  LogCapture capture;
  build(fs::path(), quickplayPath());
  EXPECT_EQ(
      capture.containing("Download location was an empty string and thus does not exist").size(),
      1u);
  EXPECT_THAT(storePaths(), ElementsAre(quickplayPath().string()));
  // Writes for the primary location have nowhere to go.
  EXPECT_EQ(putManifest("zeln://T1", "mpd"), Error::kFileOpenFailed);
  // The same write with the quickplay reason succeeds, so the missing primary store doesn't
  // disable the manager as a whole.
  EXPECT_EQ(putManifest("zeln://T1", "mpd", kQuickPlayReason), Error::kNoError);
}

TEST_F(DownloadStoreManagerTest, EmptyQuickplayPathIsLoggedWithNothingAfterIt) {
  LogCapture capture;
  build(primaryPath(), fs::path());
  const auto lines = capture.containing("Quickplay location was not created");
  // ASSERT, because the next line reads lines[0], which must not happen on an empty list.
  ASSERT_EQ(lines.size(), 1u);
  // The path is appended to the message, so an empty path leaves the text ending in its separating
  // space. The space in the expected text is therefore significant.
  EXPECT_THAT(lines[0].message, ::testing::EndsWith("Quickplay location was not created "));
}

TEST_F(DownloadStoreManagerTest, ASecondManagerReopensTheSameFolders) {
  buildBoth();
  ASSERT_EQ(putManifest("zeln://T1", "first"), Error::kNoError);
  ASSERT_EQ(complete("zeln://T1", Q::HD44), Error::kNoError);
  ASSERT_EQ(complete("zeln://T2", Q::Low, kQuickPlayReason), Error::kNoError);
  // Closes the databases before the same folders are opened again, as build() makes the second
  // manager while the first still exists.
  mManager->closeStores();
  build(primaryPath(), quickplayPath());
  // Qualities are answered as numbers. The tests use 1 for Low, 3 for High, 4 for HD44, 5 for HD48
  // and 10 for UHD96; 0 means no track, or any quality when it is passed as a filter.
  EXPECT_EQ(mManager->getTrackQuality(TrackURI("zeln://T1")), 4);
  EXPECT_TRUE(mManager->isInQuickplayStore(TrackURI("zeln://T2"), 0));
  EXPECT_EQ(readManifest("zeln://T1").first, "first");
}

// The clean-up runs at the first open of a folder in a process and not at later ones. To imitate a
// restart without a second process, the test closes the stores, copies them to paths that this
// process has not opened yet, and builds a manager there.
TEST_F(DownloadStoreManagerTest, FirstOpenRemovesWhatUnfinishedDownloadsLeftAndKeepsWholeTracks) {
  buildBoth();
  const TrackURI whole("zeln://T1");
  const TrackURI half("zeln://T2");
  // T1: whole at HD44, and parts at Low of a replacement that never ended.
  ASSERT_EQ(putManifest("zeln://T1", "mpd one"), Error::kNoError);
  // Init segment, fragment and then the completed entry: the entry for HD44 is what marks these
  // parts as a whole copy. The Low part written after it has no such entry, so it counts as a
  // leftover although the track itself is complete.
  ASSERT_EQ(putSegment(InitSegmentIdentifier(whole, Q::HD44), "init"), Error::kNoError);
  ASSERT_EQ(putSegment(SegmentIdentifier(whole, Q::HD44, 1), "part one"), Error::kNoError);
  ASSERT_EQ(complete("zeln://T1", Q::HD44), Error::kNoError);
  ASSERT_EQ(putSegment(SegmentIdentifier(whole, Q::Low, 1), "low part"), Error::kNoError);
  // T2: a first download cut off, in each store.
  ASSERT_EQ(putManifest("zeln://T2", "mpd two"), Error::kNoError);
  ASSERT_EQ(putSegment(InitSegmentIdentifier(half, Q::High), "init"), Error::kNoError);
  ASSERT_EQ(putSegment(SegmentIdentifier(half, Q::High, 1), "part"), Error::kNoError);
  ASSERT_EQ(putSegment(SegmentIdentifier(half, Q::Low, 1), "quick part", kQuickPlayReason),
            Error::kNoError);
  // The copy below reads the files directly, so the databases are closed first and nothing is
  // writing to the folders while they are copied.
  mManager->closeStores();
  mManager.reset();

  // The host starts again: the stores as the ended process left them.
  const fs::path restarted = mTemp / "restarted";
  fs::create_directories(restarted);
  fs::copy(primaryPath(), restarted / "primary", fs::copy_options::recursive);
  fs::copy(quickplayPath(), restarted / "quickplay", fs::copy_options::recursive);
  // Lists matching file names in both restarted stores. rfind(prefix, 0) == 0 is a starts-with
  // test, and the dot in a prefix such as "T1." keeps out longer ids such as T10. Sorted because
  // directory iteration has no fixed order.
  const auto filesBeginningWith = [&](const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(restarted)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  // Reads the keys of a store by opening its folder directly, past the manager. The manager's
  // stores are closed for that and stay closed, so a test has to call build() again before it uses
  // the manager further.
  const auto keysIn = [&](const fs::path& folder) {
    mManager->closeStores();
    LocalStorage storage(folder);
    EXPECT_EQ(storage.open(), Error::kNoError);
    std::string page;
    EXPECT_EQ(storage.getKeysPage(page, "", 0, -1), Error::kNoError);
    storage.close();
    std::vector<std::string> keys;
    for (const std::string& key : LocalStorage::getKeys(page)) {
      // The store's own version key is left out, so that the expected lists name just what the
      // downloads wrote.
      if (key != LocalStorage::kVersionKey) keys.push_back(key);
    }
    return keys;
  };
  build(restarted / "primary", restarted / "quickplay");
  EXPECT_EQ(readWith([&](const auto& cb) {
              mManager->entries().getSegment(SegmentIdentifier(whole, Q::HD44, 1), cb);
            }),
            std::make_pair(std::string("part one"), Error(Error::kNoError)));
  EXPECT_EQ(readManifest("zeln://T1").first, "mpd one");
  // One file remains for T1. Its init segment doesn't show up here although it is kept: it lives
  // in the database as an entry, while a fragment has both an entry and a file. The file of the
  // Low part is gone.
  EXPECT_THAT(filesBeginningWith("T1."), ElementsAre("T1.HD44.1"));
  EXPECT_THAT(filesBeginningWith("T2."), ::testing::IsEmpty());
  EXPECT_THAT(
      keysIn(restarted / "primary"),
      UnorderedElementsAre("T1.mpd", "T1.HD44.initSegment", "T1.HD44.1", "completed.T1.HD44"));
  // The quickplay store held nothing but the cut-off part of T2, so no key is left there apart
  // from the version key that keysIn filters out.
  EXPECT_THAT(keysIn(restarted / "quickplay"), ::testing::IsEmpty());

  // Opened again in the same process, as when the locations change while
  // downloads run: their parts stay.
  build(restarted / "primary", restarted / "quickplay");
  ASSERT_EQ(putSegment(SegmentIdentifier(half, Q::High, 1), "running part"), Error::kNoError);
  mManager->closeStores();
  build(restarted / "primary", restarted / "quickplay");
  // This part has no completed entry either, just like the ones removed above. It stays because
  // the folder had already been opened in this process, where the part may belong to a download
  // that is still running.
  EXPECT_THAT(filesBeginningWith("T2."), ElementsAre("T2.High.1"));
}

// A completed entry alone doesn't make a copy whole: its init segment and its fragments must be
// there too. Each case records a broken copy as completed, in most cases beside a whole one at
// another quality, and expects the first open to drop the broken one and keep the other.
TEST_F(DownloadStoreManagerTest, FirstOpenDropsACompletedEntryWithoutItsPartsForAWholeCopy) {
  buildBoth();
  struct Case {
    const char* uri;
    // The whole copy beside the broken one, if any.
    std::optional<Q> whole;
    // The quality written in the completed entry. For Unknown the parts are looked up under High,
    // which is what partsAt works out below.
    Q broken;
    // What is left of the broken copy: its init segment, a fragment entry
    // whose file is gone.
    bool initLeft;
    bool fragmentEntryLeft;
  };
  const Case cases[] = {
      {"zeln://T3", Q::High, Q::HD48, false, false},
      {"zeln://T4", Q::HD44, Q::HD48, true, true},
      {"zeln://T5", std::nullopt, Q::High, false, false},
      // An AAC copy recorded as Unknown whose parts (kept as High) are gone.
      {"zeln://T6", Q::HD48, Q::Unknown, true, false},
  };
  for (const Case& c : cases) {
    const TrackURI uri(c.uri);
    ASSERT_EQ(putManifest(c.uri, "mpd"), Error::kNoError);
    if (c.whole) {
      ASSERT_EQ(putSegment(InitSegmentIdentifier(uri, *c.whole), "init"), Error::kNoError);
      ASSERT_EQ(putSegment(SegmentIdentifier(uri, *c.whole, 0), "audio"), Error::kNoError);
      ASSERT_EQ(complete(c.uri, *c.whole), Error::kNoError);
    }
    // A copy recorded as Unknown keeps its parts under High. For T6 this gives an init segment
    // keyed High beside the entry completed.T6.Unknown, with no fragment at all.
    const Q partsAt = c.broken == Q::Unknown ? Q::High : c.broken;
    if (c.initLeft) {
      ASSERT_EQ(putSegment(InitSegmentIdentifier(uri, partsAt), "init"), Error::kNoError);
    }
    if (c.fragmentEntryLeft) {
      const SegmentIdentifier fragment(uri, partsAt, 0);
      ASSERT_EQ(putSegment(fragment, "gone"), Error::kNoError);
      // Deletes the file behind the manager's back, so the database still has the fragment's
      // entry. remove() returns true only if the file was there, which also proves that the path
      // was the right one.
      ASSERT_TRUE(
          fs::remove(mManager->findStoreByPath(primaryPath())->segmentFilePath(fragment.getKey())));
    }
    // For T3 and T5 this entry is the only trace of the broken copy, as neither of its parts was
    // written.
    ASSERT_EQ(complete(c.uri, c.broken), Error::kNoError);
  }
  mManager->closeStores();
  mManager.reset();

  const fs::path restarted = mTemp / "restarted";
  // fs::copy creates the target folder itself. The new path matters: the clean-up under test runs
  // when a process opens a folder for the first time.
  fs::copy(primaryPath(), restarted, fs::copy_options::recursive);
  build(restarted, fs::path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const TrackURI uri(c.uri);
    const Q partsAt = c.broken == Q::Unknown ? Q::High : c.broken;
    EXPECT_FALSE(mManager->findTrack(uri, static_cast<int32_t>(partsAt)));
    // The best whole copy decides the answer: T3 falls from 5 to 3, T4 from 5 to 4, T5 to 0
    // because no copy is left, and T6 stays at 5.
    EXPECT_EQ(mManager->getTrackQuality(uri), c.whole ? static_cast<int32_t>(*c.whole) : 0);
    if (c.whole) {
      EXPECT_TRUE(mManager->findTrack(uri, static_cast<int32_t>(*c.whole)));
      EXPECT_EQ(readWith([&](const auto& cb) {
                  mManager->entries().getSegment(SegmentIdentifier(uri, *c.whole, 0), cb);
                }).first,
                "audio");
      EXPECT_EQ(readManifest(c.uri).first, "mpd");
    } else {
      // Nothing of the track is stored: its manifest goes too.
      EXPECT_EQ(readManifest(c.uri).second, Error::kContentNotFound);
    }
    // The init segment left over in T4 and T6 must not be readable either. In T3 and T5 there was
    // none to begin with, so the same answer is expected in all four cases.
    EXPECT_EQ(readWith([&](const auto& cb) {
                mManager->entries().getInitSegment(InitSegmentIdentifier(uri, partsAt), cb);
              }).second,
              Error::kContentNotFound);
  }
}

TEST_F(DownloadStoreManagerTest, SegmentsAreWrittenAfterARecoveryEmptiedTheFolder) {
  seedStore(primaryPath(), {{"old", "value"}});
  // Damage the only manifest: the store can recover only by starting afresh
  // in an emptied folder.
  std::string pointer = test::readBytes(primaryPath() / "CURRENT");
  while (!pointer.empty() && pointer.back() == '\n') pointer.pop_back();
  // CURRENT holds the name of the live manifest followed by a newline. The newline was stripped
  // above, because it isn't part of the file name.
  std::string bytes = test::readBytes(primaryPath() / pointer);
  ASSERT_GT(bytes.size(), 40u);
  // Changes bytes 12 to 39, which the size check above keeps inside the file. XOR with a value
  // other than zero alters every byte it touches, so the damage doesn't depend on what the
  // manifest contained.
  for (std::size_t i = 12; i < 40; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
  test::writeBytes(primaryPath() / pointer, bytes);

  LogCapture capture;
  build(primaryPath(), fs::path());
  // Makes sure that the store took the path of emptying the folder. If it had recovered in a
  // milder way, the checks below would pass without testing anything.
  ASSERT_EQ(capture.containing("Unable to recover DB! Emptying the folder").size(), 1u);
  EXPECT_EQ(countSegmentFolders(primaryPath()), 0);
  const SegmentIdentifier segment(TrackURI("zeln://T1"), Q::HD44, 0);
  EXPECT_EQ(putSegment(segment, "bytes"), Error::kNoError);
  // The first write makes the folder it needs, so a store that was emptied during its open needs
  // no folders prepared for it.
  EXPECT_EQ(countSegmentFolders(primaryPath()), 1);
}

// ---------------------------------------------------------------------------
// clear, closeStores, sizes

TEST_F(DownloadStoreManagerTest, ClearAnswersBeforeTheFolderGoesAndForgetsTheStore) {
  buildBoth();
  ASSERT_EQ(putManifest("zeln://T1", "mpd"), Error::kNoError);
  // A segment file keeps the folder after the database is destroyed.
  ASSERT_EQ(putSegment(SegmentIdentifier(TrackURI("zeln://T1"), Q::HD44, 0), "bytes"),
            Error::kNoError);
  // Recorded inside the callback, since the order of the answer and the removal can't be seen once
  // clear() has returned.
  bool existedWhenAnswered = false;
  std::vector<std::pair<std::string, Error>> answers;
  mManager->clear(primaryPath(), [&](const std::string& text, const Error& error) {
    existedWhenAnswered = fs::exists(primaryPath());
    answers.emplace_back(text, error);
  });
  // There is no settle() here: clear() gives its answer before it returns. The callback writes to
  // local variables, which is fine because it has run by then.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].first, primaryPath().string());
  EXPECT_EQ(answers[0].second, Error::kNoError);
  EXPECT_TRUE(existedWhenAnswered);
  EXPECT_FALSE(fs::exists(primaryPath()));
  EXPECT_THAT(storePaths(), ElementsAre(quickplayPath().string()));
  // The primary reference stays, on a store that is gone.
  EXPECT_EQ(putManifest("zeln://T1", "mpd"), Error::kFileOpenFailed);

  // A second clear of the same path finds no store.
  Answers again;
  mManager->clear(primaryPath(), again.callback());
  EXPECT_THAT(again.codes(), ElementsAre(Error::kContentNotFound));
}

// The path is compared as written and not resolved. "primary/" and "primary/." lead to the same
// folder on disk, yet neither matches the store opened as "primary"; "Primary" differs only in
// case.
TEST_F(DownloadStoreManagerTest, ClearMatchesTheFolderExactly) {
  buildBoth();
  const std::vector<fs::path> nearMisses = {fs::path(primaryPath().string() + "/"),
                                            mTemp / "Primary", mTemp / "primary" / "."};
  for (const fs::path& path : nearMisses) {
    Answers answers;
    mManager->clear(path, answers.callback());
    ASSERT_EQ(answers.get().size(), 1u) << path;
    // The answer carries the path as the caller gave it, so a caller can match the answer to its
    // request even when no store was found.
    EXPECT_EQ(answers.get()[0].first, path.string());
    EXPECT_EQ(answers.get()[0].second, Error::kContentNotFound) << path;
  }
  EXPECT_EQ(storePaths().size(), 2u);
  EXPECT_TRUE(fs::exists(primaryPath()));
}

TEST_F(DownloadStoreManagerTest, ClearWithoutStoresWarnsAndFindsNothing) {
  LogCapture capture;
  build(fs::path(), fs::path());
  Answers answers;
  mManager->clear(primaryPath(), answers.callback());
  EXPECT_THAT(answers.codes(), ElementsAre(Error::kContentNotFound));
  EXPECT_EQ(capture.containing("Attepting to clear without any configured LocalStores").size(), 1u);
  // With no stores the sum over them is 0, and asking for it is not an error.
  EXPECT_EQ(mManager->getDatabaseSizes(), 0u);
}

TEST_F(DownloadStoreManagerTest, ClearOfAClosedStoreReportsTheFailureAndStillRemovesTheFolder) {
  buildBoth();
  mManager->closeStores();
  // Closing leaves the stores in the manager's list, so clear() can still find them by path. This
  // is what sets this test apart from clearing a store that is no longer known.
  EXPECT_EQ(storePaths().size(), 2u);
  LogCapture capture;
  Answers answers;
  mManager->clear(quickplayPath(), answers.callback());
  ASSERT_EQ(answers.get().size(), 1u);
  EXPECT_EQ(answers.get()[0].first, quickplayPath().string());
  // The error comes from the database step, which can't work on a closed store. It is reported but
  // doesn't stop the clearing: the folder is gone afterwards all the same.
  EXPECT_EQ(answers.get()[0].second, Error::kFileReadFailed);
  EXPECT_EQ(
      capture.containing("Something wrong happened while clearing the database. Error: ").size(),
      1u);
  EXPECT_FALSE(fs::exists(quickplayPath()));
}

TEST_F(DownloadStoreManagerTest, ClearingEveryStoreLeavesNone) {
  buildBoth();
  // Clears the stores one after the other, which also shows that removing one from the manager's
  // list leaves the other one reachable.
  for (const fs::path& path : {primaryPath(), quickplayPath()}) {
    Answers answers;
    mManager->clear(path, answers.callback());
    EXPECT_THAT(answers.codes(), ElementsAre(Error::kNoError));
  }
  EXPECT_TRUE(storePaths().empty());
  EXPECT_FALSE(fs::exists(primaryPath()));
  EXPECT_FALSE(fs::exists(quickplayPath()));
}

TEST_F(DownloadStoreManagerTest, DatabaseSizesRoundEachStoreUpToWholeMegabytes) {
  buildBoth();
  // 3 * 1024 * 1024 / 2 is 1,572,864 bytes, or 1.5 MB. Each store holds one such manifest and
  // counts as 2, so the two together give 4; rounding down would give 2.
  const std::string oneAndAHalfMB(3 * 1024 * 1024 / 2, 'x');
  ASSERT_EQ(putManifest("zeln://T1", oneAndAHalfMB), Error::kNoError);
  ASSERT_EQ(putManifest("zeln://T2", oneAndAHalfMB, kQuickPlayReason), Error::kNoError);
  EXPECT_EQ(mManager->getDatabaseSizes(), 4u);
  EXPECT_EQ(mManager->getSize(), 4u);
  // Covers the quickplay store alone, so one rounded store of 2 and not the sum of 4.
  EXPECT_EQ(mManager->getQuickplaySize(), 2u);
}

// ---------------------------------------------------------------------------
// Track records

TEST_F(DownloadStoreManagerTest, TheHighestStoredQualityWinsAcrossStores) {
  buildBoth();
  const std::string uri = "zeln://T1";
  // HD48 goes to the quickplay store and UHD96 to the primary one, each with its own manifest
  // text, so that a read shows which store it was answered from.
  ASSERT_EQ(putManifest(uri, "hd48 manifest", kQuickPlayReason), Error::kNoError);
  ASSERT_EQ(complete(uri, Q::HD48, kQuickPlayReason), Error::kNoError);
  ASSERT_EQ(putManifest(uri, "uhd96 manifest"), Error::kNoError);
  ASSERT_EQ(complete(uri, Q::UHD96), Error::kNoError);

  EXPECT_EQ(mManager->getTrackQuality(TrackURI(uri)), 10);
  // Quality 0 matches a copy at any quality. A number above 0 must match a stored copy exactly: 5
  // is in the quickplay store and found, while 4 is in neither, although better copies exist.
  EXPECT_TRUE(mManager->findTrack(TrackURI(uri), 0));
  EXPECT_TRUE(mManager->findTrack(TrackURI(uri), 5));
  EXPECT_FALSE(mManager->findTrack(TrackURI(uri), 4));
  // A manifest read doesn't name a quality. It is answered from the store with the best copy, here
  // the one with 10 and not the one with 5.
  EXPECT_EQ(readManifest(uri),
            std::make_pair(std::string("uhd96 manifest"), Error(Error::kNoError)));
  EXPECT_TRUE(mManager->isInQuickplayStore(TrackURI(uri), 0));
  EXPECT_TRUE(mManager->isInQuickplayStore(TrackURI(uri), 5));
  // Looks in the quickplay store alone, so the UHD96 copy in the primary store doesn't count.
  EXPECT_FALSE(mManager->isInQuickplayStore(TrackURI(uri), 10));
}

TEST_F(DownloadStoreManagerTest, SegmentsAreFilesBesideTheDatabaseAndReadBackWhole) {
  buildBoth();
  const TrackURI uri("zeln://T1");
  std::string bytes(70000, '\0');
  // 37 is odd, so the pattern runs through all 256 byte values before it repeats, zero bytes
  // included. A write or read that stopped at a zero byte or changed line ends would show up in
  // the comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 37 + 11) & 0xFF);
  const SegmentIdentifier fragment(uri, Q::UHD96, 7);
  const InitSegmentIdentifier init(uri, Q::UHD96);
  ASSERT_EQ(putSegment(init, "init bytes"), Error::kNoError);
  ASSERT_EQ(putSegment(fragment, bytes), Error::kNoError);

  // Invisible until the completed entry is written.
  EXPECT_EQ(readWith([&](const auto& cb) { mManager->entries().getSegment(fragment, cb); }).second,
            Error::kContentNotFound);
  ASSERT_EQ(complete("zeln://T1", Q::UHD96), Error::kNoError);

  EXPECT_EQ(readWith([&](const auto& cb) { mManager->entries().getSegment(fragment, cb); }),
            std::make_pair(bytes, Error(Error::kNoError)));
  EXPECT_EQ(readWith([&](const auto& cb) { mManager->entries().getInitSegment(init, cb); }).first,
            "init bytes");
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(primaryPath())) {
    if (entry.path().filename() == "T1.UHD96.7") files.push_back(entry.path());
  }
  // ASSERT, because files[0] is used next. Exactly one match also rules out a second copy of the
  // fragment elsewhere under the store.
  ASSERT_EQ(files.size(), 1u);
  // There is exactly one folder level between the store and its fragment files. The next check
  // makes sure that this folder is one of the known segment folders.
  EXPECT_EQ(files[0].parent_path().parent_path(), primaryPath());
  EXPECT_THAT(segmentFolderNames(),
              ::testing::Contains(files[0].parent_path().filename().string()));
  EXPECT_EQ(test::readBytes(files[0]), bytes);
}

TEST_F(DownloadStoreManagerTest, ATrackInNoStoreIsNotFoundWithOneLine) {
  buildBoth();
  const TrackURI uri("zeln://absent");
  // Every kind of request goes through the same lookup of the track first, so a removal must
  // answer and log just as a read does. Stored as std::function so that the different lambdas fit
  // in one array.
  const std::function<void(const DownloadStoreManager::Callback&)> reads[] = {
      [&](const auto& cb) { mManager->entries().getManifest(ManifestIdentifier(uri), cb); },
      [&](const auto& cb) {
        mManager->entries().getInitSegment(InitSegmentIdentifier(uri, Q::HD44), cb);
      },
      [&](const auto& cb) {
        mManager->entries().getSegment(SegmentIdentifier(uri, Q::HD44, 0), cb);
      },
      [&](const auto& cb) { mManager->entries().getSubstituteZeln(SubstituteIdentifier(uri), cb); },
      [&](const auto& cb) { mManager->removal().removeTrack(uri, cb, false); },
  };
  for (const auto& read : reads) {
    // A new capture for each request, so that the count of 1 applies to this request alone and
    // doesn't add up over the loop.
    LogCapture capture;
    EXPECT_EQ(readWith(read), std::make_pair(std::string(), Error(Error::kContentNotFound)));
    EXPECT_EQ(
        capture.containing("Could not find track zeln://absent in any of the databases").size(),
        1u);
  }
  EXPECT_EQ(mManager->getTrackQuality(uri), 0);
  EXPECT_FALSE(mManager->findTrack(uri, 0));
}

TEST_F(DownloadStoreManagerTest, WritesGoToTheStoreTheReasonNames) {
  build(primaryPath(), fs::path());
  // Without a quickplay store a quickplay manifest falls back to the
  // primary store, but its completed entry has nowhere to go.
  EXPECT_EQ(putManifest("zeln://T1", "mpd", kQuickPlayReason), Error::kNoError);
  // Only the manifest falls back. If the completed entry did so too, a quickplay download would
  // turn up as a regular track in the primary store.
  EXPECT_EQ(complete("zeln://T1", Q::Low, kQuickPlayReason), Error::kFileOpenFailed);
  EXPECT_EQ(complete("zeln://T1", Q::Low), Error::kNoError);
  // Readable now because the primary store has a completed entry for the track. The manifest
  // itself was written above with the quickplay reason and ended up in this store.
  EXPECT_EQ(readManifest("zeln://T1").first, "mpd");
  EXPECT_TRUE(mManager->getQuickplayTracks(0).empty());
  EXPECT_FALSE(mManager->isInQuickplayStore(TrackURI("zeln://T1"), 0));
  EXPECT_EQ(mManager->getQuickplaySize(), 0u);
  // A quickplay removal without a quickplay store finds nothing to remove.
  EXPECT_EQ(readWith([&](const auto& cb) {
              mManager->removal().removeTrack(TrackURI("zeln://T1"), cb, true);
            }).second,
            Error::kContentNotFound);
  // The quickplay removal must not fall back to the primary store, or it would have taken the copy
  // that the user still has there.
  EXPECT_TRUE(mManager->findTrack(TrackURI("zeln://T1"), 1));
}

TEST_F(DownloadStoreManagerTest, RemovingAnIdNeverTakesALongerOneThatBeginsWithIt) {
  buildBoth();
  // T10 begins with the text T1, so a removal that compared keys without the dot after the id
  // would take both. The track's own URI serves as its content, so a read tells which track the
  // bytes belong to.
  for (const std::string uri : {"zeln://T1", "zeln://T10"}) {
    ASSERT_EQ(putManifest(uri, uri), Error::kNoError);
    ASSERT_EQ(putSegment(SegmentIdentifier(TrackURI(uri), Q::HD44, 0), uri), Error::kNoError);
    ASSERT_EQ(complete(uri, Q::HD44), Error::kNoError);
    ASSERT_EQ(complete(uri, Q::Low, kQuickPlayReason), Error::kNoError);
  }
  Answers removed;
  // The last argument chooses the side: false removes the regular copies and true the quickplay
  // copy. Both requests are started before one settle(), and the second still finds its copy, so
  // the first left the quickplay store alone.
  mManager->removal().removeTrack(TrackURI("zeln://T1"), removed.callback(), false);
  Answers removedQuickplay;
  mManager->removal().removeTrack(TrackURI("zeln://T1"), removedQuickplay.callback(), true);
  settle();
  EXPECT_THAT(removed.codes(), ElementsAre(Error::kNoError));
  EXPECT_THAT(removedQuickplay.codes(), ElementsAre(Error::kNoError));

  EXPECT_FALSE(mManager->findTrack(TrackURI("zeln://T1"), 0));
  EXPECT_FALSE(mManager->isInQuickplayStore(TrackURI("zeln://T1"), 0));
  // T10 must keep everything: its completed entry in both stores, its manifest and the fragment's
  // content.
  EXPECT_EQ(mManager->getTrackQuality(TrackURI("zeln://T10")), 4);
  EXPECT_TRUE(mManager->isInQuickplayStore(TrackURI("zeln://T10"), 0));
  EXPECT_EQ(readManifest("zeln://T10").first, "zeln://T10");
  EXPECT_EQ(readWith([&](const auto& cb) {
              mManager->entries().getSegment(SegmentIdentifier(TrackURI("zeln://T10"), Q::HD44, 0),
                                             cb);
            }).first,
            "zeln://T10");
}

TEST_F(DownloadStoreManagerTest, AnEmptyTrackIdIsRefused) {
  buildBoth();
  ASSERT_EQ(putManifest("zeln://T1", "mpd"), Error::kNoError);
  ASSERT_EQ(complete("zeln://T1", Q::HD44), Error::kNoError);
  // A valid track URI whose host is empty.
  const TrackURI noId("zeln:///path");
  // All four ways to remove must refuse an empty id with kBadRequest, whichever store they are
  // aimed at. Keys are put together from the id, so an empty one would not name any single track.
  const std::function<void(const DownloadStoreManager::Callback&)> removals[] = {
      [&](const auto& cb) { mManager->removal().removeTrack(noId, cb, false); },
      [&](const auto& cb) { mManager->removal().removeTrack(noId, cb, true); },
      [&](const auto& cb) { mManager->removal().removeTrackQuality(noId, 4, cb); },
      [&](const auto& cb) { mManager->removal().removeEndedDownload(noId, 4, cb, false); },
  };
  for (const auto& removal : removals) {
    EXPECT_EQ(readWith(removal).second, Error::kBadRequest);
  }
  EXPECT_FALSE(mManager->isInQuickplayStore(noId, 0));
  // The track stored before is still there, so the refused removals didn't touch other entries on
  // the way.
  EXPECT_EQ(mManager->getTrackQuality(TrackURI("zeln://T1")), 4);
}

TEST_F(DownloadStoreManagerTest, RemoveTrackLeavesTheSubstituteId) {
  buildBoth();
  ASSERT_EQ(putManifest("zeln://T1", "mpd"), Error::kNoError);
  ASSERT_EQ(putSubstitute("zeln://T1", "S1"), Error::kNoError);
  ASSERT_EQ(complete("zeln://T1", Q::HD44), Error::kNoError);
  EXPECT_EQ(readSubstitute("zeln://T1").first, "S1");
  Answers answers;
  mManager->removal().removeTrack(TrackURI("zeln://T1"), answers.callback(), false);
  settle();
  EXPECT_THAT(answers.codes(), ElementsAre(Error::kNoError));
  EXPECT_FALSE(mManager->findTrack(TrackURI("zeln://T1"), 0));
  std::map<std::string, std::string> substitutes;
  // Called directly and not through a callback, so the test runs it with onIO() and copies the
  // result out to compare it afterwards.
  onIO([&] { substitutes = mManager->getAllSubstituteZelns(); });
  // The map is keyed by the bare track id, T1, without the "substitute." prefix that the key in
  // the store carries.
  EXPECT_EQ(substitutes, (std::map<std::string, std::string>{{"T1", "S1"}}));
}

TEST_F(DownloadStoreManagerTest, RemoveTrackTakesTheTrackFromEveryStoreThatHoldsIt) {
  // T1 at Low in a former location, with its parts as files, and at HD44 in
  // the primary one; T2 only in the former location.
  const fs::path former = mTemp / "former";
  for (const std::string& name : segmentFolderNames()) fs::create_directories(former / name);
  seedStore(former, {{"T1.mpd", "low mpd"},
                     {"T1.Low.initSegment", "low init"},
                     {"T1.Low.0", "low fragment"},
                     {"completed.T1.Low", ""},
                     {"T2.mpd", "mpd"},
                     {"T2.Low.initSegment", "low init"},
                     {"T2.Low.0", "low fragment"},
                     {"completed.T2.Low", ""}});
  // The former location is passed as an additional one. Its tracks count for lookups and removals,
  // while writes with reason 0 go to the primary store.
  build(primaryPath(), fs::path(), {former});
  const TrackURI uri("zeln://T1");
  ASSERT_EQ(putManifest("zeln://T1", "hd44 mpd"), Error::kNoError);
  ASSERT_EQ(putSegment(SegmentIdentifier(uri, Q::HD44, 0), "hd44 fragment"), Error::kNoError);
  ASSERT_EQ(complete("zeln://T1", Q::HD44), Error::kNoError);
  ASSERT_EQ(mManager->getTrackQuality(uri), 4);

  Answers answers;
  mManager->removal().removeTrack(uri, answers.callback(), false);
  settle();
  // Two stores each lose a copy, yet the caller gets a single answer for the whole removal.
  EXPECT_THAT(answers.codes(), ElementsAre(Error::kNoError));
  EXPECT_FALSE(mManager->findTrack(uri, 0));
  EXPECT_FALSE(mManager->findTrack(uri, static_cast<int32_t>(Q::Low)));
  EXPECT_EQ(mManager->getTrackQuality(uri), 0);
  // T2 shares the former location with T1 and must survive, so the removal takes the track's
  // entries there and not the whole store.
  EXPECT_THAT(trackUris(mManager->getTracks(0)), ElementsAre("zeln://T2"));
  for (const fs::path& folder : {primaryPath(), former}) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      // rfind("T1.", 0) returns 0 when the name begins with "T1." and npos otherwise. This checks
      // the disk itself, as a file left behind would not show in the manager's answers once its
      // entries are gone.
      EXPECT_NE(entry.path().filename().string().rfind("T1.", 0), 0u) << entry.path() << " stays";
    }
  }
}

TEST_F(DownloadStoreManagerTest, AnUnknownCompletedEntryIsATrackStoredAsHigh) {
  // As downloads of AAC tracks recorded them: the parts keyed High, the
  // completed entry named after the manifest's quality 0.
  const fs::path former = mTemp / "former";
  for (const std::string& name : segmentFolderNames()) fs::create_directories(former / name);
  seedStore(former, {{"T1.mpd", "mpd"},
                     {"T1.High.initSegment", "init"},
                     {"T1.High.0", "fragment"},
                     {"completed.T1.Unknown", ""}});
  build(primaryPath(), fs::path(), {former});
  const TrackURI uri("zeln://T1");

  // The entry says Unknown, but the answer is 3, the quality under which the parts are keyed. A
  // caller can pass that number on to reads and removals and they will find the parts.
  EXPECT_EQ(mManager->getTrackQuality(uri), 3);
  EXPECT_TRUE(mManager->findTrack(uri, 0));
  EXPECT_TRUE(mManager->findTrack(uri, 3));
  EXPECT_EQ(readWith([&](const auto& cb) {
              mManager->entries().getInitSegment(InitSegmentIdentifier(uri, Q::High), cb);
            }),
            std::make_pair(std::string("init"), Error(Error::kNoError)));
  EXPECT_EQ(readWith([&](const auto& cb) {
              mManager->entries().getSegment(SegmentIdentifier(uri, Q::High, 0), cb);
            }).first,
            "fragment");
  const std::vector<TrackQualityEntry> tracks = mManager->getTracks(0);
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].quality, 3);

  Answers answers;
  // Asked to remove High, the manager must find the entry that says Unknown. If it looked for
  // completed.T1.High alone, the track would stay listed after its parts were gone.
  mManager->removal().removeTrackQuality(uri, 3, answers.callback());
  settle();
  EXPECT_THAT(answers.codes(), ElementsAre(Error::kNoError));
  EXPECT_FALSE(mManager->findTrack(uri, 0));
}

TEST_F(DownloadStoreManagerTest, RemoveTrackQualityAnswersOnce) {
  buildBoth();
  const TrackURI uri("zeln://T1");
  ASSERT_EQ(putManifest("zeln://T1", "mpd"), Error::kNoError);
  // Two whole copies in one store with one manifest between them, so that removing one shows what
  // belongs to a quality and what belongs to the track.
  for (Q quality : {Q::HD44, Q::UHD96}) {
    ASSERT_EQ(putSegment(InitSegmentIdentifier(uri, quality), "init"), Error::kNoError);
    ASSERT_EQ(putSegment(SegmentIdentifier(uri, quality, 0), "audio"), Error::kNoError);
    ASSERT_EQ(complete("zeln://T1", quality), Error::kNoError);
  }
  LogCapture capture;
  Answers answers;
  mManager->removal().removeTrackQuality(uri, 10, answers.callback());
  settle();
  // The completed entry and the parts go in one write, answered once.
  EXPECT_THAT(answers.codes(), ElementsAre(Error::kNoError));
  EXPECT_EQ(capture.containing("Removing T1.UHD96 from database").size(), 1u);
  // The answer drops from 10 to 4, the best copy that is left.
  EXPECT_EQ(mManager->getTrackQuality(uri), 4);
  EXPECT_EQ(readWith([&](const auto& cb) {
              mManager->entries().getSegment(SegmentIdentifier(uri, Q::HD44, 0), cb);
            }).first,
            "audio");
  // The manifest is kept under the track and not under a quality, so it must stay as long as
  // another copy needs it.
  EXPECT_EQ(readManifest("zeln://T1").first, "mpd");

  // The track is still there at HD44, so this failure is about the quality. The log line names it,
  // unlike the one for a track that is in no store.
  Answers missing;
  mManager->removal().removeTrackQuality(uri, 10, missing.callback());
  settle();
  EXPECT_THAT(missing.codes(), ElementsAre(Error::kContentNotFound));
  EXPECT_EQ(capture
                .containing("Could not find track zeln://T1 with quality UHD96 in any of the "
                            "databases")
                .size(),
            1u);
}

// A copy at one quality held by two stores (written again into the primary
// store while the older one stayed in a former location): it is whole only
// when both are, since a read takes whichever store comes first, and once
// the new copy is there the older one goes from every other store.
TEST_F(DownloadStoreManagerTest, ACopyInTwoStoresIsWholeOnlyWhenBothAreAndTheNewOneReplacesTheOld) {
  const fs::path former = mTemp / "former";
  seedStore(former, {{"T1.mpd", "mpd"},
                     {"T1.High.initSegment", "init"},
                     {"T1.High.0", "old fragment"},
                     {"completed.T1.High", ""}});
  build(primaryPath(), fs::path(), {former});
  const TrackURI uri("zeln://T1");
  // Finds the fragment's files by walking the folder, so the test doesn't depend on which segment
  // folder the store chose for them.
  const auto fragmentFiles = [](const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.path().filename() == "T1.High.0") files.push_back(entry.path());
    }
    return files;
  };
  ASSERT_EQ(fragmentFiles(former).size(), 1u);
  ASSERT_EQ(putManifest("zeln://T1", "mpd"), Error::kNoError);
  ASSERT_EQ(putSegment(InitSegmentIdentifier(uri, Q::High), "init"), Error::kNoError);
  ASSERT_EQ(putSegment(SegmentIdentifier(uri, Q::High, 0), "new fragment"), Error::kNoError);
  ASSERT_EQ(complete("zeln://T1", Q::High), Error::kNoError);
  // Both copies are whole at this point. Without this check, the false answers below could come
  // from the new copy and not from the cut file.
  EXPECT_TRUE(mManager->hasWholeFragments(uri, 3));

  // The older copy's file cut: whichever store the set visits first.
  test::writeBytes(fragmentFiles(former).at(0), "old");
  // The file shrinks from 12 bytes to 3 while its entry stays. The primary copy is still intact,
  // so the answer is false only because every store that holds the quality is checked.
  EXPECT_FALSE(mManager->hasWholeFragments(uri, 3));
  EXPECT_FALSE(mManager->hasWholeFragments(uri));

  Answers removed;
  // Removes the copies at quality 3 from every store except the one that the last argument names,
  // here the primary store. The new copy has to be complete there first, or the track would be
  // left without a whole copy.
  mManager->removal().removeOtherCopies(uri, 3, removed.callback(), false);
  settle();
  EXPECT_THAT(removed.codes(), ElementsAre(Error::kNoError));
  EXPECT_TRUE(fragmentFiles(former).empty());
  EXPECT_TRUE(mManager->hasWholeFragments(uri, 3));
  EXPECT_EQ(readWith([&](const auto& cb) {
              mManager->entries().getSegment(SegmentIdentifier(uri, Q::High, 0), cb);
            }),
            std::make_pair(std::string("new fragment"), Error(Error::kNoError)));
  EXPECT_EQ(readManifest("zeln://T1").first, "mpd");

  // With no other copy left (and no quickplay store, whose writes go to the
  // primary store) there is nothing to remove.
  Answers again;
  mManager->removal().removeOtherCopies(uri, 3, again.callback(), true);
  settle();
  EXPECT_THAT(again.codes(), ElementsAre(Error::kNoError));
  // The track is listed once, so the second call, which had nothing to remove, didn't take the
  // copy it was meant to keep.
  const std::vector<TrackQualityEntry> tracks = mManager->getTracks(0);
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].quality, 3);
}

// ---------------------------------------------------------------------------
// Listings and counts

TEST_F(DownloadStoreManagerTest, GetTracksFillsFromTheStoresInVisitingOrder) {
  // A page of 4 makes the first store, with three tracks, end inside a page and the second, with
  // five, run over one.
  buildBoth(4);
  // Three tracks in the store visited first, five in the other.
  const bool primaryFirst = storePaths().front() == primaryPath().string();
  const int32_t firstReason = primaryFirst ? 0 : kQuickPlayReason;
  const int32_t secondReason = primaryFirst ? kQuickPlayReason : 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(complete("zeln://A" + std::to_string(i), Q::HD44, firstReason), Error::kNoError);
  }
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(complete("zeln://B" + std::to_string(i), Q::UHD96, secondReason), Error::kNoError);
  }
  // The listing takes up to one page from each store in turn: three A tracks, then the first four
  // B tracks. The result has seven entries and can thus be longer than the page size.
  const auto entries = mManager->getTracks(0);
  EXPECT_THAT(trackUris(entries), ElementsAre("zeln://A0", "zeln://A1", "zeln://A2", "zeln://B0",
                                              "zeln://B1", "zeln://B2", "zeln://B3"));
  EXPECT_EQ(entries.front().quality, 4);
  EXPECT_EQ(entries.back().quality, 10);
  // Offsets skip whole pages: the first store's page counts as one.
  EXPECT_THAT(trackUris(mManager->getTracks(4)),
              ElementsAre("zeln://B0", "zeln://B1", "zeln://B2", "zeln://B3"));
  // Offset 8 skips two pages: the short one of the first store, which counts as a full 4, and then
  // B0 to B3. That leaves B4, and offset 12 lies past the end.
  EXPECT_THAT(trackUris(mManager->getTracks(8)), ElementsAre("zeln://B4"));
  EXPECT_TRUE(mManager->getTracks(12).empty());
  EXPECT_EQ(mManager->countCompletedTracks(), 8u);
}

// Here the offset counts single entries and not pages: starting at 2 among five tracks leaves
// three, although the page size is far larger.
TEST_F(DownloadStoreManagerTest, QuickplayTracksStartAtAnEntryOffset) {
  buildBoth();
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(complete("zeln://Q" + std::to_string(i), Q::Low, kQuickPlayReason), Error::kNoError);
  }
  EXPECT_THAT(trackUris(mManager->getQuickplayTracks(2)),
              ElementsAre("zeln://Q2", "zeln://Q3", "zeln://Q4"));
}

TEST_F(DownloadStoreManagerTest, CompletedMapIsNeverATrack) {
  // This key begins with "completed" but has no dot after it, so a search for that word alone
  // would pick it up as a track.
  seedStore(primaryPath(), {{"completed_map", "{}"}});
  build(primaryPath(), fs::path(), {}, 2);
  EXPECT_EQ(mManager->getAnyCompletedTrack(), "");
  EXPECT_TRUE(mManager->getTracks(0).empty());
  ASSERT_EQ(complete("zeln://T1", Q::HD44), Error::kNoError);
  // A dot sorts before an underscore, so the keys of T1 and T2 fill the first page of two and
  // completed_map falls on the second.
  ASSERT_EQ(complete("zeln://T2", Q::HD48), Error::kNoError);

  EXPECT_THAT(trackUris(mManager->getTracks(0)), ElementsAre("zeln://T1", "zeln://T2"));
  // With a page of 2 the marker key is on the second page: counted nowhere.
  EXPECT_EQ(mManager->countCompletedTracks(), 2u);
  const auto infos = mManager->getStorageInfo();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].completedTrackCount, 2);
  EXPECT_EQ(infos[0].path, primaryPath().string());
  EXPECT_EQ(mManager->getAnyCompletedTrack(), "zeln://T1");
  EXPECT_EQ(mManager->getTrackCountByQuality(4), 1);
  EXPECT_EQ(mManager->getTrackCountByQuality(5), 1);
  EXPECT_EQ(mManager->getTrackCountByQuality(6), 0);
}

TEST_F(DownloadStoreManagerTest, CountsByQualityPageThroughEveryStore) {
  // With a page of 3, the primary store's four entries need a second page, while the quickplay
  // store's three fill one page exactly. A count that stopped after the first page would miss an
  // entry.
  buildBoth(3);
  const std::vector<std::pair<Q, int32_t>> stored = {{Q::HD44, 0},
                                                     {Q::HD44, 0},
                                                     {Q::HD44, kQuickPlayReason},
                                                     {Q::UHD96, 0},
                                                     {Q::HD44, 0},
                                                     {Q::HD44, kQuickPlayReason},
                                                     {Q::Low, kQuickPlayReason}};
  for (size_t i = 0; i < stored.size(); ++i) {
    ASSERT_EQ(complete("zeln://T" + std::to_string(i), stored[i].first, stored[i].second),
              Error::kNoError);
  }
  // HD44 was stored for T0, T1, T2, T4 and T5: three in the primary store and two in the quickplay
  // store, which makes 5.
  EXPECT_EQ(mManager->getTrackCountByQuality(4), 5);
  EXPECT_EQ(mManager->getTrackCountByQuality(10), 1);
  EXPECT_EQ(mManager->getTrackCountByQuality(1), 1);
  EXPECT_EQ(mManager->getTrackCountByQuality(11), 0);
  EXPECT_EQ(mManager->countCompletedTracks(), 7u);
}

TEST_F(DownloadStoreManagerTest, FolderInfoCountsEveryFileInBytes) {
  build(primaryPath(), fs::path());
  const TrackURI uri("zeln://T1");
  ASSERT_EQ(putSegment(SegmentIdentifier(uri, Q::HD44, 0), std::string(5000, 's')),
            Error::kNoError);
  ASSERT_EQ(complete("zeln://T1", Q::HD44), Error::kNoError);
  const auto infos = mManager->getDownloadFolderInfo();
  ASSERT_EQ(infos.size(), 1u);
  // At least 5000 and not exactly: the folder's size also takes in the database's own files, whose
  // size the test can't know.
  EXPECT_GE(infos[0].size, 5000u);
  EXPECT_EQ(infos[0].completedTrackCount, 1);
}

TEST_F(DownloadStoreManagerTest, KeyTexts) {
  // The quality is the text after the last dot, so the id may hold dots itself: completed.a.b.HD44
  // gives 4. A name that isn't a quality, or a key without the dots, gives 0.
  const std::pair<const char*, int32_t> qualities[] = {
      {"completed.T1.UHD96", 10},
      {"completed.T1.Low", 1},
      {"completed_map", 0},
      {"completed.T1.Bogus", 0},
      {"completed.a.b.HD44", 4},
      // Recorded so by earlier downloads of tracks whose parts are keyed High.
      {"completed.T1.Unknown", 3}};
  for (const auto& [key, quality] : qualities) {
    EXPECT_EQ(DownloadStoreKeys::qualityFromCompletedKey(key), quality) << key;
  }
  // The id is what stands between the first dot and the last. "completed.T1" has a single dot, so
  // there is no id between two of them and no track comes back, as with completed_map.
  const std::pair<const char*, const char*> uris[] = {{"completed.T1.UHD96", "zeln://T1"},
                                                      {"completed.a.b.HD44", "zeln://a.b"},
                                                      {"completed_map", ""},
                                                      {"completed.T1", ""}};
  for (const auto& [key, uri] : uris) {
    EXPECT_EQ(DownloadStoreKeys::trackUriFromCompletedKey(key), uri) << key;
  }
  EXPECT_EQ(DownloadStoreKeys::stripSubstitutePrefix("substitute.T1"), "T1");
  EXPECT_EQ(DownloadStoreKeys::stripSubstitutePrefix("substitute."), "");
  // The closing dot belongs to the prefix: "completed.T1." matches completed.T1.HD44 but not
  // completed.T10.HD44, so a search for one id doesn't catch a longer one.
  EXPECT_EQ(DownloadStoreKeys::makeCompletedTrackPrefix(TrackURI("zeln://T1")), "completed.T1.");
}

}  // namespace
}  // namespace plenkor
