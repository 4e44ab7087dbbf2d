#include "storage/DownloadStoreSet.h"

#include "core/Log.h"
#include "storage/CompletedIdentifier.h"
#include "storage/DownloadStoreManagerInternal.h"
#include "storage/Filesystem.h"
#include "storage/LoadTimeValues.h"
#include "storage/LocalStorage.h"
#include "storage/PlayerAudioQualityNames.h"

#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace plenkor {

using namespace store_manager;

namespace {

namespace fs = std::filesystem;

// A download store's database holds the tracks' manifests, initialisation
// segments and the seals of their fragments (the fragments are files of
// their own): each download writes a few hundred kilobytes at most.
constexpr uint64_t kDownloadStoreWriteBufferBytes = 8 * 1024 * 1024;

}  // namespace

DownloadStoreSet::DownloadStoreSet(const fs::path& primaryPath, const fs::path& quickplayPath,
                                   const std::vector<fs::path>& additionalPaths,
                                   KeepAlive keepAlive, const VolumeSpace& volume)
    : mKeepAlive(std::move(keepAlive)), mVolume(volume) {
  // A segment's bucket folder is made as its first file is written, so a
  // store recovered into an empty folder writes as before.
  std::error_code error;
  if (!primaryPath.empty() && !fs::exists(primaryPath, error))
    Filesystem::createDirectories(primaryPath);
  mPrimaryStore = createStore(primaryPath, &mPrimaryOpenError);

  if (!quickplayPath.empty() && fs::exists(quickplayPath, error)) {
    mQuickplayStore = createStore(quickplayPath);
  } else {
    ENGINE_LOG(info) << "Quickplay location was not created " << quickplayPath.string();
  }

  for (const fs::path& path : additionalPaths) {
    if (fs::exists(path, error)) createStore(path);
  }
}

namespace {

// What a process that ended mid-download left: a track's parts at a quality
// without the completed entry that makes them findable, and the manifest of
// a track with no completed entry. Nothing continues such a download after
// a restart, so they only take space. Runs as the store first opens in the
// process, before any download writes to it: a store opened again while
// downloads run holds their parts.
void removeHalfStoredTracks(LocalStorage& store) {
  static Mutex sOpenedLock;
  static std::set<fs::path> sOpened PLENKOR_GUARDED_BY(sOpenedLock);
  {
    MutexLock lock(sOpenedLock);
    if (!sOpened.insert(store.getPath().lexically_normal()).second) return;
  }
  std::string page;
  const std::string completedPrefix = std::string(kCompletedKeyWord) + kKeySeparator;
  if (store.getKeysPage(page, completedPrefix, 0, -1) != Error::kNoError) return;
  // "<track id>.<quality name>" of a completed entry; an AAC download
  // recorded its completed entry as Unknown and its parts as High.
  const auto copyOf = [](const std::string& completedKey) -> std::optional<std::string> {
    const auto parts = CompletedIdentifier::parse(completedKey);
    if (!parts) return std::nullopt;
    const int32_t quality = parts->quality == PlayerAudioQuality::Unknown
                                ? kHighQuality
                                : static_cast<int32_t>(parts->quality);
    return parts->host + kKeySeparator + qualityName(quality);
  };
  std::set<std::string> finished;
  for (const std::string& key : LocalStorage::getKeys(page)) {
    if (const auto copy = copyOf(key)) finished.insert(*copy);
  }
  // A completed entry stands for a whole copy: its init segment and its
  // fragments, each with its file. One without them (a removal of that
  // copy cut short, a file lost) would be answered as stored and could not
  // play, while another quality or a new download could: it goes, with
  // what is left of that copy.
  std::set<std::string> whole;
  std::set<std::string> broken;
  std::string everything;
  if (!finished.empty() && store.getKeysPage(everything, "", 0, -1) == Error::kNoError) {
    std::set<std::string> initialised;
    std::set<std::string> fragmented;
    for (const std::string& key : LocalStorage::getKeys(everything)) {
      const std::string::size_type last = key.rfind(kKeySeparator);
      if (last == std::string::npos || finished.count(key.substr(0, last)) == 0) continue;
      const std::string copy = key.substr(0, last);
      const std::string part = key.substr(last + 1);
      if (part == kInitSegmentKeyWord) {
        initialised.insert(copy);
      } else if (LocalStorage::isSegmentKey(key)) {
        std::error_code probe;
        if (fs::exists(store.segmentFilePath(key), probe)) {
          fragmented.insert(copy);
        } else {
          broken.insert(copy);
        }
      }
    }
    for (const std::string& copy : finished) {
      if (initialised.count(copy) == 0 || fragmented.count(copy) == 0) broken.insert(copy);
    }
    for (const std::string& copy : broken) {
      ENGINE_LOG(warning) << "Removing the completed entry of " << copy << " from "
                          << store.getPath().string() << ": its parts are missing";
    }
  }
  std::set<std::string> finishedTracks;
  for (const std::string& copy : finished) {
    if (broken.count(copy) == 0) finishedTracks.insert(copy.substr(0, copy.find(kKeySeparator)));
  }
  for (const std::string& copy : broken) finished.erase(copy);
  const auto unwanted = [&](const std::string& key) {
    if (key.compare(0, completedPrefix.size(), completedPrefix) == 0) {
      const auto copy = copyOf(key);
      return copy && broken.count(*copy) != 0;
    }
    const std::string::size_type first = key.find(kKeySeparator);
    if (first == std::string::npos || first == 0) return false;
    const std::string trackId = key.substr(0, first);
    if (trackId == kSubstituteKeyWord) return false;
    const std::string::size_type second = key.find(kKeySeparator, first + 1);
    if (second == std::string::npos) {
      return key.compare(first + 1, std::string::npos, kManifestKeyWord) == 0 &&
             finishedTracks.count(trackId) == 0;
    }
    const std::string quality = key.substr(first + 1, second - first - 1);
    if (!playerAudioQualityFromString(quality)) return false;
    return finished.count(key.substr(0, second)) == 0;
  };
  const Error removed = store.removeKeysWhere(unwanted);
  if (removed == Error::kStorageFull) {
    // The space guard has told of the full volume; the sweep runs again at
    // the next open.
    ENGINE_LOG(info) << "Could not remove half-stored tracks from " << store.getPath().string()
                     << " on a full volume";
  } else if (removed != Error::kNoError) {
    ENGINE_LOG(error) << "Could not remove half-stored tracks from " << store.getPath().string();
  }
}

}  // namespace

DownloadStoreSet::StorePtr DownloadStoreSet::createStore(const fs::path& path, Error* why) {
  std::error_code existsError;
  if (!fs::exists(path, existsError)) {
    if (path.empty()) {
      ENGINE_LOG(warning) << "Download location was an empty string and thus does not exist";
      if (why) *why = Error::kFileOpenFailed;
      return nullptr;
    }
    ENGINE_LOG(debug) << "Download location at " << path.string() << " does not yet exist.";
  }
  MutexLock held(mStoresLock);
  try {
    auto store = std::make_shared<LocalStorage>(path, kDownloadStoreWriteBufferBytes, mVolume);
    // The store logs why it could not open.
    const Error opened = store->open();
    if (opened != Error::kNoError) {
      if (why) *why = opened == Error::kStorageFull ? opened : Error(Error::kFileOpenFailed);
      return nullptr;
    }
    removeHalfStoredTracks(*store);
    mStores.insert(store);
    mStorePaths.insert(path);
    return store;
  } catch (const std::exception& exception) {
    ENGINE_LOG(error) << "Could not create LocalStorage object due to exception "
                      << exception.what();
    if (why) *why = Error::kFileOpenFailed;
    return nullptr;
  }
}

void DownloadStoreSet::clear(const fs::path& path, const Callback& callback) {
  MutexLock held(mStoresLock);
  if (mStores.empty()) {
    ENGINE_LOG(warning) << "Attepting to clear without any configured LocalStores";
  }
  for (auto it = mStores.begin(); it != mStores.end(); ++it) {
    if ((*it)->getPath().native() != path.native()) continue;
    const StorePtr store = *it;
    destroyStore(store, callback);
    removePath(path);
    mStores.erase(store);
    return;
  }
  callback(Filesystem::toUtf8(path), Error::kContentNotFound);
}

void DownloadStoreSet::destroyStore(const StorePtr& store, const Callback& callback) {
  // The owner stays alive until the answer has run, as for every answer.
  const auto alive = mKeepAlive();
  // The answer names the folder also when nothing could be destroyed.
  const std::string folder = Filesystem::toUtf8(store->getPath());
  std::optional<Error> answer;
  store->destroy([&answer](const std::string&, const Error& error) { answer = error; });
  if (answer) onStoreClearedLocked(callback, folder, *answer);
}

void DownloadStoreSet::onStoreClearedLocked(const Callback& callback, const std::string& text,
                                            const Error& error) {
  if (error != Error::kNoError) {
    ENGINE_LOG(error) << "Something wrong happened while clearing the database. Error: " << error;
  } else {
    mClearedPaths.insert(Filesystem::toPath(text));
    if (mClearedPaths == mStorePaths) {
      mClearedPaths.clear();
      mStorePaths.clear();
    }
  }
  callback(text, error);
}

void DownloadStoreSet::removePath(const fs::path& path) {
  std::error_code error;
  fs::remove_all(path, error);
  if (error) {
    ENGINE_LOG(error) << "Got exception when removing the path: " << path.string()
                      << " Exception: " << error.message();
  }
}

void DownloadStoreSet::closeStores() {
  MutexLock held(mStoresLock);
  for (const StorePtr& store : mStores) store->close();
}

DownloadStoreSet::StorePtr DownloadStoreSet::findStoreByPath(const fs::path& path) {
  MutexLock held(mStoresLock);
  for (const StorePtr& store : mStores) {
    if (store->getPath().native() == path.native()) return store;
  }
  return nullptr;
}

}  // namespace plenkor
