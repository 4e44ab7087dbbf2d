/*
 * Appends the body of an owned-content download to an open file stream and turns the transfer's
 * events into percents and one outcome per request. The engine names a request with setRequest,
 * then onStart sets the counts, onData writes and onRequestComplete settles the file. Each of
 * these first drops events whose request id is not the current one. Outcomes pass through
 * finishRequest, where an interruption leaves the parser open for a further request and anything
 * else marks it completed. The counts and that mark are atomic, so they can be read from other
 * threads.
 */
#include "downloads/DownloadProgressiveDataParser.h"

#include <utility>

#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "downloads/DownloadTransferRules.h"
#include "network/Client.h"

namespace plenkor {

namespace {

constexpr char kFileThreadMessage[] = "File system operations must occur on the download sequence";
constexpr char kStaleData[] = "the data coming in";
constexpr char kStaleCompletion[] = "the request complete callback coming in";
constexpr char kStaleProgress[] = "the request ios progress callback coming in";

// A stop by the engine (81) or a lost connection (82): the download is
// continued later by a new request, so it has not ended.
bool isInterruption(const Error& error) {
  return error == Error::kNetworkRequestCancelled || error == Error::kNetworkConnectionLost;
}

}  // namespace

DownloadProgressiveDataParser::DownloadProgressiveDataParser(const URI& uri,
                                                             std::shared_ptr<std::ofstream> file,
                                                             ProgressCallback progressCallback,
                                                             CompletionCallback completionCallback)
    : mUri(uri),
      mFile(std::move(file)),
      mProgressCallback(std::move(progressCallback)),
      mCompletionCallback(std::move(completionCallback)) {}

void DownloadProgressiveDataParser::closeFile() {
  if (mFile && mFile->is_open()) mFile->close();
}

void DownloadProgressiveDataParser::setRequest(const Http::Request& request) { mRequest = request; }

bool DownloadProgressiveDataParser::isCurrent(const Http::Request& request,
                                              const char* what) const {
  if (request.id() == mRequest.id()) return true;
  ENGINE_LOG(debug) << "For uri: " << mUri << ", " << what
                    << " is not from current request, will discard.";
  return false;
}

void DownloadProgressiveDataParser::onStart(const Http::Request& request, int64_t rangeStart,
                                            int64_t total) {
  if (!isCurrent(request, kStaleProgress)) return;
  // A continuation counts on from its offset: a range start of 1000 in a file of 5000 begins at
  // 1000 of 5000. Negative values become 0, and a total of 0 means unknown.
  mWrittenBytes = rangeStart > 0 ? static_cast<uint64_t>(rangeStart) : 0;
  mTotalBytes = total > 0 ? static_cast<uint64_t>(total) : 0;
}

void DownloadProgressiveDataParser::onData(const std::string& bytes, const Http::Request& request) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kDownloadThread, kFileThreadMessage);
  if (!isCurrent(request, kStaleData)) return;
  // The mark is also set by a failure, such as the file error below. Data still arriving for that
  // request then cancels it instead of being written.
  if (mDownloadCompleted) {
    ENGINE_LOG(debug) << "Download should already completed, we're cancelling the request for "
                      << mUri;
    Http::Client::cancel(request);
    return;
  }
  if (!mFile || !mFile->is_open() || !mFile->good()) {
    ENGINE_LOG(error) << "Failed writing data to file for download: " << mUri;
    finishRequest(request, Error(Error::kFileException));
    return;
  }
  mFile->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed stream reports -1: all bits set.
  mWrittenBytes = static_cast<uint64_t>(static_cast<int64_t>(mFile->tellp()));
  // Without a total there is no percentage to work out, so the bytes are written but no progress
  // is reported.
  if (mTotalBytes != 0) updateClientProgress(mWrittenBytes, mTotalBytes, request);
}

void DownloadProgressiveDataParser::onProgress(uint64_t received, uint64_t total,
                                               const Http::Request& request) {
  if (!isCurrent(request, kStaleProgress)) return;
  mWrittenBytes = received;
  updateClientProgress(received, total, request);
}

void DownloadProgressiveDataParser::onRequestComplete(const Http::Request& request,
                                                      const Error& error) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kDownloadThread, kFileThreadMessage);
  if (!isCurrent(request, kStaleCompletion)) return;
  if (mFile && mFile->is_open()) {
    // An interrupted download goes on in this file: what was written must be
    // on disk, where the resumption measures where to continue.
    if (isInterruption(error)) {
      mFile->flush();
    } else {
      mFile->close();
    }
  }
  Error outcome = error;
  // Checked after the flush or close, since writing out the buffer can itself fail. A failed
  // stream outranks the request's own error: even an interrupted request then ends as kFileWrite,
  // which finishRequest treats as final.
  if (!mFile || mFile->fail() || mFile->bad()) {
    ENGINE_LOG(error) << "Failed writing data to file for download for id : " << mUri;
    outcome = Error(Error::kFileWrite);
  } else if (!error.isError()) {
    // Total against total reports the end of the file even if the last onData stopped short of a
    // reportable step.
    updateClientProgress(mTotalBytes, mTotalBytes, request);
  }
  finishRequest(request, outcome);
}

void DownloadProgressiveDataParser::finishRequest(const Http::Request& request,
                                                  const Error& error) {
  // The posted step holds a shared pointer, so the parser outlives the wait. This needs the parser
  // to be owned by a std::shared_ptr; otherwise shared_from_this throws.
  if (!Dispatcher::isCurrentPool(Dispatcher::kDownloadThread)) {
    std::shared_ptr<DownloadProgressiveDataParser> self = shared_from_this();
    Dispatcher::post(Dispatcher::kDownloadThread,
                     [self, request, error] { self->finishRequest(request, error); });
    return;
  }
  PLENKOR_ASSERT_THREAD(Dispatcher::kDownloadThread,
                        "Update of mDownloadCompleted must happen on the download sequence");
  // Called before the state changes, so during the callback getWrittenBytes still gives the count
  // reached and isDownloadCompleted is still false for a first outcome.
  if (mCompletionCallback) mCompletionCallback(error);
  if (isInterruption(error)) {
    // The next request's onStart sets the count again from its own range start.
    mWrittenBytes = 0;
  } else {
    mDownloadCompleted = true;
  }
}

void DownloadProgressiveDataParser::updateClientProgress(uint64_t done, uint64_t total,
                                                         const Http::Request& request) {
  const std::optional<float> percent = DownloadTransferRules::reportablePercent(done, total);
  if (percent && mProgressCallback) mProgressCallback(mUri, *percent, request);
}

}  // namespace plenkor
