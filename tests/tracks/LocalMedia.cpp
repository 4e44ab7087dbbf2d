/*
 * Finds descriptors on Linux by matching each /proc/self/fd link against the resolved path.
 */
#include "LocalMedia.h"

#include <filesystem>
#include <system_error>

namespace plenkor {
namespace test {

int openDescriptorsFor(const std::string& path) {
  std::error_code error;
  // The links hold resolved absolute paths, so a relative or symlinked argument would otherwise
  // match nothing.
  const std::filesystem::path target = std::filesystem::canonical(path, error);
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code linkError;
    const std::filesystem::path link = std::filesystem::read_symlink(entry.path(), linkError);
    if (!linkError && link == target) ++count;
  }
  return count;
}

}  // namespace test
}  // namespace plenkor
