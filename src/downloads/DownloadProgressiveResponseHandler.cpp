/*
 * Interprets the response to an owned-content download request and passes it on through callbacks.
 * onHeaders comes first: it decides whether the server honoured the requested range, reads the
 * lengths and checks the free space. The body calls and onComplete rely on what it stored. When
 * the range was ignored, no body data is passed on and a successful response is reported as a
 * failure. Free space is checked again on every progress call, and a refusal is reported through
 * the complete callback.
 */
#include "downloads/DownloadProgressiveResponseHandler.h"

#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <utility>

#include "core/Log.h"
#include "core/Masked.h"
#include "downloads/DownloadTransferRules.h"
#include "network/HttpFunctions.h"
#include "network/LogRedaction.h"
#include "storage/VolumeSpace.h"

namespace plenkor {

namespace {

// A byte count of a length header; nullopt when it cannot be read or is
// negative.
std::optional<int64_t> readCount(const std::string& text) {
  try {
    const uint64_t value = Http::parseContentLength(text);
    // The counts are kept signed, so a value above the int64_t maximum would turn negative in the
    // cast; it is treated as unreadable instead.
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

DownloadProgressiveResponseHandler::DownloadProgressiveResponseHandler(
    const URI& uri, const DownloadStorageConfig& storageConfig, const VolumeSpace& volume,
    ProgressCallback progressCallback, CompleteCallback completeCallback,
    TransferSampleCallback transferSampleCallback, DataCallback dataCallback,
    StartCallback startCallback)
    : mUri(uri),
      mStorageConfig(storageConfig),
      mVolume(volume),
      mProgressCallback(std::move(progressCallback)),
      mCompleteCallback(std::move(completeCallback)),
      mTransferSampleCallback(std::move(transferSampleCallback)),
      mDataCallback(std::move(dataCallback)),
      mStartCallback(std::move(startCallback)) {}

void DownloadProgressiveResponseHandler::onHeaders(const Http::Request& request,
                                                   const Http::HeaderMap& headers) {
  ENGINE_LOG(trace) << "Received headers of download";
  mRangeIgnored = DownloadTransferRules::rangeIgnored(request, headers);
  // The lengths must be read before the space check, which compares mBytesToWrite with what the
  // volume has left.
  readLengths(headers);
  checkFreeSpace(request);
}

void DownloadProgressiveResponseHandler::readLengths(const Http::HeaderMap& headers) {
  const auto range = headers.find("Content-Range");
  if (range != headers.end()) {
    // "<unit> <first>-<last>/<complete length>"
    const std::string& value = range->second;
    const size_t blank = value.find(' ');
    const size_t dash = value.find('-');
    const size_t slash = value.find('/');
    // For "bytes 1000-4999/5000" the blank is at 5, the dash at 10 and the slash at 15, which
    // gives a start of 1000 and a complete length of 5000. The blank must come before the dash, or
    // the length passed to substr would wrap around.
    if (blank != std::string::npos && dash != std::string::npos && slash != std::string::npos &&
        blank < dash) {
      const std::optional<int64_t> start = readCount(value.substr(blank + 1, dash - blank - 1));
      const std::optional<int64_t> complete = readCount(value.substr(slash + 1));
      // Both counts are stored or neither is. If one cannot be read, the code logs the header and
      // falls back to Content-Length, leaving the range start as it was.
      if (start && complete) {
        mRangeStart = *start;
        mBytesToWrite = *complete;
        return;
      }
    }
    // The byte counts a server states hold nothing secret, and the record needs
    // the wrong value itself: shown unmasked.
    ENGINE_LOG(warning) << "Unreadable 'Content-Range' header of download "
                        << Http::loggableUrl(mUri.toString()) << ": " << unmasked(value);
  }
  const auto length = headers.find("Content-Length");
  if (length != headers.end()) {
    if (const std::optional<int64_t> count = readCount(length->second)) {
      mBytesToWrite = *count;
      return;
    }
    ENGINE_LOG(warning) << "Unreadable 'Content-Length' header of download "
                        << Http::loggableUrl(mUri.toString()) << ": " << unmasked(length->second);
  }
  ENGINE_LOG(warning) << "No 'Content-Length' header; Progress updates unavailable";
}

bool DownloadProgressiveResponseHandler::checkFreeSpace(const Http::Request& request) {
  const std::filesystem::path& path = request.downloadPath();
  std::filesystem::space_info space{};
  // A failed query is logged and lets the download go on: only a measured shortage refuses it.
  try {
    space = mVolume.query(path.parent_path());
  } catch (const std::exception& exception) {
    ENGINE_LOG(error) << "Ran into error when checking the parent path's available space of "
                      << path.string() << ", error: " << exception.what();
    return true;
  }
  // A volume that cannot be measured sets no limit.
  if (VolumeSpace::isUnknown(space.available)) return true;
  const uint64_t minimumFree =
      DownloadTransferRules::megabytesToBytes(mStorageConfig.minimumFreeSpaceMB);
  const auto toWrite = static_cast<uint64_t>(mBytesToWrite);
  // available - toWrite <= minimumFree, with a file larger than the
  // available space counting as refused.
  if (toWrite < space.available && space.available - toWrite > minimumFree) return true;
  ENGINE_LOG(error) << "Unable to write file due to insufficient storage for download: "
                    << Http::loggableUrl(mUri.toString()) << "\n"
                    << "free space on device: " << space.free << "\n"
                    << "available space on device: " << space.available << "\n"
                    << "min free space available: " << minimumFree << "\n"
                    << "number of bytes to write: " << mBytesToWrite;
  if (mCompleteCallback) mCompleteCallback(request, Error(Error::kStorageFull));
  return false;
}

void DownloadProgressiveResponseHandler::onComplete(const Http::Request& request,
                                                    const Http::Response& response) {
  // Sent before the outcome is examined, so failed requests give a transfer sample too, even when
  // no complete callback is set.
  if (mTransferSampleCallback) {
    mTransferSampleCallback(response.finishedAt, response.durationMs,
                            static_cast<int64_t>(response.bytesReceived));
  }
  if (!mCompleteCallback) return;
  if (Http::isSuccess(response.statusCode, response.error)) {
    // The response succeeded, but onData dropped its body. Reporting success would present a file
    // that gained nothing as finished.
    if (mRangeIgnored) {
      ENGINE_LOG(warning) << "The server ignored the Range of the download request for "
                          << Http::loggableUrl(mUri.toString())
                          << " and sent the whole file; its body was not used";
      mCompleteCallback(request, Error(Error::kPartialContentResponseFailed));
      return;
    }
    mCompleteCallback(request, Error(Error::kNoError));
  } else if (!response.error.isError() && response.statusCode != 200) {
    mCompleteCallback(request, Http::contentErrorFromStatus(response.statusCode));
  } else {
    mCompleteCallback(request, response.error);
  }
}

void DownloadProgressiveResponseHandler::onBodyStart(const Http::Request& request) {
  if (mRangeIgnored) return;
  // With a readable Content-Range the second number is the length of the whole file, not of this
  // body, so progress of a continuation is measured against the full size.
  if (mStartCallback) mStartCallback(request, mRangeStart, mBytesToWrite);
}

void DownloadProgressiveResponseHandler::onData(const Http::Request& request,
                                                const Http::ByteRange& bytes) {
  // The body starts at byte 0 of the file here, so adding it after the part already on disk would
  // corrupt the download.
  if (mRangeIgnored) return;
  if (mDataCallback) {
    // Copied into a string of its own, so the callback does not depend on how long the received
    // buffer lives.
    mDataCallback(request, std::string(reinterpret_cast<const char*>(bytes.begin), bytes.size()));
  }
}

void DownloadProgressiveResponseHandler::onProgress(const Http::Request& request,
                                                    uint64_t /*unread*/, uint64_t received,
                                                    uint64_t total) {
  // Other writers can fill the volume during a long transfer, so the space is measured again.
  // After a refusal, which has already been reported as kStorageFull, no progress follows.
  if (!checkFreeSpace(request)) return;
  if (received > 0 && total > 0 && mProgressCallback) {
    mProgressCallback(request, static_cast<float>(received), static_cast<float>(total));
  }
}

}  // namespace plenkor
