// A real volume of a chosen size: a memory file system mounted on a fresh
// folder, for tests of what a store does when its volume fills up. Mounting
// needs root; elsewhere mounted() is false and the test skips. Free-space
// questions about paths on it hear the system's answer.
#pragma once

#include "support/TestVolume.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace plenkor {
namespace test {

class SmallVolume {
 public:
  explicit SmallVolume(uint64_t bytes) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "plenkor-volume-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    mPath = pattern;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    mMounted =
        ::geteuid() == 0 && ::mount("tmpfs", mPath.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallVolume() {
    if (mMounted) ::umount2(mPath.c_str(), MNT_DETACH);
    std::error_code ignored;
    if (!mPath.empty()) std::filesystem::remove_all(mPath, ignored);
  }
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;

  bool mounted() const { return mMounted; }
  const std::filesystem::path& path() const { return mPath; }
  std::filesystem::path operator/(const std::string& name) const { return mPath / name; }

  // Bytes an unprivileged writer could still write.
  uint64_t available() const {
    struct statvfs info {};
    if (::statvfs(mPath.c_str(), &info) != 0) return 0;
    return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
  }

  // Writes one file until the volume takes no byte more; true when it is full.
  bool fill() {
    const int fd =
        ::open((mPath / kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    static const std::string chunk(65536, 'f');
    bool full = false;
    for (size_t size = chunk.size(); size > 0 && !full;) {
      const ssize_t written = ::write(fd, chunk.data(), size);
      if (written > 0) continue;
      if (written < 0 && errno == EINTR) continue;
      if (written < 0 && errno != ENOSPC) break;
      size /= 2;
      full = size == 0;
    }
    ::close(fd);
    return full && available() == 0;
  }
  void unfill() {
    std::error_code ignored;
    std::filesystem::remove(mPath / kFiller, ignored);
  }

 private:
  static constexpr char kFiller[] = "filler";
  std::filesystem::path mPath;
  bool mMounted = false;
};

// Bytes the volume has given to the files under the folder (what du counts),
// space reserved ahead included.
inline uint64_t allocatedBytes(const std::filesystem::path& folder) {
  uint64_t total = 0;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      total += static_cast<uint64_t>(info.st_blocks) * 512;
    }
  }
  return total;
}

}  // namespace test
}  // namespace plenkor
