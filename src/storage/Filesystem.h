// File-system helpers shared by storage, downloads, metrics, customer data
// and DRM.
//
// None of them lets a file-system exception reach its caller: each logs what
// went wrong in its own words and answers a neutral value (an empty path,
// false, 0, a zeroed total or kSystemOtherError). The exceptions are toPath
// and toUtf8, which throw std::range_error("bad conversion") for text that is
// not a path. Paths are UTF-8 std::filesystem::path values.
#pragma once

#include "core/Error.h"
#include "storage/VolumeSpace.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace plenkor {
namespace Filesystem {

// The folder `name` directly under `root`, created (one level, not its
// parents) when missing; an empty path when it can be neither found nor made.
std::filesystem::path getCachedFilePath(const std::filesystem::path& root, const std::string& name);

// Creates the folder and its missing parents; true when at least one folder
// was made, false for an empty path, an existing folder or a failure (logged).
bool createDirectories(const std::filesystem::path& path);

// Entries directly in the folder, files and folders alike. On a failure the
// number counted so far.
int32_t countFiles(const std::filesystem::path& folder);

// 0 on failure.
uint64_t getFileSize(const std::filesystem::path& file);

// Adds the size of the folder's files, sub-folders included, to `total`
// (callers start from 0); a missing folder sets `total` to 0. With
// databaseOnly only the top-level ".sst" and ".log" files count. Symbolic
// links are never followed or counted.
void getFolderSize(const std::filesystem::path& folder, uint64_t& total, bool databaseOnly);

// getFolderSize with databaseOnly set.
void getDatabaseSize(const std::filesystem::path& folder, uint64_t& total);

// The volume is named at every call, so that no caller measures the
// system's volume where its owner was given another.
//
// True when writing `bytes` more to the file fits the space available to the
// caller on its volume and leaves more than `minimumFree` over, and the store
// stays below `maximum` (current + bytes < maximum). Both tests are strict.
bool hasSpaceFor(const std::filesystem::path& file, uint64_t bytes, uint64_t current,
                 uint64_t maximum, uint64_t minimumFree, const VolumeSpace& volume);

// True when the volume has no free space or none available to the caller; a
// volume that cannot be measured is not full.
bool isDiskFull(const std::filesystem::path& path, const VolumeSpace& volume);

// Removes one file or empty folder; true when something was removed.
bool removeFile(const std::filesystem::path& path);

// Removes the path and everything below it.
void removeAll(const std::filesystem::path& path);

// Moves `from` onto `to`, replacing a different file there. A missing source
// gives kSystemOtherError with detail 1 (operation not permitted).
Error rename(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves `from` onto `to` only while no file is there, in one step: a file
// that appears under `to` meanwhile is never replaced. kSystemOtherError with
// EEXIST as its detail when `to` is taken, with the system's code otherwise.
Error renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// True when both are regular files themselves (a symbolic link is not
// followed and never matches) holding the same bytes; false when either
// cannot be read.
bool sameFileContents(const std::filesystem::path& a, const std::filesystem::path& b);

// kSystemOtherError with the error value as its detail (logged), or kNoError.
Error logErrorCode(const std::error_code& code);

// Throws std::range_error("bad conversion") for text that is not UTF-8 or
// that holds a NUL byte, which no file name can contain.
std::filesystem::path toPath(const std::string& utf8);
// Throws std::range_error("bad conversion") for a path that is not UTF-8.
std::string toUtf8(const std::filesystem::path& path);

}  // namespace Filesystem
}  // namespace plenkor
