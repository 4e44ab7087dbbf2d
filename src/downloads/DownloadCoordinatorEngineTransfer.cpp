// The transfers of both roads: the dispatch of a prepared request, the
// handlers and parsers bound weakly to the engine, and the relay of their
// callbacks (data, progress, throughput) to the running download.
#include "downloads/DownloadCoordinatorEngine.h"

#include "config/SettingsKeys.h"
#include "core/Error.h"
#include "core/Log.h"
#include "downloads/DownloadDashResponseHandler.h"
#include "downloads/DownloadDataParser.h"
#include "downloads/DownloadProgressiveDataParser.h"
#include "downloads/DownloadProgressiveResponseHandler.h"
#include "network/Client.h"
#include "network/DownloadRetryPolicy.h"
#include "network/RequestFront.h"
#include "network/RequestId.h"
#include "storage/StorageIdentifier.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace plenkor {

// ---------------------------------------------------------------------------
// Dispatch of a prepared request

void DownloadCoordinatorEngine::dispatchDownloadRequest(
    const DownloadItem& item, const Http::Request& request,
    const std::shared_ptr<DownloadDashResponseHandler>& handler,
    const std::shared_ptr<DASHManifest>& manifest, const StorageIdentifier& storageId,
    bool restart) {
  auto held = mLock.scopedUnlock();
  // The attempts are forgotten before the lookup, so this happens even when the download has been
  // removed in the meantime and nothing is dispatched.
  forgetStartAttempts(item);
  const auto found = mPendingDownloads.find(item.mTrackUri);
  if (found == mPendingDownloads.end()) {
    ENGINE_LOG(warning) << "The download request for " << item.mTrackUri.toString()
                        << " is removed.";
    return;
  }
  // The item passed in only names the download and carries its quality; what must last is written
  // to the engine's own entry. The stored request is also what reportDownloadInitiated reads its
  // address from.
  DownloadItem& pending = found->second;
  pending.mRequest = request;
  pending.mQuality = item.mQuality;
  // A parser left from an earlier dispatch is kept and only given the new request below. In that
  // case the manifest and storageId passed in are not used, as they only go into a newly built
  // parser.
  if (!pending.mDashParser) {
    // Weakly held: the parser lives inside the engine's own item.
    std::weak_ptr<DownloadCoordinatorEngine> weak = shared_from_this();
    // Copied, so that the finish callback can name the download without reaching into the item,
    // which may be erased by the time it runs.
    const URI uri = pending.mTrackUri;
    pending.mDashParser = std::make_shared<DownloadDataParser>(
        pending.mTrackUri, static_cast<PlayerAudioQuality>(pending.mQuality), pending.mReason,
        manifest, storageId,
        [weak](const URI& progressUri, float percent, const Http::Request& progressRequest) {
          // These callbacks enter the engine directly, without a post, so the parser's outcome is
          // handled inside the relay that called the parser.
          if (auto engine = weak.lock()) {
            engine->onDownloadProgress(progressUri, wholePercent(percent), progressRequest);
          }
        },
        [weak, uri](const StorageIdentifier& finishedId, const Error& error) {
          if (auto engine = weak.lock()) engine->onTransferFinished(uri, finishedId, error);
        });
  }
  // Set before the transfer is started below, so that the parser already knows the request when
  // its first callback arrives.
  pending.mDashParser->setRequest(request);
  auto* policy = new Http::DownloadRetryPolicy();
  // A restart goes through Http::download and returns before the initiation is recorded:
  // mInitiatedTime and mInitiationPending stay as they were and no metric is sent from here.
  // reportDownloadInitiated does those same steps on its own.
  if (restart) {
    Http::download(request, handler, Http::kRequestIdHeader, policy);
    return;
  }
  Http::get(request, handler, Http::kRequestIdHeader, policy);
  pending.mInitiatedTime = now();
  mMetricsHandler.sendDownloadInitiated(pending.mTrackUri, pending.mQuality, pending.mReason,
                                        request.uri().toString());
  pending.mInitiationPending = false;
}

// Records the initiation apart from the dispatch, with the same time, metric and flag as a first
// start. It works from the pending entry rather than the item passed in, so the address reported
// is that of the request last stored there. A download that is no longer pending is passed over
// silently.
void DownloadCoordinatorEngine::reportDownloadInitiated(const DownloadItem& item) {
  auto held = mLock.scopedUnlock();
  const auto found = mPendingDownloads.find(item.mTrackUri);
  if (found == mPendingDownloads.end()) return;
  DownloadItem& pending = found->second;
  pending.mInitiatedTime = now();
  mMetricsHandler.sendDownloadInitiated(pending.mTrackUri, pending.mQuality, pending.mReason,
                                        pending.mRequest.uri().toString());
  pending.mInitiationPending = false;
}

// ---------------------------------------------------------------------------
// The handlers and parsers of a transfer

std::shared_ptr<DownloadDashResponseHandler> DownloadCoordinatorEngine::makeDashHandler(
    const URI& uri, const Http::Request& request, PlayerAudioQuality quality,
    const std::shared_ptr<DASHManifest>& manifest) {
  // The handler is given the request's address, while the callbacks carry uri, the key under which
  // the relays look the download up. The two need not be equal, so they must not be swapped. Each
  // inner lambda captures by value, because the posted call runs after the handler's arguments are
  // gone.
  const WeakIoPoster onIo = weakIoPoster();
  return std::make_shared<DownloadDashResponseHandler>(
      request.uri(), quality, manifest, mStorageConfig,
      [onIo, uri](uint64_t bytes, const Http::Request& r) {
        onIo([=](DownloadCoordinatorEngine& e) { e.relayDashProgress(uri, bytes, r); });
      },
      [onIo, uri](const Http::Request& r, const Error& error) {
        onIo([=](DownloadCoordinatorEngine& e) { e.relayDashInitRequestComplete(uri, r, error); });
      },
      [onIo, uri](const Http::Request& r) {
        onIo([=](DownloadCoordinatorEngine& e) { e.relayDashRequestComplete(uri, r); });
      },
      [onIo](std::chrono::steady_clock::time_point time, int64_t ms, uint64_t bytes) {
        // No uri goes along: samples of different downloads share one list, from which a single
        // rate is worked out.
        onIo([=](DownloadCoordinatorEngine& e) { e.recordTransferSample(time, ms, bytes); });
      },
      [onIo, uri](const URI&, const std::string& data, const Http::Request& r) {
        // The address the handler passes is left unnamed and unused. It can be the manifest's own,
        // under which no pending download need be found, so the captured uri is relayed instead.
        onIo([=](DownloadCoordinatorEngine& e) { e.relayDashRequestData(uri, data, r); });
      });
}

std::shared_ptr<DownloadProgressiveResponseHandler>
DownloadCoordinatorEngine::makeProgressiveHandler(const URI& uri) {
  // As with the DASH handler, the callbacks copy their arguments and post them to the engine. Here
  // uri serves both as the handler's address and as the key for the lookup.
  const WeakIoPoster onIo = weakIoPoster();
  return std::make_shared<DownloadProgressiveResponseHandler>(
      uri, mStorageConfig,
      [onIo, uri](const Http::Request& r, float received, float total) {
        onIo([=](DownloadCoordinatorEngine& e) {
          e.relayProgressiveProgress(uri, r, static_cast<uint64_t>(received),
                                     static_cast<uint64_t>(total));
        });
      },
      [onIo, uri](const Http::Request& r, const Error& error) {
        onIo([=](DownloadCoordinatorEngine& e) { e.relayProgressiveRequestComplete(uri, r, error); });
      },
      [onIo](std::chrono::steady_clock::time_point time, int64_t ms, int64_t bytes) {
        onIo([=](DownloadCoordinatorEngine& e) {
          // A negative count becomes 0 before the cast; cast directly, -1 would turn into
          // 18446744073709551615 bytes and swamp the average rate.
          e.recordTransferSample(time, ms, bytes > 0 ? static_cast<uint64_t>(bytes) : 0);
        });
      },
      [onIo, uri](const Http::Request& r, const std::string& data) {
        onIo([=](DownloadCoordinatorEngine& e) { e.relayProgressiveData(uri, r, data); });
      },
      [onIo, uri](const Http::Request& r, int64_t start, int64_t total) {
        onIo([=](DownloadCoordinatorEngine& e) {
          // Start and total are clamped for the same reason: a start of -1 is relayed as 0.
          // relayProgressiveStart turns both back into signed values for the parser.
          e.relayProgressiveStart(uri, r, start > 0 ? static_cast<uint64_t>(start) : 0,
                                  total > 0 ? static_cast<uint64_t>(total) : 0);
        });
      });
}

std::shared_ptr<DownloadProgressiveDataParser> DownloadCoordinatorEngine::makeProgressiveParser(
    const URI& uri, std::shared_ptr<std::ofstream> file) {
  // Unlike the DASH parser's callbacks, these post to the engine instead of calling straight into
  // it, so the end of the file is handled after the parser's own call and not within it. The
  // parser takes over the caller's reference to the file.
  const WeakIoPoster onIo = weakIoPoster();
  return std::make_shared<DownloadProgressiveDataParser>(
      uri, std::move(file),
      [onIo](const URI& progressUri, float percent, const Http::Request& request) {
        onIo([=](DownloadCoordinatorEngine& e) {
          e.onDownloadProgress(progressUri, wholePercent(percent), request);
        });
      },
      [onIo, uri](const Error& error) {
        onIo([=](DownloadCoordinatorEngine& e) { e.onFileDownloadComplete(uri, error); });
      });
}

// ---------------------------------------------------------------------------
// Transfer callbacks

DownloadItem* DownloadCoordinatorEngine::relayTarget(const URI& uri, const Http::Request& request,
                                                     bool cancelled, const char* pausedText,
                                                     bool warn, const char* missingText) {
  // The engine's own stop (pause or cancel) has already moved the item.
  if (cancelled || mPausedDownloads.count(uri) != 0) {
    // Nothing is cancelled on this path and no error is logged, since the late callback is
    // expected. Only the two relays that receive an error can pass cancelled as true; the others
    // rely on mPausedDownloads alone.
    ENGINE_LOG(info) << "Download for " << uri.toString() << pausedText;
    return nullptr;
  }
  // The pointer returned leads into mPendingDownloads and is good only until that entry is erased,
  // so callers should take what they need from it before calling on.
  const auto found = mPendingDownloads.find(uri);
  if (found != mPendingDownloads.end()) return &found->second;
  if (warn) {
    ENGINE_LOG(warning) << missingText << uri.toString();
  } else {
    ENGINE_LOG(error) << missingText << uri.toString();
  }
  // The request still runs but no download wants its data, so it is stopped here. Without this,
  // each further chunk would come back to the same failed lookup.
  Http::Client::cancel(request);
  return nullptr;
}

namespace {

// The paused text is logged after the address and the others before it, hence the leading space
// here and the trailing spaces below.
constexpr char kWasPaused[] = " was paused";
constexpr char kTransferMissing[] =
    "When transferring data to downloadItem, could not find pending download for ";
constexpr char kCompleteMissing[] =
    "When setting download complete in downloadItem, could not find pending download for ";
constexpr char kProgressMissing[] =
    "When trying to set data in downloadItem, could not find pending download for ";

}  // namespace

// Each relay holds its own reference to the parser: the parser's outcome may
// end the download, and erase the item, inside the call.
void DownloadCoordinatorEngine::relayDashRequestData(const URI& uri, std::string data,
                                                     const Http::Request& request) {
  // The pattern shared by the relays: relayTarget settles whether the callback still counts, and a
  // null item or an item without a parser ends the relay quietly.
  auto held = mLock.scopedUnlock();
  DownloadItem* item = relayTarget(uri, request, false, kWasPaused, true, kTransferMissing);
  if (auto parser = item ? item->mDashParser : nullptr) parser->handleRequestData(data, request);
}

// A cancelled request is treated like a paused one, so it never reaches the parser as a failure.
// Any other error is handed on for the parser to judge.
void DownloadCoordinatorEngine::relayDashInitRequestComplete(const URI& uri,
                                                             const Http::Request& request,
                                                             const Error& error) {
  auto held = mLock.scopedUnlock();
  DownloadItem* item = relayTarget(uri, request, error == Error::kNetworkRequestCancelled,
                                   kWasPaused, false, kCompleteMissing);
  if (auto parser = item ? item->mDashParser : nullptr) parser->onInitRequestComplete(request, error);
}

// Carries no error, so only a pause or a missing entry can keep the completion from the parser.
void DownloadCoordinatorEngine::relayDashRequestComplete(const URI& uri,
                                                         const Http::Request& request) {
  auto held = mLock.scopedUnlock();
  DownloadItem* item = relayTarget(
      uri, request, false, kWasPaused, false,
      "When trying to set data in downloadItem for iOS, could not find pending download for ");
  if (auto parser = item ? item->mDashParser : nullptr) parser->onRequestComplete(request);
}

// Passes on the byte count alone; the percentage comes back from the parser through
// onDownloadProgress.
void DownloadCoordinatorEngine::relayDashProgress(const URI& uri, uint64_t bytes,
                                                  const Http::Request& request) {
  auto held = mLock.scopedUnlock();
  DownloadItem* item = relayTarget(uri, request, false, kWasPaused, true, kProgressMissing);
  if (auto parser = item ? item->mDashParser : nullptr) parser->onProgress(bytes, request);
}

// The progressive counterpart of relayDashRequestData, differing in the parser it picks from the
// item.
void DownloadCoordinatorEngine::relayProgressiveData(const URI& uri, const Http::Request& request,
                                                     std::string data) {
  auto held = mLock.scopedUnlock();
  DownloadItem* item = relayTarget(uri, request, false, kWasPaused, true, kTransferMissing);
  if (auto parser = item ? item->mProgressiveParser : nullptr) parser->onData(data, request);
}

void DownloadCoordinatorEngine::relayProgressiveStart(const URI& uri, const Http::Request& request,
                                                      uint64_t rangeStart, uint64_t total) {
  auto held = mLock.scopedUnlock();
  DownloadItem* item = relayTarget(
      uri, request, false, kWasPaused, false,
      "When trying to set start status in downloadItem, could not find pending download for ");
  if (auto parser = item ? item->mProgressiveParser : nullptr) {
    // The values were clamped at 0 from signed 64-bit numbers in makeProgressiveHandler, so
    // casting them back loses nothing.
    parser->onStart(request, static_cast<int64_t>(rangeStart), static_cast<int64_t>(total));
  }
}

// Filters cancellation as relayDashInitRequestComplete does. What the parser makes of the end
// returns later through the posted onFileDownloadComplete.
void DownloadCoordinatorEngine::relayProgressiveRequestComplete(const URI& uri,
                                                                const Http::Request& request,
                                                                const Error& error) {
  auto held = mLock.scopedUnlock();
  DownloadItem* item = relayTarget(uri, request, error == Error::kNetworkRequestCancelled,
                                   " was paused or cancelled", false, kCompleteMissing);
  if (auto parser = item ? item->mProgressiveParser : nullptr) {
    parser->onRequestComplete(request, error);
  }
}

// Received and total both go to the parser, which answers with a percentage through a posted
// onDownloadProgress.
void DownloadCoordinatorEngine::relayProgressiveProgress(const URI& uri,
                                                         const Http::Request& request,
                                                         uint64_t received, uint64_t total) {
  auto held = mLock.scopedUnlock();
  DownloadItem* item = relayTarget(uri, request, false, kWasPaused, true, kProgressMissing);
  if (auto parser = item ? item->mProgressiveParser : nullptr) {
    parser->onProgress(received, total, request);
  }
}

void DownloadCoordinatorEngine::recordTransferSample(std::chrono::steady_clock::time_point time,
                                                     int64_t durationMs, uint64_t bytes) {
  auto held = mLock.scopedUnlock();
  // A transfer too short to measure is left out entirely; its bytes would raise the average
  // without adding any time. The return also skips the pruning below.
  if (durationMs == 0) return;
  const int64_t windowSeconds = settings::kMetricsTransferSpeedWindowSizeSeconds.get();
  // The window is read anew for each sample, so a changed setting takes effect with the next one.
  // With a window of 10 seconds and a clock at 100, the cutoff is 90: a sample stamped exactly 90
  // goes, one stamped 91 stays.
  const auto cutoff = now() - std::chrono::seconds(windowSeconds);
  mThroughputSamples.erase(
      std::remove_if(mThroughputSamples.begin(), mThroughputSamples.end(),
                     [cutoff](const ThroughputSample& sample) { return sample.time <= cutoff; }),
      mThroughputSamples.end());
  mThroughputSamples.push_back(ThroughputSample{time, durationMs, bytes});
}

// Divides total bytes by total time instead of averaging the single rates, so a short burst cannot
// dominate. 1000 bytes in 10 ms and 1000 bytes in 990 ms give 2000 * 1000 / 1000 = 2000 bytes per
// second, though the first alone ran at 100000. It does no pruning of its own: samples past the
// window count until recordTransferSample drops them.
uint32_t DownloadCoordinatorEngine::averageDownloadRate() const {
  uint64_t bytes = 0;
  int64_t milliseconds = 0;
  for (const ThroughputSample& sample : mThroughputSamples) {
    bytes += sample.bytes;
    milliseconds += sample.durationMs;
  }
  // Samples without measurable time give no rate rather than a division by 0.
  if (milliseconds <= 0) return 0;
  const double rate = static_cast<double>(bytes) * 1000.0 / static_cast<double>(milliseconds);
  constexpr uint32_t kMaximum = std::numeric_limits<uint32_t>::max();
  // Capped at 4294967295 first, because converting a double beyond the target's range is
  // undefined.
  return rate >= static_cast<double>(kMaximum) ? kMaximum : static_cast<uint32_t>(rate);
}

uint16_t DownloadCoordinatorEngine::wholePercent(float percent) {
  // Truncated as the transfer's float is; values no percent can have stay
  // out of range for the handler's checks rather than wrapping.
  if (!(percent >= 0.0f)) return 0;
  // 99.9 becomes 99, so 100 is told only once the float has reached it. The negated comparison
  // above also catches NaN, which fails every ordered comparison, and 70000 ends as 65535, which
  // onDownloadProgress drops as above 100.
  if (percent >= 65535.0f) return 65535;
  return static_cast<uint16_t>(percent);
}

// The meeting point of both parsers' progress. An update must pass the checks in turn (still
// pending, not behind a finished 100, at most 100, interval elapsed) before the listener hears of
// it.
void DownloadCoordinatorEngine::onDownloadProgress(const URI& uri, uint16_t percent,
                                                   const Http::Request& request) {
  auto held = mLock.scopedUnlock();
  const std::string id = uri.toString();
  ENGINE_LOG(trace) << "Download progress percent for " << id << " is : " << percent
                    << ", request_id: " << Http::toString(request.id());
  const auto found = mPendingDownloads.find(uri);
  if (found == mPendingDownloads.end()) {
    ENGINE_LOG(error) << "Could not find pending download for " << id;
    // As in relayTarget, a request without a pending download is cancelled.
    Http::Client::cancel(request);
    return;
  }
  DownloadItem& item = found->second;
  // Once 100 has been told, a late lower value must not make the track look unfinished. A repeated
  // 100 passes this check and is held back only by the interval.
  if (item.mLastProgressPercent == 100 && percent < 100) {
    ENGINE_LOG(warning) << "Trying to update progress for a complete track: " << id;
    return;
  }
  if (percent > 100) return;
  const auto current = now();
  const int64_t sinceLastMs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(current - item.mLastProgressTime)
          .count() /
      1000000;
  // An early update is dropped, not queued. The division truncates to whole milliseconds: with an
  // interval of 500, a gap of 499.9 ms counts as 499 and is too early.
  if (sinceLastMs < mStorageConfig.progressIntervalMs) return;
  const float told = static_cast<float>(percent);
  notifyListener("downloadProgressUpdated", [id, told](DownloadCoordinatorListener& listener) {
    listener.downloadProgressUpdated(id, told);
  });
  // Time and percent move only when an update was told. If dropped ones moved them too, a quick
  // stream of updates would keep pushing the interval on and the listener would hear nothing.
  item.mLastProgressTime = current;
  item.mLastProgressPercent = percent;
}

}  // namespace plenkor
