/*
 * Accepts a path by its text alone; no file is touched.
 */
#include "services/BackupExclusion.h"

#include <string>

namespace plenkor {

bool excludeFromBackup(const std::filesystem::path& path) {
  return path.native().find('\0') == std::string::npos;
}

}  // namespace plenkor
