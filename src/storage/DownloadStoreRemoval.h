// Removal of downloaded tracks from the download stores: a whole track, one
// quality of it, or what an unfinished download left.
#pragma once

#include "storage/DownloadStoreSet.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace plenkor {

class DownloadStoreQueries;
class TrackURI;

// Any thread may call it. A track without an id is refused with
// kBadRequest, at once; the stores answer on the IO thread.
class DownloadStoreRemoval {
 public:
  using Callback = DownloadStoreSet::Callback;
  using StorePtr = DownloadStoreSet::StorePtr;

  DownloadStoreRemoval(DownloadStoreSet& stores, DownloadStoreQueries& queries);
  DownloadStoreRemoval(const DownloadStoreRemoval&) = delete;
  DownloadStoreRemoval& operator=(const DownloadStoreRemoval&) = delete;

  // Every entry of the track but its substitute id, from every store that
  // holds it (only the quickplay store when `quickplay`). The callback is
  // answered once, when every store has answered.
  void removeTrack(const TrackURI& uri, const Callback& callback, bool quickplay);
  // The audio and the completed entry of one quality, in one write that
  // answers once.
  void removeTrackQuality(const TrackURI& uri, int32_t quality, const Callback& callback,
                          const StorePtr& store = StorePtr());
  // The copies of the track at the quality in every store but the one a
  // download writes into (the quickplay store when `quickplay`, else the
  // primary): a copy just written there replaces them, and a read must not
  // find an older, damaged one first. Answered once, with the first
  // failure, when every store has answered; at once with kNoError when no
  // other store holds a copy.
  void removeOtherCopies(const TrackURI& uri, int32_t quality, const Callback& callback,
                         bool quickplay);
  // What a download of the track at `quality` that ended without a copy
  // (failed or cancelled) wrote into the store of its downloads (the
  // quickplay store when `quickplay`, else the primary): nothing when that
  // store holds the track complete at that quality (the copy it wrote over),
  // the parts of that quality when it holds the track at another one, and
  // otherwise every record of the track there, with its substitute in the
  // primary store when no store holds the track complete.
  void removeEndedDownload(const TrackURI& uri, int32_t quality, const Callback& callback,
                           bool quickplay);

  // Deletes the track's entries ("completed.<id>." and "<id>.") from the
  // store in one write; the callback answers it.
  static void removeTrackKeys(const std::string& trackId, const Callback& callback,
                              const StorePtr& store);

 private:
  static void removeTrackFromStore(const TrackURI& uri, const Callback& callback,
                                   const StorePtr& store);
  // A callback that answers `callback` once, with the first failure, after
  // it has itself been answered `count` times.
  static Callback answerOnceForAll(size_t count, const Callback& callback);

  DownloadStoreSet& mStores;
  DownloadStoreQueries& mQueries;
};

}  // namespace plenkor
