// The road of an owned-content (file) download: the download URL and the
// file name from the library service, the file transfer, and its resumption
// from the size of the partial file.
#include "downloads/ProgressiveDownloadRoad.h"

#include "core/Dispatcher.h"
#include "core/Error.h"
#include "core/Log.h"
#include "downloads/DownloadConfiguration.h"
#include "downloads/DownloadItem.h"
#include "downloads/DownloadLedger.h"
#include "downloads/DownloadLifetime.h"
#include "downloads/DownloadMetricsHandler.h"
#include "downloads/DownloadNotifier.h"
#include "downloads/DownloadOutcomes.h"
#include "downloads/DownloadPauses.h"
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

// The context is copied, while the configuration, outcomes and pauses are held by reference and
// must outlive this object.
ProgressiveDownloadRoad::ProgressiveDownloadRoad(const DownloadContext& context,
                                                 const DownloadConfiguration& config,
                                                 DownloadOutcomes& outcomes, DownloadPauses& pauses)
    : mContext(context), mConfig(config), mOutcomes(outcomes), mPauses(pauses) {}

// Sends one library query and routes its two possible answers to member steps given as pointers.
// The URI and the lifetime are copied into the callbacks, because `item` is only a reference and
// its entry may be gone when the answer arrives.
void ProgressiveDownloadRoad::askLibrary(const DownloadServices::LibraryCall& call,
                                         const DownloadItem& item, ValueStep onValue,
                                         FailureStep onFailure,
                                         std::unique_ptr<Http::RetryPolicy> policy) {
  const URI uri = item.mTrackUri;
  const DownloadLifetime life = mContext.lifetime;
  call(
      item.getTrackId(),
      [life, this, uri, onValue](const std::string& value) {
        // The inner lambda copies the value, since the reference is only good during the callback.
        // `this` is a raw pointer, so it is used only inside a step that the lifetime lets run.
        life.postWhileAlive([=](const DownloadTurn&) PLENKOR_REQUIRES(DownloadSequence::current) {
          (this->*onValue)(uri, value);
        });
      },
      [life, this, uri, onFailure](const Error& error) {
        life.postWhileAlive([=](const DownloadTurn&) PLENKOR_REQUIRES(DownloadSequence::current) {
          (this->*onFailure)(uri, error);
        });
      },
      std::move(policy));
}

// First step of a fresh download: a URL leads through onDownloadUrl to startProgressiveDownload,
// an error to onDownloadUrlsError.
void ProgressiveDownloadRoad::requestDownloadUrls(const DownloadItem& item) {
  askLibrary(mContext.services.getDownloadUrls, item, &ProgressiveDownloadRoad::onDownloadUrl,
             &ProgressiveDownloadRoad::onDownloadUrlsError,
             std::make_unique<Http::DownloadRetryPolicy>());
}

// Accepts the URL for a running entry that has no transfer yet; an answer for a vanished or
// already started download changes no entry.
void ProgressiveDownloadRoad::onDownloadUrl(const URI& uri, const std::string& url) {
  const std::string id = uri.toString();
  ENGINE_LOG(info) << "Received uri " << Http::loggableUrl(url) << " for coid " << uri;
  const std::optional<DownloadItem> running = mContext.ledger.running(uri);
  if (!running) {
    ENGINE_LOG(warning) << "No download for coid: " << uri;
    mContext.ledger.forgetStarted(uri);
    return;
  }
  // Starting truncates the file, so a second answer must not get past here, or it would wipe what
  // the first transfer has written.
  if (running->hasRequest() || running->mDownloadInfoReceived) {
    ENGINE_LOG(info) << "The download has already started for this track: " << uri;
    return;
  }
  // `running` is a copy, so the change is made through the ledger on the entry itself.
  mContext.ledger.changeRunning(
      uri, [&](DownloadItem& item) PLENKOR_REQUIRES(DownloadSequence::current) {
        // Set before the start, because the start may finish the download and the entry may then
        // be gone.
        item.mDownloadInfoReceived = true;
        startProgressiveDownload(item, URI(url));
      });
}

// Splits errors in two: an unauthorized device keeps the item and pauses all downloads, while
// another error finishes this item alone.
void ProgressiveDownloadRoad::onDownloadUrlsError(const URI& uri, const Error& error) {
  const std::string id = uri.toString();
  ENGINE_LOG(error) << "Received error from getDownloadURLs " << error;
  mContext.ledger.forgetStarted(uri);
  const std::optional<DownloadItem> running = mContext.ledger.running(uri);
  if (!running) {
    ENGINE_LOG(warning) << "No download for coid: " << uri
                        << " when handling get download URL error";
    return;
  }
  if (error == Error::kDeviceNotAuthorized) {
    // The item stays pending, so no finishing step reports the failure.
    const DownloadItem& item = *running;
    mContext.metrics.sendDownloadInitiationFailed(item.mTrackUri, item.mQuality, item.mReason,
                                                  error.getCodeName());
    mPauses.markDeviceNotAuthorized();
    mContext.notifier.stalled(true, Error::kDeviceNotAuthorized);
    // The pause is a step of its own, posted after the device is marked and the stall is
    // announced, so both come before it.
    mContext.lifetime.postKeepingAlive(
        [this](const DownloadTurn&)
            PLENKOR_REQUIRES(DownloadSequence::current) { mPauses.pauseAllDownloads(); });
    return;
  }
  // Finishing sends the initiation-failed event of a transfer that never began.
  mOutcomes.finishDownloadOnSequence(*running, error);
}

// Starts from byte 0. The disk check and the opening of the file come before anything is sent, and
// each failure finishes the item and returns at once without touching the entry again.
void ProgressiveDownloadRoad::startProgressiveDownload(DownloadItem& item, const URI& url) {
  if (Filesystem::isDiskFull(item.mDownloadFolder, *mContext.services.volume)) {
    mOutcomes.finishDownloadOnSequence(item, Error(Error::kStorageFull));
    return;
  }
  const URI uri = item.mTrackUri;
  fs::path path;
  auto file = std::make_shared<std::ofstream>();
  // Making the path can throw as well as opening it. Either way the stream stays closed, and the
  // check below turns that into kFileWrite.
  try {
    path = item.mDownloadFolder / Filesystem::toPath(item.getTrackId());
    // Truncation drops the bytes of an earlier attempt, which matches a request that carries no
    // Range header.
    file->open(path, std::ios::binary | std::ios::out | std::ios::trunc);
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Could not open the download file of " << uri << ": " << e.what();
  }
  if (!file->is_open() || !file->good()) {
    mOutcomes.finishDownloadOnSequence(item, Error(Error::kFileWrite));
    return;
  }
  mContext.ledger.forgetStarted(item.mTrackUri);
  // The name query runs beside the transfer and either may end first; mFileNameState tells
  // onFileName and onFileNameError which case they meet.
  if (mConfig.currentOnSequence().useReceivedFileNames) requestFileName(item);
  // Always a parser over the stream just opened: an older one would write
  // through a stream on the file as it was before the truncation.
  item.mProgressiveParser = makeParser(uri, file);
  const Http::Request request(url, path);
  // Named before sending, so that no answer of the request finds it stale.
  item.mProgressiveParser->setRequest(request);
  Http::get(request, makeHandler(uri), Http::kRequestIdHeader,
            std::make_unique<Http::DownloadRetryPolicy>());
  // resumeEntry takes its URL from this stored request, so a later resumption needs no new library
  // query.
  item.mRequest = request;
  item.mInitiatedTime = mContext.clock.monotonic();
  mContext.metrics.sendDownloadInitiated(item.mTrackUri, item.mQuality, item.mReason,
                                         url.toString());
  // Cleared only after the initiated event has gone out; the early returns above leave it as it
  // was.
  item.mInitiationPending = false;
}

// The query's failure does not by itself end the download: onFileNameError decides by how far the
// transfer has come.
void ProgressiveDownloadRoad::requestFileName(const DownloadItem& item) {
  askLibrary(mContext.services.getTracksById, item, &ProgressiveDownloadRoad::onFileName,
             &ProgressiveDownloadRoad::onFileNameError,
             std::make_unique<Http::ExponentialRetryPolicy>());
}

// Stores the name and, if the transfer was already over and waiting for it, completes the
// download.
void ProgressiveDownloadRoad::onFileName(const URI& uri, const std::string& fileName) {
  const std::string id = uri.toString();
  ENGINE_LOG(info) << "Received file name " << fileName << " for coid " << uri;
  const bool found = mContext.ledger.changeRunning(
      uri, [&](DownloadItem& item) PLENKOR_REQUIRES(DownloadSequence::current) {
        item.mFileName = fileName;
        // Read before the state is overwritten below. With kFileNameAwaitedAfterTransfer the
        // download finishes here with kNoError; with kFileNameAwaited only the name and the new
        // state are kept.
        const bool transferEnded =
            item.mFileNameState == DownloadItem::kFileNameAwaitedAfterTransfer;
        item.mFileNameState = DownloadItem::kFileNameReceived;
        // Must stay the last use of `item`, as finishing may remove the entry.
        if (transferEnded) mOutcomes.finishDownloadOnSequence(item, Error(Error::kNoError));
      });
  if (!found) {
    ENGINE_LOG(warning) << "Received getTracksById response for unknown download: " << uri;
  }
}

// An answer for a download that is no longer running is dropped silently, since the lambda then
// does not run.
void ProgressiveDownloadRoad::onFileNameError(const URI& uri, const Error& error) {
  mContext.ledger.changeRunning(
      uri, [&](DownloadItem& item) PLENKOR_REQUIRES(DownloadSequence::current) {
        ENGINE_LOG(error) << "Could not get the file name of " << uri << ": " << error;
        if (item.mFileNameState == DownloadItem::kFileNameAwaitedAfterTransfer) {
          // The file cannot take its name: it is deleted and the download fails.
          mOutcomes.finishDownloadOnSequence(item, Error(Error::kFileWrite));
        } else if (item.mFileNameState == DownloadItem::kFileNameAwaited) {
          // The transfer goes on; the failure is only recorded in the state.
          item.mFileNameState = DownloadItem::kFileNameFailed;
        }
      });
}

void ProgressiveDownloadRoad::resumePartialDownload(const DownloadItem& item, bool resuming) {
  resumePartialDownloadOnSequence(item, resuming);
}

// Looks the entry up again by URI, so the changes reach the ledger even when `item` is a copy.
// Without a running entry nothing is sent and the host gets no resumed notice.
void ProgressiveDownloadRoad::resumePartialDownloadOnSequence(const DownloadItem& item,
                                                              bool resuming) {
  mContext.ledger.changeRunning(
      item.mTrackUri, [&](DownloadItem& pending) PLENKOR_REQUIRES(DownloadSequence::current) {
        resumeEntry(pending, resuming);
      });
}

// Continues the partial file in a fixed order: close the old stream, measure the file, build the
// ranged request, then reopen for appending. Measuring before the close could give too small an
// offset, and the bytes flushed later would be followed by the same bytes again.
void ProgressiveDownloadRoad::resumeEntry(DownloadItem& pending, bool resuming) {
  // The URI and its string are copies, because the notifier is called after finishing, when
  // `pending` may no longer exist.
  const URI uri = pending.mTrackUri;
  const std::string id = uri.toString();
  // The old stream may still buffer bytes the file on disk lacks.
  if (pending.mProgressiveParser) pending.mProgressiveParser->closeFile();
  fs::path path;
  try {
    path = pending.mDownloadFolder / Filesystem::toPath(pending.getTrackId());
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Cannot name the partial file of " << uri << ": " << e.what();
    mOutcomes.finishDownloadOnSequence(pending, Error(Error::kFileWrite));
    if (resuming) mContext.notifier.resumed(id, Error::kFileWrite);
    return;
  }
  // Built from the URL alone, so the Range header of an earlier resumption is not carried over.
  Http::Request request(pending.mRequest.uri(), path);
  try {
    // When no partial file exists the request stays without a range and asks for the whole file,
    // which the append mode below then creates.
    if (fs::exists(path)) {
      std::error_code sizeError;
      const uintmax_t size = fs::file_size(path, sizeError);
      // The error code is turned into an exception so that it ends in the same handler as a
      // failure of exists().
      if (sizeError) {
        throw fs::filesystem_error("file_size(p): invalid argument", path, sizeError);
      }
      // Offsets count from 0, so the size is the first byte still lacking: a file of 1000 bytes
      // holds 0 to 999 and asks for "bytes=1000-".
      request.addHeader("Range", "bytes=" + std::to_string(size) + "-");
    }
  } catch (const std::exception&) {
    ENGINE_LOG(error) << "Caught exception when checking file existence for " << path.string();
  }
  pending.mRequest = request;
  // Reported before the file is opened, unlike in startProgressiveDownload, so a failure to open
  // below ends a download already reported here.
  mOutcomes.reportInitiated(pending);

  auto file = std::make_shared<std::ofstream>();
  try {
    // Append mode puts the first received byte right behind the bytes counted above; truncating
    // here would leave a file that lacks its beginning.
    file->open(fs::absolute(path), std::ios::binary | std::ios::out | std::ios::app);
  } catch (const std::exception&) {
  }
  if (!file->is_open() || !file->good()) {
    mOutcomes.finishDownloadOnSequence(pending, Error(Error::kFileWrite));
    if (resuming) mContext.notifier.resumed(id, Error::kFileWrite);
    return;
  }
  // A fresh parser on the new stream: the old one's request is over.
  pending.mProgressiveParser = makeParser(uri, file);
  pending.mProgressiveParser->setRequest(request);
  Http::download(request, makeHandler(uri), Http::kRequestIdHeader,
                 std::make_unique<Http::DownloadRetryPolicy>());
  // Tells the host that the request was handed over, not that the file is complete; a later
  // failure arrives through relayRequestComplete.
  if (resuming) mContext.notifier.resumed(id, Error::kNoError);
}

// ---------------------------------------------------------------------------
// The handler and the parser of a transfer, and the relay of its callbacks

std::shared_ptr<DownloadProgressiveResponseHandler> ProgressiveDownloadRoad::makeHandler(
    const URI& uri) {
  // Each callback takes the lifetime by value and posts its work, so the relays run on the
  // download sequence and not in the handler's own call. The URI is bound here because the
  // handler's callbacks pass only the request.
  const DownloadLifetime life = mContext.lifetime;
  // Taken out once so that the throughput callback needs no `this`; it stays a reference, and the
  // lifetime guards its use too.
  ThroughputWindow& throughput = mOutcomes.throughput();
  return std::make_shared<DownloadProgressiveResponseHandler>(
      uri, mConfig.currentOnSequence(), *mContext.services.volume,
      [life, this, uri](const Http::Request& r, float received, float total) {
        life.postWhileAlive([=](const DownloadTurn&) PLENKOR_REQUIRES(DownloadSequence::current) {
          // The counts arrive as floats, which hold every whole number only up to 16,777,216. They
          // serve progress; the range's start comes as an integer through the last callback.
          relayProgress(uri, r, static_cast<uint64_t>(received), static_cast<uint64_t>(total));
        });
      },
      [life, this, uri](const Http::Request& r, const Error& error) {
        life.postWhileAlive([=](const DownloadTurn&) PLENKOR_REQUIRES(DownloadSequence::current) {
          relayRequestComplete(uri, r, error);
        });
      },
      [life, &throughput](std::chrono::steady_clock::time_point time, int64_t ms, int64_t bytes) {
        life.postWhileAlive(
            [=, &throughput](const DownloadTurn&) PLENKOR_REQUIRES(DownloadSequence::current) {
              // A negative count becomes 0, as -1 converted directly would be
              // 18,446,744,073,709,551,615 bytes and swamp the average. The sample's time still
              // counts.
              throughput.record(time, ms, bytes > 0 ? static_cast<uint64_t>(bytes) : 0);
            });
      },
      [life, this, uri](const Http::Request& r, const std::string& data) {
        life.postWhileAlive([=](const DownloadTurn&) PLENKOR_REQUIRES(DownloadSequence::current) {
          relayData(uri, r, data);
        });
      },
      [life, this, uri](const Http::Request& r, int64_t start, int64_t total) {
        life.postWhileAlive([=](const DownloadTurn&) PLENKOR_REQUIRES(DownloadSequence::current) {
          // The relay takes unsigned values, so a start or total below 0 is passed on as 0: -1
          // becomes 0.
          relayStart(uri, r, start > 0 ? static_cast<uint64_t>(start) : 0,
                     total > 0 ? static_cast<uint64_t>(total) : 0);
        });
      });
}

// The parser closes the circle: handler callbacks reach it through the relays, and its own
// progress and completion go to the outcomes rather than back to this class. Those reports are
// posted as well, so they are steps of their own.
std::shared_ptr<DownloadProgressiveDataParser> ProgressiveDownloadRoad::makeParser(
    const URI& uri, std::shared_ptr<std::ofstream> file) {
  const DownloadLifetime life = mContext.lifetime;
  DownloadOutcomes& outcomes = mOutcomes;
  return std::make_shared<DownloadProgressiveDataParser>(
      uri, std::move(file),
      [life, &outcomes](const URI& progressUri, float percent, const Http::Request& request) {
        life.postWhileAlive([=, &outcomes](const DownloadTurn&) PLENKOR_REQUIRES(
                                DownloadSequence::current) {
          outcomes.reportProgress(progressUri, DownloadOutcomes::wholePercent(percent), request);
        });
      },
      [life, &outcomes, uri](const Error& error) {
        life.postWhileAlive([=, &outcomes](const DownloadTurn&)
                                PLENKOR_REQUIRES(DownloadSequence::current) {
                                  outcomes.onFileDownloadComplete(uri, error);
                                });
      });
}

// Hands a piece of the body to the parser. The ledger decides from the URI and the request whether
// there is still a target; without one, or without a parser, the data is dropped.
void ProgressiveDownloadRoad::relayData(const URI& uri, const Http::Request& request,
                                        std::string data) {
  const std::optional<DownloadItem> item =
      mContext.ledger.relayTarget(uri, request, false, DownloadLedger::kRelayPaused, true,
                                  DownloadLedger::kRelayTransferMissing);
  // The local shared pointer keeps the parser alive during the call, even if the entry is changed
  // or removed meanwhile.
  if (auto parser = item ? item->mProgressiveParser : nullptr) parser->onData(data, request);
}

void ProgressiveDownloadRoad::relayStart(const URI& uri, const Http::Request& request,
                                         uint64_t rangeStart, uint64_t total) {
  const std::optional<DownloadItem> item = mContext.ledger.relayTarget(
      uri, request, false, DownloadLedger::kRelayPaused, false,
      "When trying to set start status in downloadItem, could not find pending download for ");
  if (auto parser = item ? item->mProgressiveParser : nullptr) {
    // Both values began as int64_t and were raised to at least 0 in makeHandler, so converting
    // them back loses nothing.
    parser->onStart(request, static_cast<int64_t>(rangeStart), static_cast<int64_t>(total));
  }
}

// Passes the end of the request, good or bad, to the parser, whose completion callback then leads
// to the outcomes. Cancellation is singled out for the ledger, which gets true as its third
// argument only for that error.
void ProgressiveDownloadRoad::relayRequestComplete(const URI& uri, const Http::Request& request,
                                                   const Error& error) {
  const std::optional<DownloadItem> item = mContext.ledger.relayTarget(
      uri, request, error == Error::kNetworkRequestCancelled, " was paused or cancelled", false,
      DownloadLedger::kRelayCompleteMissing);
  if (auto parser = item ? item->mProgressiveParser : nullptr) {
    parser->onRequestComplete(request, error);
  }
}

// The parser turns the two counts into the percentage that makeParser's first callback reports.
void ProgressiveDownloadRoad::relayProgress(const URI& uri, const Http::Request& request,
                                            uint64_t received, uint64_t total) {
  const std::optional<DownloadItem> item =
      mContext.ledger.relayTarget(uri, request, false, DownloadLedger::kRelayPaused, true,
                                  DownloadLedger::kRelayProgressMissing);
  if (auto parser = item ? item->mProgressiveParser : nullptr) {
    parser->onProgress(received, total, request);
  }
}

}  // namespace plenkor
