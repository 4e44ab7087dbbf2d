// The road of an owned-content (file) download: the download URL and the
// file name from the library service, the file transfer, and its resumption
// from the size of the partial file.
#include "downloads/DownloadCoordinatorEngine.h"

#include "core/Dispatcher.h"
#include "core/Error.h"
#include "core/Log.h"
#include "downloads/DownloadProgressiveDataParser.h"
#include "downloads/DownloadProgressiveResponseHandler.h"
#include "network/DownloadRetryPolicy.h"
#include "network/ExponentialRetryPolicy.h"
#include "network/LogRedaction.h"
#include "network/RequestFront.h"
#include "network/RequestId.h"
#include "storage/Filesystem.h"

#include <exception>
#include <system_error>
#include <utility>

namespace plenkor {

namespace {

namespace fs = std::filesystem;

}  // namespace

// Sends one library call for an item and brings the answer back to a member function. Both answers
// arrive through the poster's callback, which supplies the engine, and carry only the URI, so each
// handler has to look the item up in mPendingDownloads again.
void DownloadCoordinatorEngine::askLibrary(
    const DownloadServices::LibraryCall& call, const DownloadItem& item,
    void (DownloadCoordinatorEngine::*onValue)(const URI&, const std::string&),
    void (DownloadCoordinatorEngine::*onFailure)(const URI&, const Error&),
    std::unique_ptr<Http::RetryPolicy> policy) {
  // Copied out of the item, because the answer may come after the item has left its map.
  const URI uri = item.mTrackUri;
  const WeakIoPoster onIo = weakIoPoster();
  call(
      item.getTrackId(),
      [onIo, uri, onValue](const std::string& value) {
        // The [=] capture copies the string itself, not the reference, so the posted work does not
        // depend on the caller's value still existing.
        onIo([=](DownloadCoordinatorEngine& e) { (e.*onValue)(uri, value); });
      },
      [onIo, uri, onFailure](const Error& error) {
        onIo([=](DownloadCoordinatorEngine& e) { (e.*onFailure)(uri, error); });
      },
      std::move(policy));
}

// First step for an owned track that has nothing to resume. The answer continues in onDownloadUrl
// or ends in onDownloadUrlsError.
void DownloadCoordinatorEngine::requestDownloadUrls(const DownloadItem& item) {
  auto held = mLock.scopedUnlock();
  askLibrary(mServices.getDownloadUrls, item, &DownloadCoordinatorEngine::onDownloadUrl,
             &DownloadCoordinatorEngine::onDownloadUrlsError,
             std::make_unique<Http::DownloadRetryPolicy>());
}

void DownloadCoordinatorEngine::onDownloadUrl(const URI& uri, const std::string& url) {
  auto held = mLock.scopedUnlock();
  const std::string id = uri.toString();
  ENGINE_LOG(info) << "Received uri " << Http::loggableUrl(url) << " for coid " << id;
  // The download may have been cancelled or ended while the library was answering, so the item is
  // looked up by URI and may be missing.
  const auto found = mPendingDownloads.find(uri);
  if (found == mPendingDownloads.end()) {
    ENGINE_LOG(warning) << "No download for coid: " << id;
    // A mark left behind would make startNextDownload add a later request for this track to the
    // pending map without ever starting it.
    mStartedDownloads.erase(uri);
    return;
  }
  DownloadItem& item = found->second;
  // A second answer for the same item stops here. Going on would truncate the file that the first
  // transfer is writing.
  if (item.hasRequest() || item.mDownloadInfoReceived) {
    ENGINE_LOG(info) << "The download has already started for this track: " << id;
    return;
  }
  // Set before the transfer starts. It turns away a repeated answer, and startNextDownload also
  // reads it as a sign that the item can be resumed.
  item.mDownloadInfoReceived = true;
  startProgressiveDownload(item, URI(url));
}

void DownloadCoordinatorEngine::onDownloadUrlsError(const URI& uri, const Error& error) {
  auto held = mLock.scopedUnlock();
  const std::string id = uri.toString();
  ENGINE_LOG(error) << "Received error from getDownloadURLs " << error;
  // Erased before the lookup, so the track can be started again on each path below, including the
  // one where the item is gone.
  mStartedDownloads.erase(uri);
  const auto found = mPendingDownloads.find(uri);
  if (found == mPendingDownloads.end()) {
    ENGINE_LOG(warning) << "No download for coid: " << id
                        << " when handling get download URL error";
    return;
  }
  if (error == Error::kDeviceNotAuthorized) {
    // The item stays pending, so no finishing step reports the failure.
    const DownloadItem& item = found->second;
    mMetricsHandler.sendDownloadInitiationFailed(item.mTrackUri, item.mQuality, item.mReason,
                                                 error.getCodeName());
    // From now on downloadTracks no longer queues requests: it reports the stall and pauses
    // instead.
    mDeviceNotAuthorized = true;
    notifyStalled(true, Error::kDeviceNotAuthorized);
    auto self = shared_from_this();
    // The task holds a shared pointer, so the engine stays alive until the pause has run.
    Dispatcher::post(Dispatcher::kIOThread, [self] { self->pauseAllDownloads(); });
    return;
  }
  // Finishing sends the initiation-failed event of a transfer that never began.
  finishDownload(found->second, error);
}

// Starts the transfer from byte zero. The checks that can fail come first and end the download
// through finishDownload; only then are the parser and the request set up and the initiated event
// sent.
void DownloadCoordinatorEngine::startProgressiveDownload(DownloadItem& item, const URI& url) {
  auto held = mLock.scopedUnlock();
  // Tested before the file is opened, so a full disk does not cost the truncation of an existing
  // file.
  if (Filesystem::isDiskFull(item.mDownloadFolder)) {
    finishDownload(item, Error(Error::kStorageFull));
    return;
  }
  const URI uri = item.mTrackUri;
  fs::path path;
  auto file = std::make_shared<std::ofstream>();
  // Building the path can throw as well as opening the file. Either way the stream is left
  // unopened, and the test after the block handles both cases.
  try {
    path = item.mDownloadFolder / Filesystem::toPath(item.getTrackId());
    // Truncation drops the bytes of any earlier attempt, since this request asks for the whole
    // file. resumePartialDownload opens the same path for appending instead.
    file->open(path, std::ios::binary | std::ios::out | std::ios::trunc);
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Could not open the download file of " << uri.toString() << ": "
                      << e.what();
  }
  if (!file->is_open() || !file->good()) {
    finishDownload(item, Error(Error::kFileWrite));
    return;
  }
  // The start is over once the file is open. From here the entry in mPendingDownloads is what
  // keeps out duplicate requests.
  forgetStartAttempts(item);
  // The name is fetched alongside the transfer, and either one may end first. onFileName and
  // onFileNameError settle the order through mFileNameState.
  if (mStorageConfig.useReceivedFileNames) requestFileName(item);
  // Always a parser over the stream just opened: an older one would write
  // through a stream on the file as it was before the truncation.
  item.mProgressiveParser = makeProgressiveParser(uri, file);
  const Http::Request request(url, path);
  // Named before sending, so that no answer of the request finds it stale.
  item.mProgressiveParser->setRequest(request);
  Http::get(request, makeProgressiveHandler(uri), Http::kRequestIdHeader,
            new Http::DownloadRetryPolicy());
  // Kept in the item because resumePartialDownload takes the URL from it instead of asking the
  // library again.
  item.mRequest = request;
  item.mInitiatedTime = now();
  mMetricsHandler.sendDownloadInitiated(item.mTrackUri, item.mQuality, item.mReason,
                                        url.toString());
  // Cleared only after the initiated event has been sent. The early returns above leave it as it
  // was.
  item.mInitiationPending = false;
}

void DownloadCoordinatorEngine::requestFileName(const DownloadItem& item) {
  auto held = mLock.scopedUnlock();
  askLibrary(mServices.getTracksById, item, &DownloadCoordinatorEngine::onFileName,
             &DownloadCoordinatorEngine::onFileNameError,
             std::make_unique<Http::ExponentialRetryPolicy>());
}

// Stores the name and, if the transfer was waiting for it, finishes the download. With the name
// first, the state merely becomes kFileNameReceived; with the transfer first, the state is
// kFileNameAwaitedAfterTransfer and the download ends here with kNoError.
void DownloadCoordinatorEngine::onFileName(const URI& uri, const std::string& fileName) {
  auto held = mLock.scopedUnlock();
  const std::string id = uri.toString();
  ENGINE_LOG(info) << "Received file name " << fileName << " for coid " << id;
  const auto found = mPendingDownloads.find(uri);
  if (found == mPendingDownloads.end()) {
    ENGINE_LOG(warning) << "Received getTracksById response for unknown download: " << id;
    return;
  }
  DownloadItem& item = found->second;
  item.mFileName = fileName;
  // Read before the next line overwrites the state, which is the only record here that the
  // transfer has already ended.
  const bool transferEnded = item.mFileNameState == DownloadItem::kFileNameAwaitedAfterTransfer;
  item.mFileNameState = DownloadItem::kFileNameReceived;
  if (transferEnded) finishDownload(item, Error(Error::kNoError));
}

// A missing name is fatal only once the transfer has ended. While the transfer runs, the failure
// is just recorded, and in other states, such as a name already received, the error changes
// nothing.
void DownloadCoordinatorEngine::onFileNameError(const URI& uri, const Error& error) {
  auto held = mLock.scopedUnlock();
  const auto found = mPendingDownloads.find(uri);
  if (found == mPendingDownloads.end()) return;
  DownloadItem& item = found->second;
  ENGINE_LOG(error) << "Could not get the file name of " << uri.toString() << ": " << error;
  if (item.mFileNameState == DownloadItem::kFileNameAwaitedAfterTransfer) {
    // The file cannot take its name: it is deleted and the download fails.
    finishDownload(item, Error(Error::kFileWrite));
  } else if (item.mFileNameState == DownloadItem::kFileNameAwaited) {
    item.mFileNameState = DownloadItem::kFileNameFailed;
  }
}

// Continues a transfer from the bytes already on disk. The flag `resuming` only decides whether
// the outcome goes to reportResumed; startNextDownload passes false.
void DownloadCoordinatorEngine::resumePartialDownload(const DownloadItem& item, bool resuming) {
  auto held = mLock.scopedUnlock();
  // The argument may be a copy, as it is when startNextDownload calls. The changes below must
  // reach the stored item, so that one is looked up and used from here on.
  const auto found = mPendingDownloads.find(item.mTrackUri);
  if (found == mPendingDownloads.end()) return;
  DownloadItem& pending = found->second;
  const URI uri = pending.mTrackUri;
  const std::string id = uri.toString();
  // The old stream may still buffer bytes the file on disk lacks.
  if (pending.mProgressiveParser) pending.mProgressiveParser->closeFile();
  fs::path path;
  try {
    path = pending.mDownloadFolder / Filesystem::toPath(pending.getTrackId());
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Cannot name the partial file of " << id << ": " << e.what();
    finishDownload(pending, Error(Error::kFileWrite));
    if (resuming) reportResumed(id, Error::kFileWrite);
    return;
  }
  // Reuses the URL of the earlier request, so no new library call is made.
  Http::Request request(pending.mRequest.uri(), path);
  try {
    // With no file on disk no Range header is added, and the whole content is requested.
    if (fs::exists(path)) {
      std::error_code sizeError;
      const uintmax_t size = fs::file_size(path, sizeError);
      if (sizeError) {
        throw fs::filesystem_error("file_size(p): invalid argument", path, sizeError);
      }
      // Byte positions count from zero, so the size is also the first missing position: a file of
      // 1000 bytes holds 0 to 999 and asks for "bytes=1000-".
      request.addHeader("Range", "bytes=" + std::to_string(size) + "-");
    }
  } catch (const std::exception&) {
    ENGINE_LOG(error) << "Caught exception when checking file existence for " << path.string();
  }
  pending.mRequest = request;
  reportDownloadInitiated(pending);

  auto file = std::make_shared<std::ofstream>();
  try {
    // Append mode puts the new bytes right after the ones counted for the Range header. Opening
    // with trunc here would throw those away.
    file->open(fs::absolute(path), std::ios::binary | std::ios::out | std::ios::app);
  } catch (const std::exception&) {
  }
  // Covers both a throwing path lookup and a failed open, since the empty catch leaves the stream
  // closed.
  if (!file->is_open() || !file->good()) {
    finishDownload(pending, Error(Error::kFileWrite));
    if (resuming) reportResumed(id, Error::kFileWrite);
    return;
  }
  // A fresh parser on the new stream: the old one's request is over.
  pending.mProgressiveParser = makeProgressiveParser(uri, file);
  pending.mProgressiveParser->setRequest(request);
  Http::download(request, makeProgressiveHandler(uri), Http::kRequestIdHeader,
                 new Http::DownloadRetryPolicy());
  if (resuming) reportResumed(id, Error::kNoError);
}

}  // namespace plenkor
