// Keeping the engine's files out of the user's backups.
#pragma once

#include <filesystem>

namespace plenkor {

// Asks the platform to leave the path out of backups. Linux has no such
// per-file mark, so every path that can name a file succeeds; a path holding
// a NUL byte cannot and is refused.
bool excludeFromBackup(const std::filesystem::path& path);

}  // namespace plenkor
