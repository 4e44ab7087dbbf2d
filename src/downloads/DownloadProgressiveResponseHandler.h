// Receives the response of one request of an owned-content download: reads
// where the body starts and how large the file is, refuses the transfer when
// the volume would fall below the minimum free space, and passes start, body,
// outcome and transfer sample on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/Error.h"
#include "core/URI.h"
#include "network/BufferedBodyHandler.h"
#include "storage/DownloadStorageConfig.h"
#include "storage/VolumeSpace.h"

namespace plenkor {

// One handler per request, called on the thread on which the HTTP layer
// reports; it keeps no state shared with other threads.
class DownloadProgressiveResponseHandler : public Http::BufferedBodyHandler {
 public:
  using ProgressCallback = std::function<void(const Http::Request&, float, float)>;
  using CompleteCallback = std::function<void(const Http::Request&, const Error&)>;
  using TransferSampleCallback =
      std::function<void(std::chrono::steady_clock::time_point, int64_t, int64_t)>;
  using DataCallback = std::function<void(const Http::Request&, const std::string&)>;
  using StartCallback = std::function<void(const Http::Request&, int64_t, int64_t)>;

  // The free-space checks ask `volume`, which must outlive the handler.
  DownloadProgressiveResponseHandler(const URI& uri, const DownloadStorageConfig& storageConfig,
                                     const VolumeSpace& volume, ProgressCallback progressCallback,
                                     CompleteCallback completeCallback,
                                     TransferSampleCallback transferSampleCallback,
                                     DataCallback dataCallback, StartCallback startCallback);

  void onHeaders(const Http::Request& request, const Http::HeaderMap& headers) override;
  void onComplete(const Http::Request& request, const Http::Response& response) override;
  void onBodyStart(const Http::Request& request) override;
  void onData(const Http::Request& request, const Http::ByteRange& bytes) override;
  void onProgress(const Http::Request& request, uint64_t unread, uint64_t received,
                  uint64_t total) override;

 private:
  // Reads "Content-Range" (start, complete size) or "Content-Length"; an
  // unreadable value counts as absent.
  void readLengths(const Http::HeaderMap& headers);
  // False after refusing the transfer with kStorageFull.
  bool checkFreeSpace(const Http::Request& request);

  const URI mUri;
  int64_t mRangeStart = 0;
  int64_t mBytesToWrite = 0;
  const DownloadStorageConfig mStorageConfig;
  const VolumeSpace& mVolume;
  ProgressCallback mProgressCallback;
  CompleteCallback mCompleteCallback;
  TransferSampleCallback mTransferSampleCallback;
  DataCallback mDataCallback;
  StartCallback mStartCallback;
  // The answer ignored the Range of a request that continues the file: its
  // body is not written and the request fails.
  bool mRangeIgnored = false;
};

}  // namespace plenkor
