/*
 * Reads and writes the entries of one track as asynchronous store operations. A read first asks
 * the queries which store holds the track complete, then fetches the key there. A write picks its
 * store from the download reason, except that a segment replacement goes where the finished track
 * was found and a substitute id goes to the primary store. Writes all pass through one check of
 * the store's folder. When a lookup or that check fails, the callback is answered here and no
 * store operation starts.
 */
#include "storage/DownloadStoreEntries.h"

#include "core/Log.h"
#include "core/TrackURI.h"
#include "storage/CompletedIdentifier.h"
#include "storage/DownloadReasonCodes.h"
#include "storage/DownloadStoreManagerInternal.h"
#include "storage/DownloadStoreQueries.h"
#include "storage/ManifestIdentifier.h"
#include "storage/SubstituteIdentifier.h"
#include "storage/TrackAudioIdentifier.h"

#include <filesystem>
#include <system_error>

namespace plenkor {

using namespace store_manager;

namespace {

TrackURI toTrackUri(const URI& uri) { return TrackURI(uri.toString()); }

}  // namespace

DownloadStoreEntries::DownloadStoreEntries(DownloadStoreSet& stores, DownloadStoreQueries& queries)
    : mStores(stores), mQueries(queries) {}

// A null result means the callback has already been answered, so the caller must just return;
// answering again would report one request twice. The returned shared pointer keeps the store
// object alive while the caller uses it.
DownloadStoreEntries::StorePtr DownloadStoreEntries::storeOfTrack(const TrackURI& uri,
                                                                  int32_t quality,
                                                                  const Callback& callback) {
  StorePtr store;
  if (!mQueries.findStoreWithCompletedTrack(uri, store, quality)) {
    logNotFound(uri);
    callback(std::string(), Error::kContentNotFound);
    return nullptr;
  }
  return store;
}

void DownloadStoreEntries::readEntry(const std::string& key, const TrackURI& uri, int32_t quality,
                                     const Callback& callback) {
  if (const StorePtr store = storeOfTrack(uri, quality, callback)) store->getAsync(key, callback);
}

// Quality 0 accepts the track at any quality, because the manifest key names only the track.
void DownloadStoreEntries::getManifest(const ManifestIdentifier& identifier,
                                       const Callback& callback) {
  readEntry(identifier.getKey(), toTrackUri(identifier.getURI()), 0, callback);
}

// The lookup uses the identifier's own quality, since two stores may hold the same track at
// different qualities and only the matching one has this entry.
void DownloadStoreEntries::getInitSegment(const TrackAudioIdentifier& identifier,
                                          const Callback& callback) {
  readEntry(identifier.getKey(), toTrackUri(identifier.getURI()),
            static_cast<int32_t>(identifier.getQuality()), callback);
}

// Cannot go through readEntry, because the store's segment read also takes the expected length.
void DownloadStoreEntries::getSegment(const TrackAudioIdentifier& identifier,
                                      const Callback& callback, uint64_t expectedLength) {
  if (const StorePtr store =
          storeOfTrack(toTrackUri(identifier.getURI()),
                       static_cast<int32_t>(identifier.getQuality()), callback)) {
    store->getSegmentAsync(identifier.getKey(), expectedLength, callback);
  }
}

// Takes no download reason: the new bytes must land beside the completed entry that vouches for
// the segment, whichever store that is.
void DownloadStoreEntries::replaceSegment(const TrackAudioIdentifier& identifier,
                                          const std::string& value, const Callback& callback) {
  if (const StorePtr store =
          storeOfTrack(toTrackUri(identifier.getURI()),
                       static_cast<int32_t>(identifier.getQuality()), callback)) {
    setValueInStore(store, identifier.getKey(), value, callback);
  }
}

void DownloadStoreEntries::getSubstituteZeln(const SubstituteIdentifier& identifier,
                                             const Callback& callback) {
  readEntry(identifier.getKey(), toTrackUri(identifier.getURI()), 0, callback);
}

// Reason 8 gives the quickplay store if there is one, else the primary store; other reasons give
// the primary store. The result may be null, which setValueInStore handles.
DownloadStoreEntries::StorePtr DownloadStoreEntries::writeTarget(int32_t reason) const {
  return reason == kQuickPlayReason && mStores.quickplay() ? mStores.quickplay()
                                                           : mStores.primary();
}

// The value is empty because the key alone records the track and its quality. There is no fallback
// as in writeTarget: reason 8 without a quickplay store passes on null and is answered with
// kFileOpenFailed.
void DownloadStoreEntries::setCompleted(const CompletedIdentifier& identifier, int32_t reason,
                                        const Callback& callback) {
  // Reason 8 writes only into the quickplay store.
  setValueInStore(reason == kQuickPlayReason ? mStores.quickplay() : mStores.primary(),
                  identifier.getKey(), std::string(), callback);
}

void DownloadStoreEntries::setManifest(const ManifestIdentifier& identifier, int32_t reason,
                                       const std::string& value, const Callback& callback) {
  setValueInStore(writeTarget(reason), identifier.getKey(), value, callback);
}

void DownloadStoreEntries::setSegment(const TrackAudioIdentifier& identifier, int32_t reason,
                                      const std::string& value, const Callback& callback) {
  setValueInStore(writeTarget(reason), identifier.getKey(), value, callback);
}

void DownloadStoreEntries::setSubstituteZeln(const SubstituteIdentifier& identifier,
                                             const std::string& value, const Callback& callback) {
  setValueInStore(mStores.primary(), identifier.getKey(), value, callback);
}

void DownloadStoreEntries::setValueInStore(const StorePtr& store, const std::string& key,
                                           const std::string& value, const Callback& callback) {
  bool exists = false;
  if (store) {
    // The error_code overload reports a failed check here instead of throwing past the callback.
    std::error_code error;
    exists = std::filesystem::exists(store->getPath(), error);
    // A missing folder is left to the branch below, which a null store also reaches. Other errors,
    // such as denied access to a parent folder, are logged with the system's message.
    if (error && error != std::errc::no_such_file_or_directory) {
      ENGINE_LOG(error) << "Could not determine the existence of local store location due to "
                           "exception "
                        << error.message();
      callback(std::string(), Error::kFileOpenFailed);
      return;
    }
  }
  if (!exists) {
    ENGINE_LOG(error) << "The local store location was not properly created. Create it and then "
                         "try to download again";
    callback(std::string(), Error::kFileOpenFailed);
    return;
  }
  store->setAsync(key, value, callback);
}

}  // namespace plenkor
