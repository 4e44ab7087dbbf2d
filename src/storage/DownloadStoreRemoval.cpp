#include "storage/DownloadStoreRemoval.h"

#include "core/Log.h"
#include "core/Mutex.h"
#include "core/TrackURI.h"
#include "storage/DownloadStoreKeys.h"
#include "storage/DownloadStoreManagerInternal.h"
#include "storage/DownloadStoreQueries.h"
#include "storage/LoadTimeValues.h"
#include "storage/PlayerAudioQualityNames.h"
#include "storage/SubstituteIdentifier.h"
#include "storage/TrackAudioIdentifier.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace plenkor {

using namespace store_manager;

namespace {

// Refuses a track without an id: its key prefix would match other tracks'
// entries (or every entry of a store).
bool refuseEmptyId(const TrackURI& uri, const DownloadStoreRemoval::Callback& callback) {
  if (!uri.getHost().empty()) return false;
  ENGINE_LOG(error) << "Refused the track " << uri << ": it has no track id";
  callback(std::string(), Error::kBadRequest);
  return true;
}

}  // namespace

DownloadStoreRemoval::DownloadStoreRemoval(DownloadStoreSet& stores, DownloadStoreQueries& queries)
    : mStores(stores), mQueries(queries) {}

void DownloadStoreRemoval::removeTrack(const TrackURI& uri, const Callback& callback,
                                       bool quickplay) {
  if (refuseEmptyId(uri, callback)) return;
  std::vector<StorePtr> stores;
  if (quickplay) {
    if (mStores.quickplay()) stores.push_back(mStores.quickplay());
  } else {
    stores = mQueries.storesWithCompletedTrack(uri);
  }
  if (stores.empty()) {
    logNotFound(uri);
    callback(std::string(), Error::kContentNotFound);
    return;
  }
  // A track may be stored in several locations (at different qualities, or
  // twice after an interrupted merge): it goes from each.
  const Callback answer = answerOnceForAll(stores.size(), callback);
  for (const StorePtr& store : stores) removeTrackFromStore(uri, answer, store);
}

void DownloadStoreRemoval::removeOtherCopies(const TrackURI& uri, int32_t quality,
                                             const Callback& callback, bool quickplay) {
  if (refuseEmptyId(uri, callback)) return;
  // Quality 0 names no copy: nothing is superseded.
  std::vector<StorePtr> stores;
  if (quality != 0) stores = mQueries.storesWithCompletedTrack(uri, quality);
  const StorePtr kept = quickplay && mStores.quickplay() ? mStores.quickplay() : mStores.primary();
  stores.erase(std::remove(stores.begin(), stores.end(), kept), stores.end());
  if (stores.empty()) {
    callback(std::string(), Error::kNoError);
    return;
  }
  for (const StorePtr& store : stores) {
    ENGINE_LOG(info) << "Removing the copy of " << uri << " at quality " << qualityName(quality)
                     << " from " << store->getPath().string() << ": a new copy replaces it";
  }
  const Callback answer = answerOnceForAll(stores.size(), callback);
  for (const StorePtr& store : stores) removeTrackQuality(uri, quality, answer, store);
}

DownloadStoreRemoval::Callback DownloadStoreRemoval::answerOnceForAll(size_t count,
                                                                      const Callback& callback) {
  struct Removal {
    Mutex lock;
    size_t waiting PLENKOR_GUARDED_BY(lock) = 0;
    Error error PLENKOR_GUARDED_BY(lock) = Error::kNoError;
  };
  auto removal = std::make_shared<Removal>();
  {
    MutexLock held(removal->lock);
    removal->waiting = count;
  }
  return [removal, callback](const std::string& key, const Error& error) {
    Error result = Error::kNoError;
    {
      MutexLock held(removal->lock);
      if (error.isError() && !removal->error.isError()) removal->error = error;
      if (--removal->waiting != 0) return;
      result = removal->error;
    }
    callback(key, result);
  };
}

void DownloadStoreRemoval::removeTrackFromStore(const TrackURI& uri, const Callback& callback,
                                                const StorePtr& store) {
  removeTrackKeys(uri.getHost(), callback, store);
}

void DownloadStoreRemoval::removeTrackKeys(const std::string& trackId, const Callback& callback,
                                           const StorePtr& store) {
  // The completed entries and the track's other entries go in one write: a
  // kill never leaves a completed entry without its parts, nor parts that
  // nothing records.
  store->removeAsync(std::vector<std::string>{std::string(kCompletedKeyWord) + kKeySeparator +
                                                  trackId + kKeySeparator,
                                              trackId + kKeySeparator},
                     [callback](const std::string& key, const Error& error) {
                       if (error != Error::kNoError) {
                         ENGINE_LOG(error) << "Could not reset completed track. Error " << error;
                       }
                       callback(key, error);
                     });
}

void DownloadStoreRemoval::removeTrackQuality(const TrackURI& uri, int32_t quality,
                                              const Callback& callback, const StorePtr& given) {
  if (refuseEmptyId(uri, callback)) return;
  StorePtr store = given;
  if (!store) mQueries.findStoreWithCompletedTrack(uri, store, quality);
  if (!store) {
    ENGINE_LOG(error) << "Could not find track " << uri << " with quality " << qualityName(quality)
                      << " in any of the databases";
    callback(std::string(), Error::kContentNotFound);
    return;
  }
  const std::string audioPrefix =
      TrackAudioIdentifier(uri, static_cast<PlayerAudioQuality>(quality)).getKey();
  ENGINE_LOG(debug) << "Removing " << audioPrefix << " from database";
  // The completed entries and the fragments go in one write, which answers
  // once: a kill never leaves an entry that names fragments already gone.
  std::vector<std::string> prefixes = completedKeys(uri, quality);
  prefixes.push_back(audioPrefix + kKeySeparator);
  store->removeAsync(prefixes, [callback](const std::string& key, const Error& error) {
    if (error != Error::kNoError) {
      ENGINE_LOG(error) << "Could not reset completed track. Error " << error;
    }
    callback(key, error);
  });
}

void DownloadStoreRemoval::removeEndedDownload(const TrackURI& uri, int32_t quality,
                                               const Callback& callback, bool quickplay) {
  if (refuseEmptyId(uri, callback)) return;
  // Where a write of that kind went: quickplay writes fall back to the
  // primary store when there is no quickplay store.
  const StorePtr store = quickplay && mStores.quickplay() ? mStores.quickplay() : mStores.primary();
  if (!store) {
    ENGINE_LOG(error) << "No " << (quickplay ? "quickplay" : "primary") << " store holds track "
                      << uri;
    callback(std::string(), Error::kContentNotFound);
    return;
  }
  const auto holds = [&store](const std::vector<StorePtr>& stores) {
    return std::find(stores.begin(), stores.end(), store) != stores.end();
  };
  // The copy the download was to mend is in this store, and the download
  // wrote over it in place: it stays for a play online to mend. A copy in
  // another location is no reason to keep what was written here.
  if (holds(mQueries.storesWithCompletedTrack(uri, quality))) {
    callback(std::string(), Error::kNoError);
    return;
  }
  const std::vector<StorePtr> complete = mQueries.storesWithCompletedTrack(uri);
  if (holds(complete)) {
    removeTrackQuality(uri, quality, callback, store);
    return;
  }
  // Nothing of the track is complete here: its manifest and parts go, and
  // its substitute with them unless a copy elsewhere still needs it.
  if (complete.empty() && mStores.primary()) {
    mStores.primary()->removeAsync(SubstituteIdentifier(uri).getKey(),
                                   [](const std::string&, const Error&) {});
  }
  removeTrackKeys(uri.getHost(), callback, store);
}

}  // namespace plenkor
