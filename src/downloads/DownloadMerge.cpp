// Merge of a download location into the primary one, relayed to the host.
#include "downloads/DownloadMerge.h"

#include "core/Error.h"
#include "core/Log.h"
#include "core/Masked.h"
#include "downloads/DownloadLifetime.h"
#include "downloads/DownloadNotifier.h"
#include "downloads/DownloadPaths.h"
#include "storage/DownloadStorage.h"
#include "storage/Filesystem.h"

#include <exception>

namespace plenkor {

namespace {

namespace fs = std::filesystem;

}  // namespace

DownloadMerge::DownloadMerge(const DownloadContext& context) : mContext(context) {}

void DownloadMerge::mergeDownloadLocation(const std::string& location) {
  // Stays false when toPath or the existence check throws, so a path that cannot be read is
  // answered exactly like a missing one; only the log line tells them apart.
  bool exists = false;
  fs::path path;
  try {
    path = Filesystem::toPath(location);
    exists = DownloadPaths::downloadLocationExists(path);
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Got exception when checking for a file: " << unmasked(location)
                      << " Exception: " << e.what();
  }
  if (!exists) {
    mContext.notifier.mergeCompleted(location, Error(Error::kContentNotFound));
    return;
  }
  // One hold is shared by both callbacks. They use a bare `this`, so the engine must live for as
  // long as storage keeps either of them.
  auto alive = mContext.lifetime.hold();
  DownloadStorage::merge(
      path,
      [alive, this](const fs::path& merged, float progress) { onMergeProgress(merged, progress); },
      [alive, this](const fs::path& merged, const Error& error) {
        onMergeCompleted(merged, error);
      });
}

// UTF-8, as the host gave it.
void DownloadMerge::onMergeProgress(const fs::path& location, float progress) const {
  mContext.notifier.mergeProgress(location.string(), progress);
}

// Success and failure both pass through here with storage's error unchanged. A location rejected
// before the merge began was already answered in mergeDownloadLocation and never reaches this.
void DownloadMerge::onMergeCompleted(const fs::path& location, const Error& error) const {
  mContext.notifier.mergeCompleted(location.string(), error);
}

}  // namespace plenkor
