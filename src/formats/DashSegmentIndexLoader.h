// Completes an on-demand DASH manifest whose representations are single
// files with a segment index (SegmentBase): each index is fetched by its
// byte range, all at once, and its references become the representation's
// byte-range fragments, timed from the presentation's start. The manifest
// is handed on (on the IO pool) once every index is read, or the first
// failure is reported there: a fetch that fails as kManifestFetchFailed, an
// index the engine cannot play from as kManifestParsingFailed, once no
// other adaptation set the manifest keeps for the purpose can take the
// chosen one's place (DASHManifest::passOverSet).
//
// Owned by the requests in flight; holds nothing after the callback.
#pragma once

#include "core/Error.h"
#include "core/Mutex.h"
#include "formats/DASHManifest.h"
#include "formats/SegmentIndexBox.h"
#include "formats/TrackManifestFetcher.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace plenkor {

class DashSegmentIndexLoader : public std::enable_shared_from_this<DashSegmentIndexLoader> {
 public:
  // A manifest without such representations goes to onManifest at once, on
  // the caller's thread.
  static void complete(const std::shared_ptr<DASHManifest>& manifest,
                       const TrackManifestFetcher::ManifestCallback& onManifest,
                       const TrackManifestFetcher::FailureCallback& onFailure);

  // The fragments of the representation from its index; false with the
  // reason when they cannot be played from (times out of range).
  static bool applyIndex(StreamMetadata& stream, const SegmentIndex& index, std::string& problem);

  DashSegmentIndexLoader(std::shared_ptr<DASHManifest> manifest,
                         TrackManifestFetcher::ManifestCallback onManifest,
                         TrackManifestFetcher::FailureCallback onFailure, size_t pending);

 private:
  friend class DashSegmentIndexResponseHandler;
  void fetch(const std::shared_ptr<StreamMetadata>& stream);
  // One index arrived (`bytes` from the index range's first byte), or its
  // request failed with `error`.
  void onIndex(StreamMetadata& stream, const std::string& bytes);
  void fail(const Error& error);
  void finishOne();

  // Let go by the one task that ends the load: the first failure or the last
  // index, as decided under mMutex.
  std::shared_ptr<DASHManifest> mManifest
      PLENKOR_NOT_GUARDED("only the task that ends the load, which mMutex picks, lets go of it");
  const TrackManifestFetcher::ManifestCallback mOnManifest;
  const TrackManifestFetcher::FailureCallback mOnFailure;
  Mutex mMutex;
  size_t mPending PLENKOR_GUARDED_BY(mMutex);
  bool mFailed PLENKOR_GUARDED_BY(mMutex) = false;
};

}  // namespace plenkor
