// The entries of one downloaded track in the download stores: its manifest,
// init segments, segments, substitute id and completed entries, read from
// the store that holds the track complete and written to the store its
// download reason names.
#pragma once

#include "storage/DownloadStoreSet.h"

#include <cstdint>
#include <string>

namespace plenkor {

class CompletedIdentifier;
class DownloadStoreQueries;
class ManifestIdentifier;
class SubstituteIdentifier;
class TrackAudioIdentifier;
class TrackURI;

// Any thread may call it. Asynchronous answers come on the IO thread,
// failures it finds itself at once on the calling thread.
class DownloadStoreEntries {
 public:
  using Callback = DownloadStoreSet::Callback;
  using StorePtr = DownloadStoreSet::StorePtr;

  DownloadStoreEntries(DownloadStoreSet& stores, DownloadStoreQueries& queries);
  DownloadStoreEntries(const DownloadStoreEntries&) = delete;
  DownloadStoreEntries& operator=(const DownloadStoreEntries&) = delete;

  void getManifest(const ManifestIdentifier& identifier, const Callback& callback);
  void getInitSegment(const TrackAudioIdentifier& identifier, const Callback& callback);
  // Checked against what was stored (LocalStorage::getSegmentAsync).
  void getSegment(const TrackAudioIdentifier& identifier, const Callback& callback,
                  uint64_t expectedLength = 0);
  void getSubstituteZeln(const SubstituteIdentifier& identifier, const Callback& callback);

  // Reason 8 (QuickPlay) writes into the quickplay store; the manifest and
  // the segments fall back to the primary store when there is none.
  void setCompleted(const CompletedIdentifier& identifier, int32_t reason,
                    const Callback& callback);
  void setManifest(const ManifestIdentifier& identifier, int32_t reason, const std::string& value,
                   const Callback& callback);
  void setSegment(const TrackAudioIdentifier& identifier, int32_t reason, const std::string& value,
                  const Callback& callback);
  void setSubstituteZeln(const SubstituteIdentifier& identifier, const std::string& value,
                         const Callback& callback);
  // Into the store that holds the track complete at the identifier's
  // quality; kContentNotFound at once when none does.
  void replaceSegment(const TrackAudioIdentifier& identifier, const std::string& value,
                      const Callback& callback);

  // Writes the value under the key, or answers kFileOpenFailed at once when
  // there is no store or its folder is gone.
  static void setValueInStore(const StorePtr& store, const std::string& key,
                              const std::string& value, const Callback& callback);

 private:
  void readEntry(const std::string& key, const TrackURI& uri, int32_t quality,
                 const Callback& callback);
  // The store holding the track complete at the quality; logged and
  // answered with kContentNotFound when none does.
  StorePtr storeOfTrack(const TrackURI& uri, int32_t quality, const Callback& callback);
  StorePtr writeTarget(int32_t reason) const;

  DownloadStoreSet& mStores;
  DownloadStoreQueries& mQueries;
};

}  // namespace plenkor
