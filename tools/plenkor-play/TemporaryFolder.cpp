/*
 * Ties a uniquely named folder to an object's life.
 */
#include "TemporaryFolder.h"

#include <stdlib.h>
#include <cerrno>
#include <system_error>

namespace plenkor {
namespace play {

TemporaryFolder::TemporaryFolder(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the six X's in place, so pattern then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::filesystem::filesystem_error("cannot make a temporary folder", pattern,
                                            std::error_code(errno, std::generic_category()));
  }
  mPath = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(mPath, ignored);
}

}  // namespace play
}  // namespace plenkor
