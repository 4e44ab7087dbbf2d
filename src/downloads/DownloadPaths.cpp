// The download folders and the names that may enter them.
#include "downloads/DownloadPaths.h"

#include "core/Log.h"
#include "storage/DownloadReasonCodes.h"
#include "storage/Filesystem.h"

#include <algorithm>
#include <exception>
#include <system_error>

namespace plenkor {
namespace DownloadPaths {

namespace fs = std::filesystem;

bool isSafeTrackId(const std::string& trackId) {
  // The length 3 is needed: without it the literal would end at its NUL, and that character would
  // not be looked for. A name such as a..b passes, as only the whole names . and .. are refused.
  return !trackId.empty() && trackId != "." && trackId != ".." &&
         trackId.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool isPlainFileName(const std::string& name) {
  if (!isSafeTrackId(name)) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    // Where char is signed, the bytes of UTF-8 letters are negative and would count as below 0x20;
    // the cast lets them pass.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

bool downloadLocationExists(const fs::path& path) {
  try {
    if (fs::exists(path)) return true;
    ENGINE_LOG(error) << "The specified download location: " << path.string()
                      << " does not exist. Please create it and download again.";
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Got exception when checking for a file: " << path.string()
                      << " Exception: " << e.what();
  }
  return false;
}

fs::path downloadFolderFor(const DownloadItem& item, const DownloadStorageConfig& config) {
  if (item.isCatalogueTrack()) {
    return item.mReason == kQuickPlayReason ? config.quickplayStoragePath
                                            : config.primaryDownloadStoragePath;
  }
  if (item.isOwnedTrack()) return config.ownedContentPath;
  // An item of neither kind gets an empty path, which callers must expect.
  return {};
}

void removeWorkingFile(const DownloadItem& item) {
  // An empty identifier would name the folder itself, and .. its parent, so neither may reach the
  // removal.
  if (!isSafeTrackId(item.getTrackId())) return;
  std::error_code ignored;
  const fs::path file = item.mDownloadFolder / item.getTrackId();
  if (fs::exists(file, ignored)) Filesystem::removeFile(file);
}

}  // namespace DownloadPaths
}  // namespace plenkor
