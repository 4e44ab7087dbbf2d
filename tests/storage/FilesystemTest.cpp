#include "storage/Filesystem.h"

#include "core/Log.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"
#include "support/StorageTestSupport.h"
#include "support/TestVolume.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace plenkor {
namespace {

namespace fs = std::filesystem;
using test::FakeVolume;
using test::TempDir;
using test::writeBytes;
using ::testing::HasSubstr;

// Google Test builds a new fixture object for each test, so tests share neither the temporary
// folder nor its contents. Members are constructed before SetUp runs, which means mLevel already
// exists when the log level is changed.
class FilesystemTest : public ::testing::Test {
 protected:
  // Some tests match records as low as Trace and Debug, so the level has to admit them before the
  // helper under test runs.
  void SetUp() override { Log::instance().setLogLevel(PlayerLogLevel::Trace); }

  LogLevelGuard mLevel;
  TempDir mTemp;
};

// The starting value 12345 makes the reset visible: with 0, a helper that left the total untouched
// would pass as well.
TEST_F(FilesystemTest, FolderSizeOfMissingFolderResetsTheTotal) {
  uint64_t total = 12345;
  Filesystem::getFolderSize(mTemp / "missing", total, false);
  EXPECT_EQ(total, 0u);
}

// Only the 100-byte .sst and the 20-byte .log count, giving 120. The .sst inside b5 has a matching
// suffix but lies one level down, so descending into it would give 1120.
TEST_F(FilesystemTest, DatabaseSizeCountsOnlyTopLevelTablesAndLogs) {
  writeBytes(mTemp / "000012.sst", std::string(100, 'a'));
  writeBytes(mTemp / "000013.log", std::string(20, 'b'));
  writeBytes(mTemp / "MANIFEST-000004", std::string(7, 'c'));
  writeBytes(mTemp / "CURRENT", "MANIFEST-000004\n");
  fs::create_directory(mTemp / "b5");
  writeBytes(mTemp / "b5" / "inner.sst", std::string(1000, 'd'));

  LogCapture capture;
  uint64_t total = 0;
  Filesystem::getDatabaseSize(mTemp.path(), total);
  EXPECT_EQ(total, 120u);
  // The manifest, the pointer file and the sub-folder are named at trace.
  EXPECT_EQ(capture.containing("not counted as part of the database").size(), 3u);
  // Skipped entries are a normal part of a database folder, so they must stay at Trace and not
  // appear as warnings.
  for (const CapturedRecord& record : capture.containing("not counted as part of the database")) {
    EXPECT_EQ(record.level, PlayerLogLevel::Trace);
  }
}

// An existing folder is added to the caller's total rather than replacing it: 100 + 3 + 5 + 11 =
// 119. A missing folder, by contrast, sets the total to 0.
TEST_F(FilesystemTest, FolderSizeAddsFilesAtAnyDepthToTheGivenTotal) {
  fs::create_directories(mTemp / "a" / "b" / "c");
  writeBytes(mTemp / "top", std::string(3, 'x'));
  writeBytes(mTemp / "a" / "one", std::string(5, 'x'));
  writeBytes(mTemp / "a" / "b" / "c" / "deep", std::string(11, 'x'));
  uint64_t total = 100;
  Filesystem::getFolderSize(mTemp.path(), total, false);
  EXPECT_EQ(total, 119u);
}

TEST_F(FilesystemTest, FolderSizeDoesNotFollowSymbolicLinks) {
  const fs::path outside = mTemp / "outside";
  fs::create_directory(outside);
  writeBytes(outside / "big", std::string(5000, 'x'));
  const fs::path measured = mTemp / "measured";
  fs::create_directory(measured);
  writeBytes(measured / "own", std::string(10, 'x'));
  // A loop back to the folder itself and links to data outside it.
  fs::create_directory_symlink(measured, measured / "loop");
  fs::create_directory_symlink(outside, measured / "elsewhere");
  fs::create_symlink(outside / "big", measured / "link-to-big");

  // Just the 10 bytes of "own" may count. Following either outside link would add 5000, and
  // following "loop" would visit the same folder again.
  uint64_t total = 0;
  Filesystem::getFolderSize(measured, total, false);
  EXPECT_EQ(total, 10u);
}

// Both limits are strict: current plus bytes must stay below the maximum, and what remains after
// the write must exceed the minimum free. With 10000 available and 100 to write, 9900 remain, so a
// minimum of 9900 refuses and 9899 accepts.
TEST_F(FilesystemTest, HasSpaceForRefusesAtEveryBoundary) {
  struct Case {
    const char* name;
    uint64_t available;
    uint64_t bytes;
    uint64_t current;
    uint64_t maximum;
    uint64_t minimumFree;
    bool expected;
  };
  // The largest 64-bit value serves as "no maximum", leaving the free-space rule to decide in the
  // rows that use it, apart from the last one.
  const uint64_t none = UINT64_MAX;
  // Two rows guard against unsigned wrap-around. Computing 1500 - 2000 directly would yield a huge
  // remainder, and UINT64_MAX - 50 + 100 would wrap to 49, which looks far below any maximum. Both
  // must be refused.
  const Case cases[] = {
      {"room to spare", 10000, 100, 0, none, 1000, true},
      {"current plus bytes equals the maximum", 10000, 100, 900, 1000, 0, false},
      {"current plus bytes just below the maximum", 10000, 100, 899, 1000, 0, true},
      {"what is left equals the minimum free", 10000, 100, 0, none, 9900, false},
      {"what is left is one above the minimum", 10000, 100, 0, none, 9899, true},
      {"bytes exceed the available space", 1500, 2000, 0, none, 0, false},
      {"bytes exactly the available space", 2000, 2000, 0, none, 0, false},
      {"a current size near the top does not wrap", 10000, 100, UINT64_MAX - 50, none, 0, false},
  };
  // The first volume figure is twice the available one so that it never falls below it. The row
  // name is streamed into the expectation to identify a failing case.
  for (const Case& c : cases) {
    const FakeVolume volume(c.available * 2, c.available);
    EXPECT_EQ(Filesystem::hasSpaceFor(mTemp / "file", c.bytes, c.current, c.maximum, c.minimumFree,
                                      volume),
              c.expected)
        << c.name;
  }
}

// When the volume cannot be queried, the helpers let work go on: space is granted and the disk is
// not called full.
TEST_F(FilesystemTest, UnmeasurableVolumeHasNoLimitAndIsNotFull) {
  // The returned space_info holds only zeros, which would read as a full disk, so the answer has
  // to come from the error code and not from the numbers.
  const test::FunctionVolume volume([](const fs::path&, std::error_code& error) {
    error = std::make_error_code(std::errc::io_error);
    return fs::space_info{};
  });
  EXPECT_TRUE(Filesystem::hasSpaceFor(mTemp / "file", 1u << 30, 0, UINT64_MAX, 1u << 30, volume));
  EXPECT_FALSE(Filesystem::isDiskFull(mTemp.path(), volume));
}

TEST_F(FilesystemTest, DiskIsFullWhenNothingIsFreeOrAvailable) {
  FakeVolume volume(1000, 10);
  EXPECT_FALSE(Filesystem::isDiskFull(mTemp.path(), volume));
  // One zero among the last two figures is enough: (1000, 0, 10) and (1000, 10, 0) both count as
  // full, while the other figure is still 10.
  volume.set(1000, 0, 10);
  EXPECT_TRUE(Filesystem::isDiskFull(mTemp.path(), volume));
  volume.set(1000, 10, 0);
  EXPECT_TRUE(Filesystem::isDiskFull(mTemp.path(), volume));
}

// Depends on the machine running it: the volume holding the temporary folder needs at least 2
// bytes available, because 1 byte is requested and more than 0 must remain.
TEST_F(FilesystemTest, RealVolumeIsMeasured) {
  EXPECT_TRUE(Filesystem::hasSpaceFor(mTemp / "file", 1, 0, UINT64_MAX, 0, VolumeSpace::system()));
  EXPECT_FALSE(Filesystem::isDiskFull(mTemp.path(), VolumeSpace::system()));
}

TEST_F(FilesystemTest, CachedFilePathFindsAnExistingFolderWithoutCreating) {
  fs::create_directory(mTemp / "Customer");
  writeBytes(mTemp / "Customer" / "kept", "x");
  LogCapture capture;
  EXPECT_EQ(Filesystem::getCachedFilePath(mTemp.path(), "Customer"), mTemp / "Customer");
  // The logged result is 1 although the folder already existed, so it does not mean that a folder
  // was newly made.
  EXPECT_EQ(capture
                .containing("Creating/Getting the cached file path: " +
                            (mTemp / "Customer").string() + ", with result: 1")
                .size(),
            1u);
  EXPECT_EQ(capture
                .containing("For getCachedFilePath, the file path passed in is: " +
                            mTemp.path().string() + ", folder name: Customer")
                .size(),
            1u);
  EXPECT_TRUE(fs::exists(mTemp / "Customer" / "kept"));
}

TEST_F(FilesystemTest, CachedFilePathCreatesOneLevel) {
  EXPECT_EQ(Filesystem::getCachedFilePath(mTemp.path(), "Metrics"), mTemp / "Metrics");
  EXPECT_TRUE(fs::is_directory(mTemp / "Metrics"));
}

// Just the last path component may be created. With the root absent the call fails, returns an
// empty path, and leaves no partial "no" folder behind.
TEST_F(FilesystemTest, CachedFilePathUnderMissingRootIsEmpty) {
  LogCapture capture;
  EXPECT_TRUE(Filesystem::getCachedFilePath(mTemp / "no" / "root", "Metrics").empty());
  const auto errors =
      capture.containing("Cannot create folder for cache folder Metrics, exception: ");
  // ASSERT ends the test here on a mismatch, so errors[0] is never read from an empty result.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, PlayerLogLevel::Error);
  EXPECT_FALSE(fs::exists(mTemp / "no"));
}

TEST_F(FilesystemTest, CachedFilePathRefusesANameWithANulByte) {
  LogCapture capture;
  // The explicit length 9 keeps the NUL inside the string; building it from the literal alone
  // would stop at "Cus". A helper that passed the name on as a C string would create that shorter
  // folder, which the last check rules out.
  EXPECT_TRUE(Filesystem::getCachedFilePath(mTemp.path(), std::string("Cus\0tomer", 9)).empty());
  EXPECT_EQ(capture.containing("Cannot create folder for cache folder").size(), 1u);
  EXPECT_FALSE(fs::exists(mTemp / "Cus"));
}

// False has two meanings: nothing needed creating, which is silent, or creation failed, which is
// logged. Callers cannot tell them apart by the return value.
TEST_F(FilesystemTest, CreateDirectoriesAnswersWhetherAFolderWasMade) {
  EXPECT_TRUE(Filesystem::createDirectories(mTemp / "x" / "y" / "z"));
  EXPECT_TRUE(fs::is_directory(mTemp / "x" / "y" / "z"));
  {
    LogCapture capture;
    EXPECT_FALSE(Filesystem::createDirectories(mTemp / "x" / "y"));
    EXPECT_FALSE(Filesystem::createDirectories(fs::path()));
    EXPECT_TRUE(capture.records().empty());
  }
  // A regular file used as a parent makes creation fail whatever the permissions are.
  writeBytes(mTemp / "file", "x");
  LogCapture capture;
  EXPECT_FALSE(Filesystem::createDirectories(mTemp / "file" / "below"));
  EXPECT_EQ(capture
                .containing("Could not create directories for path: " +
                            (mTemp / "file" / "below").string())
                .size(),
            1u);
}

TEST_F(FilesystemTest, CountFilesCountsEntriesOfOneLevel) {
  writeBytes(mTemp / "a", "x");
  writeBytes(mTemp / "b", "x");
  fs::create_directories(mTemp / "c" / "d");
  // The folder "c" counts as one entry and its child "d" is not counted, hence 3.
  EXPECT_EQ(Filesystem::countFiles(mTemp.path()), 3);

  LogCapture capture;
  EXPECT_EQ(Filesystem::countFiles(mTemp / "missing"), 0);
  const auto lines = capture.containing("Ran into an error while counting the files in " +
                                        (mTemp / "missing").string() + " ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, PlayerLogLevel::Debug);
}

// A return of 0 is ambiguous between an empty and a missing file; the log line is what marks the
// failure.
TEST_F(FilesystemTest, FileSizeOfMissingFileIsZeroAndLogged) {
  writeBytes(mTemp / "seven", "1234567");
  EXPECT_EQ(Filesystem::getFileSize(mTemp / "seven"), 7u);
  LogCapture capture;
  EXPECT_EQ(Filesystem::getFileSize(mTemp / "missing"), 0u);
  EXPECT_EQ(capture
                .containing("Received a bad error code when getting file size for " +
                            (mTemp / "missing").string() + ". Code: ")
                .size(),
            1u);
}

TEST_F(FilesystemTest, RemoveFileAnswersWhetherSomethingWasRemoved) {
  writeBytes(mTemp / "file", "x");
  {
    LogCapture capture;
    EXPECT_TRUE(Filesystem::removeFile(mTemp / "file"));
    // Removing something already gone returns false without logging, so repeated removal is
    // harmless.
    EXPECT_FALSE(Filesystem::removeFile(mTemp / "file"));
    EXPECT_TRUE(capture.records().empty());
  }
  fs::create_directory(mTemp / "full");
  writeBytes(mTemp / "full" / "inside", "x");
  LogCapture capture;
  // A folder with contents is refused with a Warning and left in place; removeAll is the call that
  // deletes it along with its contents.
  EXPECT_FALSE(Filesystem::removeFile(mTemp / "full"));
  const auto lines =
      capture.containing(", could not remove the file at the path " + (mTemp / "full").string());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, PlayerLogLevel::Warning);

  Filesystem::removeAll(mTemp / "full");
  EXPECT_FALSE(fs::exists(mTemp / "full"));
}

TEST_F(FilesystemTest, RenameReplacesADifferentTarget) {
  writeBytes(mTemp / "from", "new");
  writeBytes(mTemp / "to", "old");
  EXPECT_EQ(Filesystem::rename(mTemp / "from", mTemp / "to"), Error::kNoError);
  EXPECT_EQ(test::readBytes(mTemp / "to"), "new");
  EXPECT_FALSE(fs::exists(mTemp / "from"));

  // The same file on both sides: nothing happens, no error.
  EXPECT_EQ(Filesystem::rename(mTemp / "to", mTemp / "." / "to"), Error::kNoError);
  EXPECT_EQ(test::readBytes(mTemp / "to"), "new");
}

// The contract is the fixed detail 1 with the text "Operation not permitted", even though the
// actual cause is a missing source. Code that inspects the detail cannot use it to recognise a
// missing file.
TEST_F(FilesystemTest, RenameOfMissingSourceIsOperationNotPermitted) {
  LogCapture capture;
  const Error error = Filesystem::rename(mTemp / "missing", mTemp / "to");
  EXPECT_EQ(error, Error::kSystemOtherError);
  EXPECT_EQ(error.getDetail(), 1);
  const auto lines = capture.containing("Received error: 1 with message: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0].message, HasSubstr("Operation not permitted"));
  EXPECT_EQ(lines[0].level, PlayerLogLevel::Error);
}

// A default error_code has value 0 and maps to kNoError. Other codes become kSystemOtherError,
// with the original number kept as the detail, as ENOSPC shows.
TEST_F(FilesystemTest, LogErrorCodeWithoutAnErrorIsNoError) {
  const Error error = Filesystem::logErrorCode(std::error_code());
  EXPECT_EQ(error, Error::kNoError);
  EXPECT_EQ(error.getDetail(), 0);
  const Error failure =
      Filesystem::logErrorCode(std::make_error_code(std::errc::no_space_on_device));
  EXPECT_EQ(failure, Error::kSystemOtherError);
  EXPECT_EQ(failure.getDetail(), ENOSPC);
}

TEST_F(FilesystemTest, Utf8ConversionsRefuseWhatCannotBeAPath) {
  // Mixes a two-byte and a three-byte UTF-8 sequence with a separator, so the round trip must
  // preserve each byte.
  const std::string name = "M\xC3\xBCsik/\xE6\x9B\xB2";
  EXPECT_EQ(Filesystem::toUtf8(Filesystem::toPath(name)), name);
  EXPECT_THROW(Filesystem::toPath(std::string("a\0b", 3)), std::range_error);
  // \xC3 opens a two-byte sequence that never finishes, and \xFF cannot occur in UTF-8 at all, so
  // each direction rejects malformed input by throwing.
  EXPECT_THROW(Filesystem::toPath("bad \xC3"), std::range_error);
  EXPECT_THROW(Filesystem::toUtf8(fs::path("bad \xFF")), std::range_error);
}

}  // namespace
}  // namespace plenkor
