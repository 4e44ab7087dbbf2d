// The fragment loader of a downloaded DASH track. It never touches the
// network: each fragment is read from the download store, decrypted through
// the track's DRM session when it carries sample encryption, put behind the
// stored initialisation segment and demuxed into a Fragment.
//
// One fragment is in hand at a time: a new read replaces the callbacks and
// any bytes still waiting. A fragment read before the initialisation segment
// is declared present waits and is parsed when it is.
//
// Threads: loadLocal is called on the main thread; the store answers on the
// IO thread (or at once on the caller's thread when no store holds the
// track); waiting bytes, parsing and the init-segment state live on the IO
// thread; decryption runs on the DRM thread and its failures reach the caller
// on the main thread. The initialisation-segment list is also read by the
// prebuffer controller on the main thread for its streaming fall-back, so
// it is locked. Always owned by a shared pointer.
#pragma once

#include "core/Error.h"
#include "core/Mutex.h"
#include "core/Sequence.h"
#include "decode/FragmentLocator.h"
#include "decode/GaplessInfo.h"
#include "formats/DASHFragmentLoader.h"
#include "formats/FragmentLoader.h"
#include "metrics/TrackComponentFetchResults.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plenkor {

class DRMSession;
class EncryptedDASHFragmentDecrypter;

class DownloadFragmentLoader : public FragmentLoader,
                               public std::enable_shared_from_this<DownloadFragmentLoader> {
 public:
  // `session` may be empty: clear fragments then still load. `quality` is a
  // PlayerAudioQuality value, part of every stored fragment's key.
  DownloadFragmentLoader(std::shared_ptr<DRMSession> session, int32_t quality);
  ~DownloadFragmentLoader() override;

  // Makes no request and calls neither callback; the policy is freed.
  Http::Request load(const FragmentLocator& locator, SuccessCallback onSuccess,
                     FailureCallback onFailure,
                     std::unique_ptr<Http::RetryPolicy> retryPolicy) override;
  // Reads the stored fragment of the locator's track, this quality and the
  // locator's index; answers once, through one of the callbacks, with an
  // empty Http::Request on success.
  void loadLocal(const FragmentLocator& locator, SuccessCallback onSuccess,
                 LocalFailureCallback onFailure) override;

  // As loadLocal, with the fragment's bytes as fetched from the network in
  // place of its stored copy: decrypted and parsed the same way.
  void loadFetched(const FragmentLocator& locator, const std::string& bytes,
                   SuccessCallback onSuccess, LocalFailureCallback onFailure);

  // A stored initialisation segment with its bitrate; the list stays in
  // ascending order of bitrate, a new entry before equal ones.
  void addFragmentInfo(const std::string& initSegment, int32_t bitrate,
                       std::shared_ptr<GaplessInfo> gaplessInfo);
  // The segment is present; parses a fragment that waited for it.
  void setInitSegmentLoaded() PLENKOR_REQUIRES(IoSequence::current);
  // The initialisation segments, lowest bitrate first (logged when empty).
  std::vector<DASHFragmentInfo> getFragmentInfos() const;

 private:
  struct RankedFragmentInfo {
    int32_t bitrate;
    DASHFragmentInfo info;
  };

  // A read's answer, from whatever thread the store gives it on: nothing
  // read fails at once, bytes go on to the IO sequence.
  void onSegmentRead(const std::string& bytes, const Error& error, const FragmentLocator& request,
                     const SuccessCallback& loaded, const LocalFailureCallback& failed);
  // The steps of the IO sequence, which keeps the fragment in hand.
  void handleSegmentData(const std::string& bytes, const FragmentLocator& request,
                         const SuccessCallback& loaded, const LocalFailureCallback& failed)
      PLENKOR_REQUIRES(IoSequence::current);
  void setPendingFragment(const std::string& bytes, const FragmentLocator& request,
                          const SuccessCallback& loaded, const LocalFailureCallback& failed)
      PLENKOR_REQUIRES(IoSequence::current);
  bool canParse() const PLENKOR_REQUIRES(IoSequence::current);
  void parsePendingFragment() PLENKOR_REQUIRES(IoSequence::current);

  // The fragment in hand and its callbacks, waiting for the init segment.
  SuccessCallback mLoadedCallback PLENKOR_GUARDED_BY(IoSequence::current);
  LocalFailureCallback mFailedCallback PLENKOR_GUARDED_BY(IoSequence::current);
  std::string mPendingData PLENKOR_GUARDED_BY(IoSequence::current);
  FragmentLocator mPendingRequest PLENKOR_GUARDED_BY(IoSequence::current);
  mutable Mutex mFragmentInfosMutex;
  std::vector<RankedFragmentInfo> mFragmentInfos PLENKOR_GUARDED_BY(mFragmentInfosMutex);
  const TrackComponentFetchResults mFetchResults;
  bool mInitSegmentLoaded PLENKOR_GUARDED_BY(IoSequence::current) = false;
  const std::shared_ptr<DRMSession> mDrmSession;
  // Made by the constructor when there is a session.
  std::shared_ptr<EncryptedDASHFragmentDecrypter> mDecrypter
      PLENKOR_NOT_GUARDED("set by the constructor, read-only after");
  const int32_t mQuality;
};

}  // namespace plenkor
