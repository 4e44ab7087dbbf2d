/*
 * Wraps std::filesystem and the Linux rename and link calls so that callers get plain values or an
 * Error in place of exceptions. Nothing is kept between calls, so the helpers need no particular
 * order. Both rename forms pass their system error codes through logErrorCode, which logs them and
 * makes the Error. The free-space questions go to the VolumeSpace handed in, and toPath and toUtf8
 * check text where it enters or leaves as a path.
 */
#include "storage/Filesystem.h"

#include "core/Log.h"
#include "core/StringConversions.h"
#include "storage/VolumeSpace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace plenkor {
namespace Filesystem {

namespace fs = std::filesystem;

namespace {

// The length test comes first because the subtraction is unsigned and would wrap for a text
// shorter than the suffix. For "a.sst" and ".sst" the comparison starts at 5 - 4 = 1.
bool endsWith(const std::string& text, const char* suffix) {
  const std::string::size_type length = std::char_traits<char>::length(suffix);
  return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// A folder name handed over as narrow text. A NUL byte would silently name a
// shorter path, so it is refused like any text that is not a file name.
fs::path nameToPath(const std::string& name) {
  if (name.find('\0') != std::string::npos) {
    // getCachedFilePath calls this inside its try block, so its caller sees an empty path and not
    // this exception.
    throw std::invalid_argument("invalid char filename argument");
  }
  return fs::path(name);
}

void logRemovalFailure(const std::exception& exception, const fs::path& path) {
  ENGINE_LOG(warning) << exception.what() << ", could not remove the file at the path "
                      << path.string();
}

}  // namespace

fs::path getCachedFilePath(const fs::path& root, const std::string& name) {
  ENGINE_LOG(info) << "For getCachedFilePath, the file path passed in is: " << root.string()
                   << ", folder name: " << name;
  try {
    const fs::path joined = root / nameToPath(name);
    // create_directory answers false for a folder that is already there, so existence is asked
    // first. It throws when the root itself is missing, which also ends as an empty path.
    const bool found = fs::exists(joined) || fs::create_directory(joined);
    ENGINE_LOG(info) << "Creating/Getting the cached file path: " << joined.string()
                     << ", with result: " << (found ? 1 : 0);
    return found ? joined : fs::path();
  } catch (const std::exception& exception) {
    ENGINE_LOG(error) << "Cannot create folder for cache folder " << name
                      << ", exception: " << exception.what();
    return fs::path();
  }
}

bool createDirectories(const fs::path& path) {
  if (path.empty()) return false;
  try {
    // False also covers a folder that already existed, so it does not mean failure by itself. The
    // DownloadStoreSet constructor ignores it and lets opening the store decide.
    return fs::create_directories(path);
  } catch (const std::exception&) {
    ENGINE_LOG(error) << "Could not create directories for path: " << path.string();
    return false;
  }
}

int32_t countFiles(const fs::path& folder) {
  int32_t count = 0;
  try {
    // A missing folder throws as the iterator is made, which leaves the count at 0. The iterator
    // skips "." and "..".
    for (fs::directory_iterator it(folder), end; it != end; ++it) ++count;
  } catch (const std::exception& exception) {
    ENGINE_LOG(debug) << "Ran into an error while counting the files in " << folder.string() << " "
                      << exception.what();
  }
  return count;
}

uint64_t getFileSize(const fs::path& file) {
  try {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(file, error);
    // The error is tested before the size is used, since file_size returns the largest uintmax_t
    // on failure. A result of 0 from this function can mean an empty file or a failed query.
    if (!error) return size;
    ENGINE_LOG(error) << "Received a bad error code when getting file size for " << file.string()
                      << ". Code: " << error.message();
  } catch (const std::exception& exception) {
    ENGINE_LOG(error) << "Exception when getting file size for file path " << file.string();
    ENGINE_LOG(error) << exception.what();
  }
  return 0;
}

void getFolderSize(const fs::path& folder, uint64_t& total, bool databaseOnly) {
  std::error_code missing;
  if (!fs::exists(folder, missing)) {
    total = 0;
    return;
  }
  try {
    for (fs::directory_iterator it(folder), end; it != end; ++it) {
      // The inner try limits a failure to its own entry and the walk goes on. Only a failure of
      // the iteration itself reaches the outer handler.
      try {
        const fs::path entry = fs::absolute(it->path());
        // symlink_status: a link is looked at, never through, so a link to a
        // folder above cannot make the walk endless and nothing outside the
        // folder is measured.
        const fs::file_status status = fs::symlink_status(entry);
        const std::string text = entry.string();
        // The suffix test applies to folders too: with databaseOnly, a sub-folder called
        // "segments" is not entered, so a "segments/a.log" adds nothing, while "000012.sst"
        // directly in the folder counts.
        const bool counts = fs::exists(status) && !fs::is_symlink(status) &&
                            (!databaseOnly || endsWith(text, ".sst") || endsWith(text, ".log"));
        if (!counts) {
          ENGINE_LOG(trace) << "File at " << text
                            << " no longer exists or is not counted as part of the database";
        } else if (fs::is_directory(status)) {
          // The same total is passed down, so sub-folders add to what has been gathered so far.
          getFolderSize(entry, total, databaseOnly);
        } else {
          total += getFileSize(entry);
        }
      } catch (const std::exception& exception) {
        ENGINE_LOG(error)
            << "Exception found when getting the size of a file_path in the specified ";
        ENGINE_LOG(error) << exception.what();
      }
    }
  } catch (const std::exception& exception) {
    ENGINE_LOG(error) << "Got exception when trying to check if file exists " << folder.string()
                      << " exception: " << exception.what();
    total = 0;
  }
}

void getDatabaseSize(const fs::path& folder, uint64_t& total) {
  getFolderSize(folder, total, true);
}

bool hasSpaceFor(const fs::path& file, uint64_t bytes, uint64_t current, uint64_t maximum,
                 uint64_t minimumFree, const VolumeSpace& volume) {
  try {
    // The parent folder is measured because the file itself need not exist yet.
    const uint64_t available = volume.query(file.parent_path()).available;
    // The first test keeps the unsigned subtraction from wrapping. With 100 available and 30 to
    // write, 70 remain: a minimumFree of 69 passes and one of 70 does not. Likewise, with a
    // maximum of 100, a current size of 69 passes and 70 does not.
    const bool fits = bytes <= available && available - bytes > minimumFree;
    // current + bytes < maximum, without overflowing.
    const bool belowMaximum = bytes < maximum && current < maximum - bytes;
    return fits && belowMaximum;
  } catch (const std::exception& exception) {
    ENGINE_LOG(error) << "Got an exception when checking the size of " << file.string()
                      << ". Exception: " << exception.what();
    return false;
  }
}

bool isDiskFull(const fs::path& path, const VolumeSpace& volume) {
  const fs::space_info space = volume.query(path);
  // Both are tested because a file system can reserve blocks for privileged processes, so
  // available can be 0 while free is not.
  return space.free == 0 || space.available == 0;
}

bool removeFile(const fs::path& path) {
  try {
    // A path that does not exist gives false without an exception, so it is not logged. A folder
    // with entries in it throws, and is logged.
    return fs::remove(path);
  } catch (const std::exception& exception) {
    logRemovalFailure(exception, path);
    return false;
  }
}

void removeAll(const fs::path& path) {
  try {
    // A missing path is no error here. After a failure, whatever was removed before it stays
    // removed.
    fs::remove_all(path);
  } catch (const std::exception& exception) {
    logRemovalFailure(exception, path);
  }
}

Error rename(const fs::path& from, const fs::path& to) {
  const std::error_code notPermitted(EPERM, std::generic_category());
  std::error_code result;
  std::error_code probe;
  if (!fs::exists(from, probe)) {
    result = notPermitted;
  } else {
    bool sameFile = false;
    if (fs::exists(to, probe)) {
      // Two names of one file must not go through the removal below, which could delete the only
      // copy. They are left as they are and the answer is kNoError.
      sameFile = fs::equivalent(from, to, probe);
      if (!sameFile) fs::remove(to, result);
    }
    // A failed removal of the old target keeps its own code and the move is not tried. A failed
    // move is reported as EPERM, whatever errno held.
    if (!result && !sameFile && std::rename(from.c_str(), to.c_str()) != 0) result = notPermitted;
  }
  return logErrorCode(result);
}

Error renameWithoutReplacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return Error(Error::kNoError, 0);
  }
  // Only these two codes, an unsupported flag or an unsupported call, lead to the fallback. Any
  // other one, EEXIST included, is the final answer.
  if (errno != EINVAL && errno != ENOSYS) {
    return logErrorCode(std::error_code(errno, std::generic_category()));
  }
  // A file system without the flag: a hard link is refused as atomically
  // when the name is taken.
  if (::link(from.c_str(), to.c_str()) != 0) {
    return logErrorCode(std::error_code(errno, std::generic_category()));
  }
  std::error_code removal;
  // After the link both names refer to the same file, so dropping the old one completes the move.
  // The answer does not depend on this step, as the file is already under its new name.
  fs::remove(from, removal);
  return Error(Error::kNoError, 0);
}

bool sameFileContents(const fs::path& a, const fs::path& b) {
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(a, error)) ||
      !fs::is_regular_file(fs::symlink_status(b, error))) {
    return false;
  }
  const uintmax_t size = fs::file_size(a, error);
  // The second query overwrites error, so it is tested once before and once after. Files of
  // different sizes are told apart here without being read.
  if (error || fs::file_size(b, error) != size || error) return false;
  std::ifstream first(a, std::ios::binary);
  std::ifstream second(b, std::ios::binary);
  if (!first || !second) return false;
  constexpr std::streamsize kChunk = 64 * 1024;
  std::string left(kChunk, '\0');
  std::string right(kChunk, '\0');
  // Two empty files skip the loop and match. A file of 150000 bytes takes reads of 65536, 65536
  // and 18928 bytes.
  for (uintmax_t done = 0; done < size;) {
    first.read(left.data(), kChunk);
    second.read(right.data(), kChunk);
    const std::streamsize got = first.gcount();
    // The short last read sets the streams' fail bits, so the byte counts decide and not the
    // stream state. A file that shrinks meanwhile yields 0 bytes and ends the loop with false.
    if (got <= 0 || got != second.gcount() ||
        left.compare(0, static_cast<size_t>(got), right, 0, static_cast<size_t>(got)) != 0) {
      return false;
    }
    done += static_cast<uintmax_t>(got);
  }
  return true;
}

Error logErrorCode(const std::error_code& code) {
  // A zero code returns without logging, so callers can pass their result on without testing it
  // first.
  if (!code) return Error(Error::kNoError, 0);
  ENGINE_LOG(error) << "Received error: " << code.value() << " with message: " << code.message();
  return Error(Error::kSystemOtherError, code.value());
}

fs::path toPath(const std::string& utf8) {
  if (utf8.find('\0') != std::string::npos) throw std::range_error("bad conversion");
  utf8ToWideString(utf8);  // validates; throws std::range_error("bad conversion")
  return fs::path(utf8);
}

std::string toUtf8(const fs::path& path) {
  const std::string& text = path.native();
  utf8ToWideString(text);  // validates; throws std::range_error("bad conversion")
  // The bytes are returned unchanged. DownloadStoreSet relies on this when it turns the text back
  // with toPath and compares it with its store paths.
  return text;
}

}  // namespace Filesystem
}  // namespace plenkor
