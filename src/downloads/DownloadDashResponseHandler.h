// Receives the response of one request of a catalogue download and passes its
// body, failure, transfer sample and byte progress to the download engine,
// after checking that the volume and the download stores have room for it.
#pragma once

#include <plenkor/PlayerAudioQuality.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/Error.h"
#include "core/URI.h"
#include "network/BufferedBodyHandler.h"
#include "storage/DownloadStorageConfig.h"
#include "storage/VolumeSpace.h"

namespace plenkor {

class DASHManifest;

// One handler per request. The HTTP layer calls it on its own thread;
// checkSpace, the body chunks, a failed response and reportProgress move to
// the IO thread in that order, so that the guard answers before any byte of
// the body is used. The download's end after a successful response is found by the
// download's parser, so the completion callback is never called here.
class DownloadDashResponseHandler
    : public Http::BufferedBodyHandler,
      public std::enable_shared_from_this<DownloadDashResponseHandler> {
 public:
  using ProgressCallback = std::function<void(uint64_t, const Http::Request&)>;
  using FailureCallback = std::function<void(const Http::Request&, const Error&)>;
  using CompleteCallback = std::function<void(const Http::Request&)>;
  using TransferSampleCallback =
      std::function<void(std::chrono::steady_clock::time_point, int64_t, uint64_t)>;
  using DataCallback = std::function<void(const URI&, const std::string&, const Http::Request&)>;

  DownloadDashResponseHandler(const URI& uri, const PlayerAudioQuality& quality,
                              std::shared_ptr<DASHManifest> manifest,
                              const DownloadStorageConfig& storageConfig, const VolumeSpace& volume,
                              ProgressCallback progressCallback, FailureCallback failureCallback,
                              CompleteCallback completeCallback,
                              TransferSampleCallback transferSampleCallback,
                              DataCallback dataCallback);
  ~DownloadDashResponseHandler() override;

  void onHeaders(const Http::Request& request, const Http::HeaderMap& headers) override;
  void onComplete(const Http::Request& request, const Http::Response& response) override;
  void onBodyStart(const Http::Request& request) override;
  void onData(const Http::Request& request, const Http::ByteRange& bytes) override;
  void onProgress(const Http::Request& request, uint64_t first, uint64_t second,
                  uint64_t third) override;

 private:
  // The space guard: room for twice the track on the volume, above the
  // minimum free space, and in the stores below their maximum size.
  void checkSpace(const Http::Request& request, const Http::HeaderMap& headers);
  void reportProgress(const Http::Request& request, uint64_t first, uint64_t second,
                      uint64_t third);
  // One body chunk on the IO thread, dropped once the space guard refused.
  void passData(const Http::Request& request, const std::string& data);

  const URI mUri;
  const std::shared_ptr<DASHManifest> mManifest;
  const DownloadStorageConfig mStorageConfig;
  const VolumeSpace& mVolume;
  const PlayerAudioQuality mQuality;
  ProgressCallback mProgressCallback;
  FailureCallback mFailureCallback;
  CompleteCallback mCompleteCallback;
  TransferSampleCallback mTransferSampleCallback;
  DataCallback mDataCallback;
  // The answer ignored the Range of a request that continues a download: its
  // body is not passed on and the request fails. HTTP thread only.
  bool mRangeIgnored = false;
  // The space guard refused the response: its body is not used. IO thread
  // only; the guard's task comes before every chunk's.
  bool mSpaceRefused = false;
};

}  // namespace plenkor
