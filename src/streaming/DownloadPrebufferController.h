// The prebuffer controller of a downloaded track. Fragments come from the
// download store, one at a time and in index order, through the track's
// DownloadFragmentLoader at the quality that was downloaded, until the
// buffer holds the target duration or the last fragment. There is no
// bitrate selection. A fragment whose stored copy cannot be loaded is
// streamed once over the network at the same quality when the play queue's
// offline mode is off, its stream-on-Wi-Fi-only rule is met and the network
// is connected; otherwise, or when streaming fails too, the buffer gets a
// fragment carrying the error, which the reader meets in its turn.
//
// All state belongs to the main thread: both loaders' answers and the two
// play-queue events are delivered there, through weak references, so the
// controller may go with answers outstanding. Always owned by a shared
// pointer.
#pragma once

#include "core/AnyArgs.h"
#include "core/Connection.h"
#include "core/Error.h"
#include "core/TrackURI.h"
#include "decode/Fragment.h"
#include "decode/FragmentLocator.h"
#include "network/Request.h"
#include "streaming/PrebufferController.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace plenkor {

class DASHRangeFragmentLoader;
class DRMSession;
class DownloadFragmentLoader;
class TrackManifest;

class DownloadPrebufferController : public PrebufferController {
 public:
  using DrmSessions = std::map<std::string, std::shared_ptr<DRMSession>>;

  // `quality` is the stored PlayerAudioQuality value; `drmSessions` serve the
  // streaming fall-back's decryption.
  DownloadPrebufferController(const TrackURI& uri, const std::shared_ptr<TrackManifest>& manifest,
                              const std::shared_ptr<DownloadFragmentLoader>& downloadLoader,
                              const DrmSessions& drmSessions, int32_t quality);
  ~DownloadPrebufferController() override;

  // Always 0: reading ahead is paced by the buffer's own duration.
  int64_t getBufferedDurationMs() const override;
  // A buffered fragment is taken; any other index in the track empties the
  // buffer and starts loading there (kStalling).
  Error getFragment(int32_t index, Fragment::Ptr& fragment) override;
  bool isBufferedToEnd() const override;
  // The base's subscriptions, then the play queue's two settings.
  void start() override;
  void loadMoreIfNeeded() override;
  // A downloaded track has nothing to retry when the network comes back.
  void retryPendingFragment() override;
  // A stored or streamed load is on its way.
  bool isRequestInFlight() const override;
  virtual bool shouldLoadMore() const;

  void loadFragment(int32_t index);
  void onFragmentReceived(const Http::Request& request, Fragment::Ptr fragment);
  void onStoredFragmentFailed(const Error& error);
  void onStreamedFragmentFailed(const Http::Request& request, const Error& error, uint16_t status);
  void pushFailedFragment(int32_t index, int32_t qualityIndex, const Error& error, uint16_t status);
  bool isStreamingAllowed() const;
  void onOfflineModeChanged(const AnyArgs& args);
  void onStreamOnWifiOnlyChanged(const AnyArgs& args);

 private:
  void clearPendingFragment();
  bool isLoadPending() const;
  bool isPendingFragment(const Fragment::Ptr& fragment) const;
  // False, logged, for the late failure of a load that a newer one replaced.
  bool isFailureOfPendingFragment(int32_t index, const char* source, const Error& error) const;
  uint32_t fragmentCount() const;
  std::weak_ptr<DownloadPrebufferController> weakSelf();
  // Streams the pending fragment instead of reading it.
  void streamPendingFragment();
  // A stored copy that is damaged or gone: the fragment is fetched again,
  // played and stored in place of the copy. When that fails, the fragment
  // fails with `storedError`, the copy's own fault.
  void refetchPendingFragment(const Error& storedError);
  void onRefetchFailed(const Error& storedError, const Error& fetchError);
  static bool isStoredCopyFault(const Error& error);
  static void storeFetchedFragment(const FragmentLocator& locator, int32_t quality,
                                   const std::string& bytes);

  std::shared_ptr<DownloadFragmentLoader> mDownloadLoader;
  std::shared_ptr<DASHRangeFragmentLoader> mStreamingLoader;
  const int32_t mQuality;
  // The manifest variant of the stored quality; set once.
  int32_t mQualityIndex = 0;
  std::shared_ptr<Connection> mOfflineModeConnection;
  std::shared_ptr<Connection> mStreamOnWifiOnlyConnection;
  bool mOfflineMode = false;
  bool mStreamOnWifiOnly = false;
};

}  // namespace plenkor
