/*
 * Turns the HTTP events of a DASH download into callbacks for its owner, and keeps the body back
 * when it cannot be used. The headers decide whether the body continues the download and post a
 * space check to the IO thread; chunks, progress and request errors are posted after it, so they
 * meet its verdict. Two flags carry the state: mRangeIgnored, set as headers arrive, and
 * mSpaceRefused, set and read in the posted work. The handler must be owned by a shared_ptr, as
 * each posted task holds a reference to it.
 */
#include "downloads/DownloadDashResponseHandler.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "downloads/DownloadTransferRules.h"
#include "formats/DASHManifest.h"
#include "network/Client.h"
#include "network/HttpFunctions.h"
#include "storage/DownloadStorage.h"
#include "storage/Filesystem.h"
#include "storage/VolumeSpace.h"

namespace plenkor {

DownloadDashResponseHandler::DownloadDashResponseHandler(
    const URI& uri, const PlayerAudioQuality& quality, std::shared_ptr<DASHManifest> manifest,
    const DownloadStorageConfig& storageConfig, const VolumeSpace& volume,
    ProgressCallback progressCallback, FailureCallback failureCallback,
    CompleteCallback completeCallback, TransferSampleCallback transferSampleCallback,
    DataCallback dataCallback)
    : mUri(uri),
      mManifest(std::move(manifest)),
      mStorageConfig(storageConfig),
      mVolume(volume),
      mQuality(quality),
      mProgressCallback(std::move(progressCallback)),
      mFailureCallback(std::move(failureCallback)),
      mCompleteCallback(std::move(completeCallback)),
      mTransferSampleCallback(std::move(transferSampleCallback)),
      mDataCallback(std::move(dataCallback)) {}

DownloadDashResponseHandler::~DownloadDashResponseHandler() = default;

void DownloadDashResponseHandler::onHeaders(const Http::Request& request,
                                            const Http::HeaderMap& headers) {
  ENGINE_LOG(trace) << "Received headers of download";
  // Each attempt's headers say again whether its body continues the download.
  mRangeIgnored = DownloadTransferRules::rangeIgnored(request, headers);
  // Request and headers are copied into the task, and self keeps the handler alive until it has
  // run.
  std::shared_ptr<DownloadDashResponseHandler> self = shared_from_this();
  Dispatcher::post(Dispatcher::kIOThread,
                   [self, request, headers] { self->checkSpace(request, headers); });
}

void DownloadDashResponseHandler::onComplete(const Http::Request& request,
                                             const Http::Response& response) {
  // The sample is reported for failed transfers as well as successful ones, before the outcome is
  // looked at.
  if (mTransferSampleCallback) {
    mTransferSampleCallback(response.finishedAt, response.durationMs, response.bytesReceived);
  }
  if (Http::isSuccess(response.statusCode, response.error)) {
    // A usable success reports nothing from here. Only a body that onData discarded has to be
    // turned into a failure, or the download would seem to end well without its data.
    if (!mRangeIgnored) return;
    ENGINE_LOG(warning) << "The server ignored the Range of the download request for " << mUri
                        << " and sent the whole file; its body was not used";
    if (mFailureCallback) mFailureCallback(request, Error(Error::kPartialContentResponseFailed));
    return;
  }
  // A transport error takes precedence; the status code is translated only when the response
  // carries no error of its own.
  const Error error =
      response.error.isError() ? response.error : Http::contentErrorFromStatus(response.statusCode);
  // Through the IO thread as the body is, so that it follows the last chunk.
  std::shared_ptr<DownloadDashResponseHandler> self = shared_from_this();
  Dispatcher::post(Dispatcher::kIOThread, [self, request, error] {
    // A transfer refused for room has ended with that refusal; the end of
    // the cancelled request it leaves says nothing more (and may come once
    // the engine is gone).
    if (self->mSpaceRefused) return;
    if (self->mFailureCallback) self->mFailureCallback(request, error);
  });
}

void DownloadDashResponseHandler::onBodyStart(const Http::Request& /*request*/) {
  ENGINE_LOG(trace) << "starting body data on downloaded stream";
}

void DownloadDashResponseHandler::onData(const Http::Request& request,
                                         const Http::ByteRange& bytes) {
  if (mRangeIgnored) return;
  // The bytes are copied because the task runs after this call has returned and cannot rely on the
  // caller's buffer.
  std::string data(reinterpret_cast<const char*>(bytes.begin), bytes.size());
  // Behind the space guard on the IO thread: a refused response passes no
  // byte of its body on.
  std::shared_ptr<DownloadDashResponseHandler> self = shared_from_this();
  Dispatcher::post(Dispatcher::kIOThread,
                   [self, request, data = std::move(data)] { self->passData(request, data); });
}

// Runs behind checkSpace, so mSpaceRefused is settled by the time a chunk of that response gets
// here. The manifest's address is passed when there is a manifest, the request's otherwise.
void DownloadDashResponseHandler::passData(const Http::Request& request, const std::string& data) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, "File system operations must occur on io thread");
  if (mSpaceRefused || !mDataCallback) return;
  mDataCallback(mManifest ? mManifest->getUri() : mUri, data, request);
}

void DownloadDashResponseHandler::onProgress(const Http::Request& request, uint64_t first,
                                             uint64_t second, uint64_t third) {
  std::shared_ptr<DownloadDashResponseHandler> self = shared_from_this();
  Dispatcher::post(Dispatcher::kIOThread, [self, request, first, second, third] {
    self->reportProgress(request, first, second, third);
  });
}

void DownloadDashResponseHandler::reportProgress(const Http::Request& request, uint64_t first,
                                                 uint64_t /*second*/, uint64_t third) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread,
                        "Access of mDownloadCompleted must happen on io thread");
  // Only the first count is handed on. The third must merely be above 0, so an event with either
  // of them at 0 is not reported.
  if (first > 0 && third > 0 && mProgressCallback) mProgressCallback(first, request);
}

void DownloadDashResponseHandler::checkSpace(const Http::Request& request,
                                             const Http::HeaderMap& /*headers*/) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, "File system operations must occur on io thread");
  uint64_t lastByte = 0;
  try {
    // Thrown so that a missing manifest ends in the same handler as one that cannot give a last
    // byte for this quality: both are reported as kManifestParsingFailed.
    if (!mManifest) throw std::out_of_range("no manifest");
    lastByte = mManifest->getLastByte(static_cast<int32_t>(mQuality));
  } catch (const std::exception& exception) {
    ENGINE_LOG(error) << "Cannot size the download of " << mUri
                      << " from its manifest: " << exception.what();
    // Set before the failure is told, so chunks already queued are dropped and a later request
    // error is not reported a second time.
    mSpaceRefused = true;
    if (mFailureCallback) mFailureCallback(request, Error(Error::kManifestParsingFailed));
    return;
  }
  const uint64_t current = DownloadTransferRules::megabytesToBytes(
      static_cast<int64_t>(DownloadStorage::getDatabaseSizes()));
  // Twice the last byte, capped so that it cannot wrap: 5000000 asks for 10000000 bytes, while
  // anything above half of UINT64_MAX asks for UINT64_MAX, which no volume can satisfy.
  const uint64_t fileSize = lastByte > UINT64_MAX / 2 ? UINT64_MAX : 2 * lastByte;
  const uint64_t maximum =
      DownloadTransferRules::megabytesToBytes(mStorageConfig.maximumStorageSizeMB);
  const uint64_t minimumFree =
      DownloadTransferRules::megabytesToBytes(mStorageConfig.minimumFreeSpaceMB);
  const std::filesystem::path& path = request.downloadPath();
  if (Filesystem::hasSpaceFor(path, fileSize, current, maximum, minimumFree, mVolume)) return;
  // Must be set before the cancel below, whose completion would otherwise reach the owner as a
  // second failure.
  mSpaceRefused = true;
  // Nothing of the body will be used: the transfer need not go on.
  Http::Client::cancel(request);

  // These figures serve the log only. The volume query can throw, and the catch keeps that from
  // suppressing the storage failure reported at the end.
  try {
    const std::filesystem::space_info space = mVolume.query(path.parent_path());
    // Compared before subtracting, since the unsigned difference would wrap for a file larger than
    // the space. The limit is strict: 300 available, a file of 100 and a minimum of 200 leave
    // exactly 200, which is not enough.
    const bool leavesMinimum =
        fileSize <= space.available && space.available - fileSize > minimumFree;
    // Written as a subtraction so that current plus fileSize cannot overflow. With a maximum of
    // 1000 and a file of 400, a current size of 599 fits and 600 does not.
    const bool belowMaximum = fileSize < maximum && current < maximum - fileSize;
    // The download's end records the refusal, once, with its volume
    // (DownloadOutcomes); the figures are told here.
    ENGINE_LOG(info) << "Unable to write file due to insufficient storage for download: " << mUri
                     << "\n"
                     << "volume of: " << path.parent_path().string() << "\n"
                     << "max bytes to write: " << maximum << "\n"
                     << "free space on device: " << space.free << "\n"
                     << "available space on device: " << space.available << "\n"
                     << "min free space available: " << minimumFree << "\n"
                     << "download database size: " << current << "\n"
                     << "number of bytes to write: " << fileSize;
    ENGINE_LOG(debug) << "fs::space( file_path.parent_path() ).available - file_size.get_sz() > "
                         "min_free.get_sz() evaluates to "
                      << (leavesMinimum ? 1 : 0) << "\n"
                      << "current_size.get_sz() + file_size.get_sz() < max_size.get_sz() "
                         "evaluates to "
                      << (belowMaximum ? 1 : 0);
  } catch (const std::exception& exception) {
    ENGINE_LOG(info) << "Unable to write file due to insufficient storage for download: " << mUri
                     << "\n"
                     << "Could not print available/free sizes due to exception "
                     << exception.what();
  }
  // Reached whether or not the figures could be read, so the owner hears of the refusal either
  // way.
  if (mFailureCallback) mFailureCallback(request, Error(Error::kStorageFull));
}

}  // namespace plenkor
