// The process-wide front of the download stores: its state, the answers of
// an uninitialised front, the page size it chooses and its timing test.
#include "storage/DownloadStorage.h"

#include "storage/CompletedIdentifier.h"
#include "storage/DownloadStorageConfig.h"
#include "storage/InitSegmentIdentifier.h"
#include "storage/ManifestIdentifier.h"
#include "storage/SegmentIdentifier.h"
#include "storage/SubstituteIdentifier.h"
#include "support/DownloadStoreTestSupport.h"
#include "support/LogCapture.h"
#include "support/ScopedSettings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace plenkor {
namespace {

namespace fs = std::filesystem;
using Q = PlayerAudioQuality;
using test::Answers;
using ::testing::ElementsAre;

// Drives the static download storage front through its states: not initialised, running, shut down
// and initialised again. A table pairs each operation with its log line and neutral answer, and
// one function runs that table before initialisation and again after shutdown. The other tests
// open stores in a temporary folder and write through callbacks, whose answers are collected and
// read once settle() has let the work finish. The front is shared by the whole process, so the
// fixture shuts it down after each test.
constexpr int32_t kQuickPlay = 8;

class DownloadStorageTest : public test::DownloadStoreFixture {
 protected:
  void TearDown() override {
    // The instance is static and would otherwise outlive the test, with its stores still open on
    // this test's folders.
    DownloadStorage::shutdown();
    test::DownloadStoreFixture::TearDown();
  }

  // A cap of 0 means no cap. Calling this twice gives the same two folders, so a later
  // initialize() finds what an earlier one stored.
  DownloadStorageConfig config(int32_t maximumPageSize = 0) {
    DownloadStorageConfig made;
    made.primaryDownloadStoragePath = mTemp / "primary";
    made.quickplayStoragePath = mTemp / "quickplay";
    made.maximumPageSize = maximumPageSize;
    fs::create_directories(made.quickplayStoragePath);
    return made;
  }

  // Marks count different tracks as completed, from T1000 upwards: 101 gives T1000 to T1100.
  // Returns the last error met, or kNoError if there was none, so one failure is not hidden by
  // later successes.
  Error completeQuickplay(int count) {
    Error last = Error::kNoError;
    for (int i = 0; i < count; ++i) {
      // New for each track, so that at(0) below is this track's answer.
      Answers answers;
      DownloadStorage::setCompletedTracks(
          CompletedIdentifier(TrackURI("zeln://T" + std::to_string(1000 + i)), Q::Low), kQuickPlay,
          answers.callback());
      // The write is answered asynchronously; without this, at(0) could find no answer and throw.
      settle();
      if (answers.get().at(0).second != Error::kNoError) last = answers.get().at(0).second;
    }
    return last;
  }
};

// One operation of the front as seen uninitialised: its line and whether it
// answered neutrally. The queries are asked by any host that makes no
// download storage, for every track it plays: their line is a note, said
// once. The other operations wanted a store that is not there: an error.
struct UninitialisedCase {
  const char* message;
  std::function<bool()> answersNeutrally;
  // The kind of a case follows from its text. A query whose message does not match the set exactly
  // would be held to the rules for errors.
  bool isQuery() const { return queryMessages().count(message) != 0; }
  static const std::set<std::string>& queryMessages();
};

const std::set<std::string>& UninitialisedCase::queryMessages() {
  // There are fewer messages than queries: storage info and completed tracks share one line, and
  // so do the tracks of both stores.
  static const std::set<std::string> messages = {
      "Attempted to get primary db and the quickplay db sizes on uninitialized Download storage",
      "Attempted to get size of uninitialized Download storage",
      "Attempted to get quickplay size of uninitialized Download storage",
      "Attempted to get download folder info from uninitialized Download storage",
      "Attempted to get storage info from uninitialized Download storage",
      "Attempted to get track quality in DownloadStorage on an uninitialized instance.",
      "Attempted to find track in DownloadStorage on an uninitialized instance.",
      "Attempting to see if a track exists in the quickplay store on an uninitialized instance",
      "Trying to get the track count of an uninitialized instance",
      "Attempted to count track in DownloadStorage on an uninitialized instance.",
      "Attempted to get tracks in DownloadStorage on an uninitialized instance.",
      "Trying to get all substitute zelns on an uninitialized instance.",
      "Attempting to check the merge status of an uninitialized instance",
  };
  return messages;
}

// The answers are read right after the call with no settling, so the callback must have run before
// the call returned. A late answer, a second one, or any text with the error counts as wrong.
bool answeredNotInitialised(const std::function<void(const DownloadStorage::Callback&)>& call) {
  Answers answers;
  call(answers.callback());
  const auto got = answers.get();
  return got.size() == 1 && got[0].first.empty() && got[0].second == Error::kEngineNotInitialized;
}

std::vector<UninitialisedCase> uninitialisedCases() {
  // Captured by value in the cases, because they run after this function has returned.
  const TrackURI uri("zeln://T1");
  using CB = DownloadStorage::Callback;
  // The arguments matter little, with two exceptions. The track count is asked for HD44 because
  // the unknown quality throws in every state. A negative offset must still give the uninitialised
  // line here, not the one about an invalid page.
  return {
      {"Attempted to get primary db and the quickplay db sizes on uninitialized Download storage",
       [] { return DownloadStorage::getDatabaseSizes() == 0; }},
      {"Attempted to get size of uninitialized Download storage",
       [] { return DownloadStorage::getSize() == 0; }},
      {"Attempted to get quickplay size of uninitialized Download storage",
       [] { return DownloadStorage::getQuickplaySize() == 0; }},
      {"Attempted to get download folder info from uninitialized Download storage",
       [] { return DownloadStorage::getDownloadFolderInfo().empty(); }},
      {"Attempted to get storage info from uninitialized Download storage",
       [] { return DownloadStorage::getStorageInfo().empty(); }},
      {"Attempted to get storage info from uninitialized Download storage",
       [] { return DownloadStorage::getCompletedTracks().empty(); }},
      {"Attempted to get track quality in DownloadStorage on an uninitialized instance.",
       [uri] { return DownloadStorage::getTrackQuality(uri) == Q::Unknown; }},
      {"Attempted to find track in DownloadStorage on an uninitialized instance.",
       [uri] { return !DownloadStorage::findTrack(uri, Q::Unknown); }},
      {"Attempting to see if a track exists in the quickplay store on an uninitialized instance",
       [uri] { return !DownloadStorage::isTrackInQuickplayStore(uri, Q::Low); }},
      {"Trying to get the track count of an uninitialized instance",
       [] { return DownloadStorage::getTrackCount(Q::HD44) == 0; }},
      {"Attempted to count track in DownloadStorage on an uninitialized instance.",
       [] { return DownloadStorage::countCompletedTracks() == 0; }},
      {"Attempted to get tracks in DownloadStorage on an uninitialized instance.",
       [] { return DownloadStorage::getTracks(-1).empty(); }},
      {"Attempted to get tracks in DownloadStorage on an uninitialized instance.",
       [] { return DownloadStorage::getQuickplayTracks(0).empty(); }},
      {"Trying to get all substitute zelns on an uninitialized instance.",
       [] { return DownloadStorage::getAllSubstituteZelns().empty(); }},
      {"Attempting to check the merge status of an uninitialized instance",
       [] { return !DownloadStorage::isMergeInProgress(); }},
      {"Attempted to get manifest in DownloadStorage on an uninitialized instance.",
       [uri] {
         // Capturing by reference is enough here, since the call is over before the enclosing
         // function returns.
         return answeredNotInitialised(
             [&](const CB& cb) { DownloadStorage::getManifest(ManifestIdentifier(uri), cb); });
       }},
      {"Attempted to get init segment in DownloadStorage on an uninitialized instance.",
       [uri] {
         return answeredNotInitialised([&](const CB& cb) {
           DownloadStorage::getInitSegment(InitSegmentIdentifier(uri, Q::HD44), cb);
         });
       }},
      {"Attempted to get segment in DownloadStorage on an uninitialized instance.",
       [uri] {
         return answeredNotInitialised([&](const CB& cb) {
           DownloadStorage::getSegment(SegmentIdentifier(uri, Q::HD44, 3), cb);
         });
       }},
      {"Attempted to get substitute ZELN from an uninitialized DownloadStorage object.",
       [uri] {
         return answeredNotInitialised([&](const CB& cb) {
           DownloadStorage::getSubstituteZeln(SubstituteIdentifier(uri), cb);
         });
       }},
      {"Attempted to set the completed list of tracks on an uninitialized DownloadStorage "
       "instance",
       [uri] {
         return answeredNotInitialised([&](const CB& cb) {
           DownloadStorage::setCompletedTracks(CompletedIdentifier(uri, Q::HD44), 0, cb);
         });
       }},
      {"Attempted to set manifest in DownloadStorage on an uninitialized instance.",
       [uri] {
         return answeredNotInitialised([&](const CB& cb) {
           DownloadStorage::setManifest(ManifestIdentifier(uri), 0, "mpd", cb);
         });
       }},
      {"Attempted to set segment in DownloadStorage on an uninitialized instance.",
       [uri] {
         return answeredNotInitialised([&](const CB& cb) {
           DownloadStorage::setSegment(SegmentIdentifier(uri, Q::HD44, 3), 0, "bytes", cb);
         });
       }},
      {"Attempted to set the substitute ZELN before DownloadStorage is initialized.",
       [uri] {
         return answeredNotInitialised([&](const CB& cb) {
           DownloadStorage::setSubstituteZeln(SubstituteIdentifier(uri), "S1", cb);
         });
       }},
      {"Attempted to remove track zeln://T1 in DownloadStorage on an uninitialized instance.",
       [uri] {
         return answeredNotInitialised(
             [&](const CB& cb) { DownloadStorage::removeTrack(uri, cb, false); });
       }},
      {"Attempted to remove track quality zeln://T1 in DownloadStorage on an uninitialized "
       "instance.",
       [uri] {
         return answeredNotInitialised(
             [&](const CB& cb) { DownloadStorage::removeTrackQuality(uri, Q::HD44, cb); });
       }},
      {"Attempted to remove track quality zeln://T1 in DownloadStorage on an uninitialized "
       "instance.",
       [uri] {
         // Shares its line with removeTrackQuality(). Each case is counted in its own capture, so
         // the two do not add up.
         return answeredNotInitialised(
             [&](const CB& cb) { DownloadStorage::removeEndedDownload(uri, Q::HD44, cb); });
       }},
      {"Attempted to merge on an uninitialized primary",
       [] {
         // The merge callback takes a path instead of text, so answeredNotInitialised() does not
         // fit. The path must be the location that was passed in.
         std::vector<std::pair<fs::path, Error>> answers;
         DownloadStorage::merge("/some/location", {}, [&](const fs::path& p, const Error& e) {
           answers.emplace_back(p, e);
         });
         return answers.size() == 1 && answers[0].first == "/some/location" &&
                answers[0].second == Error::kEngineNotInitialized;
       }},
      {"Attempted to merge on an uninitialized primary",
       [] {
         // This merge is given a track and no location, so the path in its answer is empty.
         std::vector<std::pair<fs::path, Error>> answers;
         DownloadStorage::mergeSecondaryStore(
             "T1", 4, {}, [&](const fs::path& p, const Error& e) { answers.emplace_back(p, e); });
         return answers.size() == 1 && answers[0].first.empty() &&
                answers[0].second == Error::kEngineNotInitialized;
       }},
      {"Cannot run perfTest on an uninitialized Download storage",
       [] {
         // There is no return value or callback to judge, so this case rests on its log line.
         DownloadStorage::perfTest("/nowhere", "/nowhere/resource");
         return true;
       }},
  };
}

// Each operation is called twice: an error line each time, a query's note
// once in the whole state.
void expectUninitialisedAnswers(const char* state) {
  SCOPED_TRACE(state);
  EXPECT_FALSE(DownloadStorage::isInitialized());
  // Spans all cases, while the capture inside the loop sees one case. The once-only notes can be
  // counted only over the whole run.
  LogCapture wholeState;
  for (const UninitialisedCase& c : uninitialisedCases()) {
    LogCapture capture;
    EXPECT_TRUE(c.answersNeutrally()) << c.message;
    EXPECT_TRUE(c.answersNeutrally()) << c.message;
    // A query's note may have been used up by an earlier case with the same message, so it is not
    // counted here.
    if (c.isQuery()) continue;
    const auto lines = capture.containing(c.message);
    ASSERT_EQ(lines.size(), 2u) << c.message;
    for (const CapturedRecord& line : lines)
      EXPECT_EQ(line.level, PlayerLogLevel::Error) << c.message;
  }
  for (const std::string& message : UninitialisedCase::queryMessages()) {
    const auto lines = wholeState.containing(message);
    // Storage info, for example, is asked for four times, twice by each of two cases, and still
    // leaves one line.
    ASSERT_EQ(lines.size(), 1u) << message;
    EXPECT_EQ(lines[0].level, PlayerLogLevel::Info) << message;
  }
}

TEST_F(DownloadStorageTest, UninitialisedAndShutDownEachCallLogsItsLineAndAnswersNeutrally) {
  expectUninitialisedAnswers("before initialize");
  DownloadStorage::initialize(config());
  ASSERT_TRUE(DownloadStorage::isInitialized());
  DownloadStorage::shutdown();
  // Expects each note once more, so being initialised in between must make the front ready to say
  // them again.
  expectUninitialisedAnswers("after shutdown");
  // A second shutdown with nothing left to close has to be harmless.
  DownloadStorage::shutdown();
  EXPECT_FALSE(DownloadStorage::isInitialized());
}

// Unlike the other refused operations, this one passes the given folder back as the text of its
// answer. The vector is read without settling, so the answer has to come within the call.
TEST_F(DownloadStorageTest, ClearWithoutAnInstanceAnswersWithThePath) {
  std::vector<std::pair<std::string, Error>> answers;
  DownloadStorage::clear(mTemp / "primary", [&](const std::string& text, const Error& error) {
    answers.emplace_back(text, error);
  });
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].first, (mTemp / "primary").string());
  EXPECT_EQ(answers[0].second, Error::kEngineNotInitialized);
}

TEST_F(DownloadStorageTest, TrackCountForAnyQualityIsRefusedInEveryState) {
  EXPECT_THROW(DownloadStorage::getTrackCount(Q::Unknown), std::runtime_error);
  DownloadStorage::initialize(config());
  // Begins after the uninitialised attempt, so the single line belongs to the initialised one.
  LogCapture capture;
  EXPECT_THROW(DownloadStorage::getTrackCount(Q::Unknown), std::runtime_error);
  EXPECT_EQ(capture.containing("Attempted to get track number count for quality auto.").size(), 1u);
}

TEST_F(DownloadStorageTest, NegativeOffsetsAreRefusedWhenInitialised) {
  DownloadStorage::initialize(config());
  LogCapture capture;
  // The result is empty, as for a store without tracks; the log line is what tells a refusal
  // apart.
  EXPECT_TRUE(DownloadStorage::getTracks(-1).empty());
  EXPECT_TRUE(DownloadStorage::getQuickplayTracks(-1).empty());
  EXPECT_EQ(capture.containing("Attempted to get an invalid page # to getTracks").size(), 1u);
  EXPECT_EQ(capture.containing("Attempted to get an invalid page # to getQuickplayTracks").size(),
            1u);
}

TEST_F(DownloadStorageTest, TheCapLowersThePageSizeButNeverRaisesIt) {
  {
    // The setting at its default: a cap of 100 holds.
    DownloadStorage::initialize(config(100));
    // One track more than the cap, so that the first page is full and something is left over. The
    // argument of getQuickplayTracks() is an offset in tracks: starting at 100 leaves exactly one.
    ASSERT_EQ(completeQuickplay(101), Error::kNoError);
    EXPECT_EQ(DownloadStorage::getQuickplayTracks(0).size(), 100u);
    EXPECT_EQ(DownloadStorage::getQuickplayTracks(100).size(), 1u);
    // The stores are closed but their files remain. The loop below reads the same 101 tracks, more
    // than any page size it expects, so the number returned is the page size.
    DownloadStorage::shutdown();
  }
  // The logger hears of loaded settings on the main thread.
  createPool(Dispatcher::kMainThread);
  test::ScopedSettings settings(R"({"zarnel": {"database": {"pageSizeThreshold": 5}}})");
  // cap -> page size, with the setting at 5 (the default case is 49620 in
  // place of 5: 0 or 60000 leave it alone).
  const std::pair<int32_t, size_t> cases[] = {{3, 3}, {5, 5}, {0, 5}, {6, 5}, {60000, 5}};
  for (const auto& [cap, pageSize] : cases) {
    // Each pass replaces the running instance, which makes the new cap take effect.
    DownloadStorage::initialize(config(cap));
    EXPECT_EQ(DownloadStorage::getQuickplayTracks(0).size(), pageSize) << cap;
  }
}

TEST_F(DownloadStorageTest, ASecondInitializeClosesTheFirstStoresAndReopensThem) {
  const DownloadStorageConfig first = config();
  DownloadStorage::initialize(first);
  Answers written;
  DownloadStorage::setManifest(ManifestIdentifier(TrackURI("zeln://T1")), 0, "kept",
                               written.callback());
  DownloadStorage::setCompletedTracks(CompletedIdentifier(TrackURI("zeln://T1"), Q::HD48), 0,
                                      written.callback());
  settle();
  // Both writes must have succeeded before the reopening, or the checks after it would say nothing
  // about what survived.
  ASSERT_THAT(written.codes(), ElementsAre(Error::kNoError, Error::kNoError));

  bool completed = false;
  // The same folders open again only if the first instance let go of them.
  DownloadStorage::initialize(first, [&] { completed = true; });
  // Checked without settling, so the callback has to run before initialize() returns.
  EXPECT_TRUE(completed);
  // One entry for each of the two configured folders.
  EXPECT_EQ(DownloadStorage::getStorageInfo().size(), 2u);
  EXPECT_EQ(DownloadStorage::getTrackQuality(TrackURI("zeln://T1")), Q::HD48);
  Answers read;
  DownloadStorage::getManifest(ManifestIdentifier(TrackURI("zeln://T1")), read.callback());
  settle();
  ASSERT_EQ(read.get().size(), 1u);
  // The content has to come from the files, since the instance that wrote it is gone.
  EXPECT_EQ(read.get()[0].first, "kept");
}

TEST_F(DownloadStorageTest, QueriesOfAnInvalidTrackUriFindNothing) {
  DownloadStorage::initialize(config());
  const TrackURI invalid("nonsense");
  // A text that is no track URI gives the same answers as an unknown track, and none of the three
  // calls may throw.
  EXPECT_EQ(DownloadStorage::getTrackQuality(invalid), Q::Unknown);
  EXPECT_FALSE(DownloadStorage::findTrack(invalid, Q::Unknown));
  EXPECT_FALSE(DownloadStorage::isTrackInQuickplayStore(invalid, Q::HD44));
}

TEST_F(DownloadStorageTest, ReadersOnThreeThreadsWhileInitializeAndShutdownAlternate) {
  const DownloadStorageConfig settings = config();
  DownloadStorage::initialize(settings);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&stop] {
      const TrackURI uri("zeln://T1");
      // The results are ignored because they depend on timing: a reader may meet a running front
      // or one that is shut down. The test fails through a crash, a hang or an error from a thread
      // checker.
      while (!stop.load()) {
        DownloadStorage::findTrack(uri, Q::Unknown);
        DownloadStorage::getTracks(0);
        DownloadStorage::getStorageInfo();
        DownloadStorage::isTrackInQuickplayStore(uri, Q::Unknown);
      }
    });
  }
  // Each round ends with initialize(), which is why the front must be initialised at the end.
  for (int round = 0; round < 10; ++round) {
    DownloadStorage::shutdown();
    DownloadStorage::initialize(settings);
  }
  // Has to come before the joins, since the readers loop until they see it.
  stop.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_TRUE(DownloadStorage::isInitialized());
}

TEST_F(DownloadStorageTest, PerfTestWorksOnlyInAFolderOfItsOwn) {
  DownloadStorage::initialize(config());
  // The store's per-write trace lines would only slow the test down.
  Log::instance().setLogLevel(PlayerLogLevel::Info);
  const fs::path work = mTemp / "work";
  fs::create_directories(work);
  // Stands for something the caller already had in the folder, which the timing test must leave
  // alone.
  test::writeBytes(work / "keep.txt", "caller's file");

  LogCapture capture;
  // No resource file: nothing happens.
  onIO([&] { DownloadStorage::perfTest(work.string(), (mTemp / "missing").string()); });
  // The missing resource has to stop the run before its first write test, not fall back to a
  // substitute text.
  EXPECT_TRUE(capture.containing("============ Write Test").empty());

  // Ten characters, which is the "10 byte size" in the log lines below.
  test::writeBytes(mTemp / "resource.txt", "0123456789");
  onIO([&] { DownloadStorage::perfTest(work.string(), (mTemp / "resource.txt").string()); });
  EXPECT_EQ(capture.containing("============ Write Test with 30000 writes of 10 byte size").size(),
            3u);
  EXPECT_EQ(capture.containing("============ Read Test with 30000 reads of 10 byte size").size(),
            3u);
  // Three write tests and three read tests, each with its own total.
  EXPECT_EQ(capture.containing("Total time after test finishes: ").size(), 6u);
  EXPECT_EQ(capture.containing("File count: ").size(), 3u);
  // Only what it made is gone.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(work)) left.push_back(entry.path().filename());
  // Compares the whole listing, so both a lost "keep.txt" and a leftover file or folder would
  // fail.
  EXPECT_THAT(left, ElementsAre("keep.txt"));
}

TEST_F(DownloadStorageTest, AnUnreadableResourceFileGivesTheStandInText) {
  LogCapture capture;
  // Works without initialize(). A failed load gives usable text instead of an error, so a caller
  // that must notice a missing file has to look for it first.
  EXPECT_EQ(DownloadStorage::loadResourceFile(mTemp / "missing"), "small amount of data to write");
  EXPECT_EQ(capture.containing("Could not load resource file").size(), 1u);
  test::writeBytes(mTemp / "resource.txt", "payload");
  EXPECT_EQ(DownloadStorage::loadResourceFile(mTemp / "resource.txt"), "payload");
  EXPECT_EQ(capture.containing("Loaded resource file payload").size(), 1u);
}

}  // namespace
}  // namespace plenkor
