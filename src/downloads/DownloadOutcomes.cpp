// The outcome of a download: the end of its transfer, the completed entry or
// the finished file, the metrics of its end, and the report to the host that
// frees its slot.
#include "downloads/DownloadOutcomes.h"

#include "core/Error.h"
#include "core/Log.h"
#include "core/TrackURI.h"
#include "downloads/DownloadConfiguration.h"
#include "downloads/DownloadItem.h"
#include "downloads/DownloadLedger.h"
#include "downloads/DownloadLifetime.h"
#include "downloads/DownloadMetricsHandler.h"
#include "downloads/DownloadNotifier.h"
#include "downloads/DownloadPaths.h"
#include "downloads/DownloadPauses.h"
#include "downloads/DownloadRemoval.h"
#include "downloads/DownloadScheduler.h"
#include "downloads/DownloadSequence.h"
#include "network/Client.h"
#include "network/RequestId.h"
#include "storage/CompletedIdentifier.h"
#include "storage/DownloadStorage.h"
#include "storage/Filesystem.h"
#include "storage/PlayerAudioQualityNames.h"
#include "storage/StorageIdentifier.h"

#include <exception>
#include <stdexcept>
#include <system_error>

namespace plenkor {

namespace {

namespace fs = std::filesystem;

// A part of a millisecond is dropped, not rounded: 1,999,999 ns gives 1, and 249.9 ms still counts
// as shorter than a limit of 250. The result is negative when then is the later of the two.
int64_t millisecondsSince(std::chrono::steady_clock::time_point now,
                          std::chrono::steady_clock::time_point then) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - then).count() / 1000000;
}

}  // namespace

// The configuration, removal, pauses and scheduler are kept by reference, so they must outlive
// this object.
DownloadOutcomes::DownloadOutcomes(const DownloadContext& context,
                                   const DownloadConfiguration& config, DownloadRemoval& removal,
                                   DownloadPauses& pauses, DownloadScheduler& scheduler)
    : mContext(context),
      mConfig(config),
      mRemoval(removal),
      mPauses(pauses),
      mScheduler(scheduler),
      mThroughput(context.clock) {}

void DownloadOutcomes::watchOwnedWork() {
  // Told on the thread where the exception escaped, maybe as the engine
  // goes: nothing of the engine is touched unless it is held first.
  mContext.ledger.onOwnedWorkFailed(
      [weak = mContext.lifetime.weak(), this](const URI& uri, const std::string& what) {
        // This hold ends with the test and only spares a post once the engine has gone; the posted
        // step must take its own.
        if (!weak.lock()) return;
        // The ledger is read and changed on the download sequence, so the failure is posted there,
        // with copies of uri and what, as the references may be gone by then.
        download_sequence::post([weak, this, uri, what](const DownloadTurn&)
                                    PLENKOR_REQUIRES(DownloadSequence::current) {
                                      // The engine may go between the post and this turn. Held in
                                      // a named variable, it stays until the step returns; a bare
                                      // test would let it go midway.
                                      const auto alive = weak.lock();
                                      if (!alive) return;
                                      failThrownDownloadOnSequence(uri, what);
                                    });
      });
}

void DownloadOutcomes::failThrownDownloadOnSequence(const URI& uri, const std::string& what) {
  const std::optional<DownloadItem> running = mContext.ledger.running(uri);
  // Another step may have ended the download while this one waited for its turn. That result
  // stands and the exception is only logged, so the host is not told of two ends.
  if (!running) {
    ENGINE_LOG(info) << "The work of " << uri << " threw (" << what
                     << ") after its download had ended";
    return;
  }
  ENGINE_LOG(error) << "The download of " << uri << " failed: its work threw: " << what;
  // Whatever the transfer would still report belongs to no running download.
  if (running->hasRequest()) Http::Client::cancel(running->mRequest);
  // The error takes the branch that discards what was stored, reports the end and starts the next
  // download; no completed entry is written.
  handleFinishedDownloadOnSequence(*running, Error(Error::kInternalError));
}

// ---------------------------------------------------------------------------
// Progress

uint16_t DownloadOutcomes::wholePercent(float percent) {
  // Truncated as the transfer's float is; values no percent can have stay
  // out of range for the handler's checks rather than wrapping.
  if (!(percent >= 0.0f)) return 0;
  // Tested before the cast, because converting a float that does not fit uint16_t is undefined.
  // NaN has already left as 0, since it fails the comparison above.
  if (percent >= 65535.0f) return 65535;
  // 99.9 becomes 99, so 100 is reached only by a transfer that reports at least 100.0.
  return static_cast<uint16_t>(percent);
}

void DownloadOutcomes::reportProgress(const URI& uri, uint16_t percent,
                                      const Http::Request& request) {
  reportProgressOnSequence(uri, percent, request);
}

// A percent reaches the host only if the download is running, the value is in range and the
// interval has passed since the last one told. A percent that fails a test is dropped, not kept
// for later.
void DownloadOutcomes::reportProgressOnSequence(const URI& uri, uint16_t percent,
                                                const Http::Request& request) {
  const std::string id = uri.toString();
  ENGINE_LOG(trace) << "Download progress percent for " << uri << " is : " << percent
                    << ", request_id: " << Http::toString(request.id());
  const std::optional<DownloadItem> running = mContext.ledger.running(uri);
  if (!running) {
    ENGINE_LOG(error) << "Could not find pending download for " << uri;
    // No running download will take this transfer's result, so it is stopped rather than left to
    // use the network.
    Http::Client::cancel(request);
    return;
  }
  const DownloadItem& item = *running;
  // A late report must not take a download back from 100. Only that case is held: a fall from 60
  // to 50 passes.
  if (item.mLastProgressPercent == 100 && percent < 100) {
    ENGINE_LOG(warning) << "Trying to update progress for a complete track: " << uri;
    return;
  }
  // wholePercent hands on senseless values as large numbers, up to 65535; they end here.
  if (percent > 100) return;
  const auto current = mContext.clock.monotonic();
  // Measured from the last percent told, not the last one received. With an interval of 1000 ms
  // and one told at 0, a report at 400 is dropped and one at 1100 passes; the next must then wait
  // until 2100.
  if (millisecondsSince(current, item.mLastProgressTime) <
      mConfig.currentOnSequence().progressIntervalMs) {
    return;
  }
  mContext.notifier.progress(id, static_cast<float>(percent));
  // The item above is a copy, so the new time and percent must be written to the ledger's own
  // entry, or the next report would be tested against old values.
  mContext.ledger.changeRunning(
      uri, [&](DownloadItem& entry) PLENKOR_REQUIRES(DownloadSequence::current) {
        entry.mLastProgressTime = current;
        entry.mLastProgressPercent = percent;
      });
}

// The given item serves only to find the running entry; the figures sent are the entry's own. The
// time set here is the start from which the download's duration is later measured.
void DownloadOutcomes::reportInitiated(const DownloadItem& item) {
  mContext.ledger.changeRunning(
      item.mTrackUri, [this](DownloadItem& pending) PLENKOR_REQUIRES(DownloadSequence::current) {
        pending.mInitiatedTime = mContext.clock.monotonic();
        mContext.metrics.sendDownloadInitiated(pending.mTrackUri, pending.mQuality, pending.mReason,
                                               pending.mRequest.uri().toString());
        // From now on an error is reported as a terminated download, not as a failed initiation.
        pending.mInitiationPending = false;
      });
}

// ---------------------------------------------------------------------------
// The end of a transfer

void DownloadOutcomes::onTransferFinished(const URI& uri, const StorageIdentifier& storageId,
                                          const Error& error) {
  onTransferFinishedOnSequence(uri, storageId, error);
}

// Sorts the result of the transfer. A cancelled one leaves the entry as it is, a lost connection
// pauses the download, and success or another error goes on to handleFinishedDownloadOnSequence.
// The first two return early, so neither is reported to the host here as a completion.
void DownloadOutcomes::onTransferFinishedOnSequence(const URI& uri,
                                                    const StorageIdentifier& storageId,
                                                    const Error& error) {
  Error outcome = error;
  if (error == Error::kNoError) {
    ENGINE_LOG(info) << "Track has successfully downloaded " << storageId.getKey();
  } else if (error == Error::kNetworkRequestCancelled) {
    ENGINE_LOG(info) << "Download for " << uri << " was paused";
    return;
  } else if (error == Error::kNetworkConnectionLost) {
    mPauses.pauseDownloadItemOnSequence(uri.toString(), false);
    return;
  } else {
    // The special code is replaced by the general one before it is logged, so the metrics and the
    // host get kNetworkRequestFailed too.
    if (error == Error::kPartialContentResponseFailed)
      outcome = Error(Error::kNetworkRequestFailed);
    // The one record of a download refused for room names the volume; the
    // check that refused it gave its figures at info.
    const std::optional<DownloadItem> refused =
        outcome == Error::kStorageFull ? mContext.ledger.running(uri) : std::nullopt;
    if (refused) {
      ENGINE_LOG(error) << "Track failed download for " << storageId.getKey() << " with error "
                        << outcome << ": no room for it on the volume of "
                        << refused->mDownloadFolder.string();
    } else {
      ENGINE_LOG(error) << "Track failed download for " << storageId.getKey() << " with error "
                        << outcome;
    }
  }

  // The download may have ended before its transfer did. Its end has then been dealt with, and
  // this result is only logged.
  if (const std::optional<DownloadItem> running = mContext.ledger.running(uri)) {
    handleFinishedDownloadOnSequence(*running, outcome);
  } else {
    ENGINE_LOG(info) << "Could not find pending download for " << uri;
  }
}

void DownloadOutcomes::reportProgressAnswered(const URI& uri, float percent,
                                              const Http::Request& request) {
  // The arguments are captured by value, because the step may run after the caller and its
  // references have gone.
  mContext.lifetime.dispatchKeepingAlive([this, uri, percent, request](const DownloadTurn&)
                                             PLENKOR_REQUIRES(DownloadSequence::current) {
                                               reportProgressOnSequence(uri, wholePercent(percent),
                                                                        request);
                                             });
}

void DownloadOutcomes::onTransferFinishedAnswered(const URI& uri,
                                                  const StorageIdentifier& storageId,
                                                  const Error& error) {
  mContext.lifetime.dispatchKeepingAlive([this, uri, storageId, error](const DownloadTurn&)
                                             PLENKOR_REQUIRES(DownloadSequence::current) {
                                               onTransferFinishedOnSequence(uri, storageId, error);
                                             });
}

void DownloadOutcomes::handleFinishedDownloadAnswered(const DownloadItem& item,
                                                      const Error& error) {
  // The whole item is copied into the step; whether it is still running is tested only when the
  // step runs.
  mContext.lifetime.dispatchKeepingAlive([this, item, error](const DownloadTurn&)
                                             PLENKOR_REQUIRES(DownloadSequence::current) {
                                               handleFinishedDownloadOnSequence(item, error);
                                             });
}

void DownloadOutcomes::onFileDownloadComplete(const URI& uri, const Error& error) {
  const std::string id = uri.toString();
  const std::optional<DownloadItem> running = mContext.ledger.running(uri);
  if (!running) {
    // A download that is not running may still be in the cancelling list, waiting for its transfer
    // to stop. Its working file is deleted here, once the transfer has reported its end, and then
    // its entry is dropped.
    const std::optional<DownloadItem> cancelled = mContext.ledger.cancelling(uri);
    if (!cancelled) {
      ENGINE_LOG(warning) << "File download complete for unknown download: " << uri;
      return;
    }
    DownloadPaths::removeWorkingFile(*cancelled);
    mContext.ledger.eraseCancelling(uri);
    return;
  }
  // The entry and the partial file both stay, and nothing is reported as complete.
  if (error == Error::kNetworkRequestCancelled) {
    ENGINE_LOG(info) << "Download for " << uri << " was paused";
    return;
  }
  if (error == Error::kNetworkConnectionLost) {
    mPauses.pauseDownloadItemOnSequence(id, false);
    return;
  }
  const DownloadItem& item = *running;
  // With received names in use, a file cannot be finished before its name is there. A good
  // transfer then either waits for the name or fails; a failed transfer needs no name and goes on
  // to the common end below.
  if (mConfig.currentOnSequence().useReceivedFileNames &&
      item.mFileNameState != DownloadItem::kFileNameReceived) {
    if (error == Error::kNoError && item.mFileNameState == DownloadItem::kFileNameAwaited) {
      // A slower name request must not cost the finished file: it waits.
      ENGINE_LOG(info) << "File download complete for " << uri << ", waiting for its file name";
      // The new state records that the transfer is done and only the name is lacking. The entry
      // stays in the ledger and keeps its slot meanwhile.
      mContext.ledger.changeRunning(
          uri, [](DownloadItem& entry) PLENKOR_REQUIRES(DownloadSequence::current) {
            entry.mFileNameState = DownloadItem::kFileNameAwaitedAfterTransfer;
          });
      return;
    }
    if (error == Error::kNoError) {
      ENGINE_LOG(error) << "Failed to download " << uri << " as its file name could not be read";
      // The transfer itself succeeded, so an error has to be supplied. It makes
      // finishDownloadOnSequence skip the rename and delete the working file.
      finishDownloadOnSequence(item, Error(Error::kFileWrite));
      return;
    }
    ENGINE_LOG(error) << "Failed to download " << uri << " with error: " << error;
  }
  finishDownloadOnSequence(item, error);
}

// ---------------------------------------------------------------------------
// Finishing downloads

int64_t DownloadOutcomes::downloadTimeMs(const DownloadItem& item) const {
  // The initiated time covers only the current period. With 30,000 ms from earlier periods and
  // 12,500 ms since the last start, the result is 42,500.
  return millisecondsSince(mContext.clock.monotonic(), item.mInitiatedTime) +
         item.mActiveDurationMs;
}

void DownloadOutcomes::sendTerminationMetrics(DownloadItem& item, const Error& error,
                                              const std::string& terminationReason) {
  // A download that fails before reportInitiated has run has no start time to measure from, so it
  // gets the initiation-failed metric and no duration.
  if (item.mInitiationPending && error.isError()) {
    mContext.metrics.sendDownloadInitiationFailed(item.mTrackUri, item.mQuality, item.mReason,
                                                  error.getCodeName());
    return;
  }
  // This is the current period alone; the earlier ones, which downloadTimeMs adds, are left out.
  const int64_t durationMs = millisecondsSince(mContext.clock.monotonic(), item.mInitiatedTime);
  mContext.metrics.sendDownloadTerminated(item.mTrackUri, item.mQuality, item.mReason,
                                          error.getCodeName(), item.mRequest.uri().toString(),
                                          terminationReason, durationMs, item.mRetryCount,
                                          mThroughput.takeAverageRate());
  // Set on the caller's item. The callers here pass a copy that is about to go, so it matters only
  // for an item that lives on: its next period must be initiated anew.
  item.mInitiationPending = true;
}

void DownloadOutcomes::onDownloadCompleteOnSequence(const DownloadItem& item, const Error& error,
                                                    bool startNext) {
  // This test makes the report happen once: the first end erases the entry, and a later one for
  // the same track returns here.
  if (!mContext.ledger.isRunning(item.mTrackUri)) return;
  // A copy: the item may be the running entry, erased below.
  DownloadItem ended = item;
  const std::string id = ended.mTrackUri.toString();
  mContext.ledger.forgetStarted(ended.mTrackUri);
  sendTerminationMetrics(ended, error, error == Error::kNoError ? "trackFinished" : "error");
  ENGINE_LOG(info) << "Download complete called for " << ended.mTrackUri
                   << " with error (or lacktherof) " << error;
  mContext.notifier.completed(id, error);
  mContext.ledger.eraseRunningOnSequence(ended.mTrackUri);
  // After the erase, so that the scheduler finds the slot free.
  if (startNext) mScheduler.startNextDownloadOnSequence();
}

void DownloadOutcomes::handleFinishedDownload(DownloadItem item, const Error& error) {
  handleFinishedDownloadOnSequence(item, error);
}

void DownloadOutcomes::handleFinishedDownloadOnSequence(DownloadItem item, const Error& error) {
  const std::string id = item.mTrackUri.toString();
  // Tested before anything is discarded or written, so a late result cannot touch the files or the
  // entry of a download that has already ended.
  if (!mContext.ledger.isRunning(item.mTrackUri)) {
    ENGINE_LOG(info) << "Handling finished download for item not in the pending map, item: "
                     << item.mTrackUri;
    return;
  }
  if (error.isError()) {
    // Nothing resumes a failed download: what it stored would stay for good.
    mRemoval.discardFailedDownload(item);
    onDownloadCompleteOnSequence(item, error, true);
    return;
  }
  try {
    // The key joins the track and its quality. Building it may throw for an identifier that is no
    // track URI, which is why it stands inside the try.
    const CompletedIdentifier key(TrackURI(id), static_cast<PlayerAudioQuality>(item.mQuality));
    // Storage may answer at once, inside this step, or later from another
    // thread.
    DownloadStorage::setCompletedTracks(
        key, item.mReason,
        [alive = mContext.lifetime.hold(), this, item](const std::string&, const Error& written) {
          // The entry stays running until this answer is handled, so the slot is not given away
          // while the write is pending. The captured hold keeps the engine, and so this, valid
          // until storage drops the callback.
          mContext.lifetime.dispatchKeepingAlive(
              [this, item, written](const DownloadTurn&)
                  PLENKOR_REQUIRES(DownloadSequence::current) { markCompleted(item, written); });
        });
  } catch (const std::exception& e) {
    // A track that cannot be keyed cannot be recorded; it must not stay pending.
    ENGINE_LOG(error) << "Could not set completed on track " << item.mTrackUri << ": " << e.what();
    markCompleted(item, Error(Error::kFileWrite));
  }
}

void DownloadOutcomes::markCompleted(const DownloadItem& item, const Error& error) {
  const std::string id = item.mTrackUri.toString();
  const std::string quality = toString(static_cast<PlayerAudioQuality>(item.mQuality));
  // Run inside this step, or later by the removal's answer.
  auto announce = [alive = mContext.lifetime.hold(), this, item, error] {
    // The removal may answer from another thread, so the announcement finds its own way back to
    // the sequence.
    mContext.lifetime.dispatchKeepingAlive(
        [this, item, error](const DownloadTurn&) PLENKOR_REQUIRES(DownloadSequence::current) {
          mContext.metrics.sendTrackDownloaded(item, downloadTimeMs(item));
          onDownloadCompleteOnSequence(item, error, true);
        });
  };
  if (error.isError()) {
    ENGINE_LOG(error) << "Could not set completed on track " << item.mTrackUri << " with quality "
                      << quality;
    mRemoval.discardFailedDownload(item);
    // The replaced copy is not touched on this path: without a new completed entry, the old copy
    // may be the only one that can be found.
    announce();
    return;
  }
  ENGINE_LOG(info) << "Added completed entry in the database for track " << item.mTrackUri
                   << " with quality " << quality;
  // Only now is the new copy findable: the old one may go, and the download
  // is announced once it has gone, so that a host that stops then finds one
  // whole copy.
  mRemoval.removeReplacedCopy(item, announce);
}

// Compares the path with the place where each other owned track keeps its transfer, its folder
// plus its track ID. If a file arrives with the received name 1234 while the owned track 1234
// downloads to the same folder, the answer is true.
bool DownloadOutcomes::isWorkingFileOfAnother(const DownloadItem& ended,
                                              const fs::path& path) const {
  return mContext.ledger.anyItem([&](const DownloadItem& other) {
    if (!other.isOwnedTrack() || other.mTrackUri == ended.mTrackUri) return false;
    try {
      return other.mDownloadFolder / Filesystem::toPath(other.getTrackId()) == path;
    } catch (const std::exception&) {
      return false;
    }
  });
}

void DownloadOutcomes::finishDownload(const DownloadItem& item, const Error& error) {
  finishDownloadOnSequence(item, error);
}

void DownloadOutcomes::finishDownloadOnSequence(const DownloadItem& item, const Error& error) {
  const std::string id = item.mTrackUri.toString();
  if (!mContext.ledger.isRunning(item.mTrackUri)) {
    ENGINE_LOG(info) << "Trying to handle download for item not in the pending map, item: "
                     << item.mTrackUri;
    return;
  }
  // A copy: the item may be the running entry, erased below.
  DownloadItem ended = item;
  Error outcome = error;
  fs::path working;
  fs::path finalPath;
  // A finished file whose name another file holds stays under its working
  // name, so that neither is lost.
  bool keepWorking = false;
  try {
    // Set first, so that the catch below knows which file to delete. If this line itself throws,
    // the path stays empty and nothing is deleted.
    working = ended.mDownloadFolder / Filesystem::toPath(ended.getTrackId());
    if (error == Error::kNoError && mConfig.currentOnSequence().useReceivedFileNames) {
      // The name comes from the service: it may only name a file in the folder.
      if (!DownloadPaths::isPlainFileName(ended.mFileName)) {
        // Caught below, where the download fails with kFileWrite and its working file is deleted.
        throw std::invalid_argument("the received file name is not a plain file name");
      }
      finalPath = ended.mDownloadFolder / Filesystem::toPath(ended.mFileName);
      // Asked of the ledger and not of the disk: the other transfer may not have created its file
      // yet, and a rename would then succeed and take the path it is about to write.
      const bool takenByAnother = finalPath != working && isWorkingFileOfAnother(ended, finalPath);
      // Track 1234 with the received name Song.flac moves from 1234 to Song.flac in the same
      // folder. Equal paths need no move, and a path claimed by another download gets the error of
      // an existing file without the disk being touched.
      const Error renamed = finalPath == working ? Error(Error::kNoError)
                            : takenByAnother
                                ? Error(Error::kSystemOtherError, EEXIST)
                                : Filesystem::renameWithoutReplacing(working, finalPath);
      // Contents are compared only with a file that is not another download's working file, as
      // that one may still be growing. On a match the outcome stays kNoError, so the host hears of
      // a success.
      if (renamed.isError() && renamed.getDetail() == EEXIST && !takenByAnother &&
          Filesystem::sameFileContents(working, finalPath)) {
        // The track is stored under that name already: the download ends
        // with that copy, and the one just fetched goes.
        ENGINE_LOG(info) << "The download of " << item.mTrackUri << " is stored already as "
                         << finalPath.string();
        Filesystem::removeFile(working);
      } else if (renamed.isError()) {
        ENGINE_LOG(error) << "Failed to rename download from " << working.string() << " to "
                          << finalPath.string() << " with boost or std system error: " << renamed;
        outcome = Error(Error::kFileWrite);
        // A symbolic link under the name holds nothing of ours to keep apart
        // from: the fetched copy goes with the failure.
        std::error_code ignored;
        // Only a name conflict keeps the fetched file. After another rename error it is deleted
        // below like that of a failed download.
        keepWorking = renamed.getDetail() == EEXIST &&
                      !fs::is_symlink(fs::symlink_status(finalPath, ignored));
      }
    }
    // Tests the transfer's own error, not the outcome, so a failed rename stays kFileWrite. A full
    // disk replaces whatever error the transfer gave, as the likelier thing for the host to act
    // on.
    if (error.isError() &&
        Filesystem::isDiskFull(ended.mDownloadFolder, *mContext.services.volume)) {
      outcome = Error(Error::kStorageFull);
    }
    std::error_code ignored;
    if (outcome.isError() && !keepWorking && fs::exists(working, ignored)) {
      Filesystem::removeFile(working);
    }
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Failed to rename download from " << working.string() << " to "
                      << (finalPath.empty() ? ended.mFileName : finalPath.string())
                      << " with error: " << e.what();
    outcome = Error(Error::kFileWrite);
    std::error_code ignored;
    // The form with an error code does not throw for a file system error. An exception leaving
    // this handler would skip the report and the erase below, and the download would hold its
    // slot.
    if (!working.empty()) fs::remove(working, ignored);
  }
  if (outcome == Error::kNoError) {
    mContext.metrics.sendTrackDownloaded(ended, downloadTimeMs(ended));
  }
  // The reason follows the transfer and the code follows the outcome: a file that arrived but
  // could not be renamed is sent as trackFinished with kFileWrite.
  sendTerminationMetrics(ended, outcome, error == Error::kNoError ? "trackFinished" : "error");
  mContext.notifier.completedAs(id, outcome, ended.mFileName);
  if (mContext.ledger.isRunning(ended.mTrackUri)) {
    mContext.ledger.forgetStarted(ended.mTrackUri);
    mContext.ledger.eraseRunningOnSequence(ended.mTrackUri);
  }
  // Runs for success and failure alike, once the entry is gone.
  mScheduler.startNextDownloadOnSequence();
}

}  // namespace plenkor
