// Merge of a download location into the primary one, relayed to the host.
#include "downloads/DownloadCoordinatorEngine.h"

#include "core/Error.h"
#include "core/Log.h"
#include "storage/DownloadStorage.h"
#include "storage/Filesystem.h"

#include <exception>

namespace plenkor {

namespace {

namespace fs = std::filesystem;

}  // namespace

// Checks the location first and then leaves the work to DownloadStorage::merge, whose callbacks
// are relayed to the listener. A location that cannot be used still ends in mergeCompleted, so the
// host is not left waiting.
void DownloadCoordinatorEngine::mergeDownloadLocation(const std::string& location) {
  // Stays false when converting or checking the path throws, so an unreadable location is treated
  // like a missing one.
  bool exists = false;
  std::filesystem::path path;
  try {
    path = Filesystem::toPath(location);
    exists = downloadLocationExists(path);
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Got exception when checking for a file: " << location
                      << " Exception: " << e.what();
  }
  if (!exists) {
    // The host gets back the text it passed in, since the path may not have been converted at all.
    notifyListener("mergeCompleted", [location](DownloadCoordinatorListener& listener) {
      listener.mergeCompleted(location, EngineError::fromError(Error::kContentNotFound));
    });
    return;
  }
  auto self = shared_from_this();
  // Both callbacks hold the engine through self, which keeps it alive for as long as storage keeps
  // them.
  DownloadStorage::merge(
      path, [self](const fs::path& merged, float progress) { self->onMergeProgress(merged, progress); },
      [self](const fs::path& merged, const Error& error) { self->onMergeCompleted(merged, error); });
}

void DownloadCoordinatorEngine::onMergeProgress(const fs::path& location, float progress) {
  // UTF-8, as the host gave it.
  const std::string text = location.string();
  notifyListener("mergeProgressUpdated", [text, progress](DownloadCoordinatorListener& listener) {
    listener.mergeProgressUpdated(text, progress);
  });
}

void DownloadCoordinatorEngine::onMergeCompleted(const fs::path& location, const Error& error) {
  const std::string text = location.string();
  notifyListener("mergeCompleted", [text, error](DownloadCoordinatorListener& listener) {
    listener.mergeCompleted(text, EngineError::fromError(error));
  });
}

}  // namespace plenkor
