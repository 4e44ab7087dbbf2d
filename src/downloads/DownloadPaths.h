// Where a download's files go, and which names from the host or the service
// may become file names and key prefixes there.
#pragma once

#include "downloads/DownloadItem.h"
#include "storage/DownloadStorageConfig.h"

#include <filesystem>
#include <string>

namespace plenkor {
namespace DownloadPaths {

// A track id that may become a file name and a key prefix: not empty, not
// "." or "..", without '/', '\\' or NUL.
bool isSafeTrackId(const std::string& trackId);
// A name the service sent that may become one file name inside a folder: a
// safe track id without control characters.
bool isPlainFileName(const std::string& name);
// True when the folder exists; logs the missing folder otherwise.
bool downloadLocationExists(const std::filesystem::path& path);
// The folder the item downloads into: quickplay or primary location for a
// catalogue track, the owned-content folder for an owned one.
std::filesystem::path downloadFolderFor(const DownloadItem& item,
                                        const DownloadStorageConfig& config);
// Removes the item's working file when its id is safe and the file exists.
void removeWorkingFile(const DownloadItem& item);

}  // namespace DownloadPaths
}  // namespace plenkor
