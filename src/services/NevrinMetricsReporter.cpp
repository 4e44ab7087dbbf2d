#include "services/NevrinMetricsReporter.h"

#include "config/Config.h"
#include "config/ServiceEndpoints.h"
#include "config/SettingsKeys.h"
#include "core/Broker.h"
#include "core/Clock.h"
#include "core/EventNames.h"
#include "core/Log.h"
#include "core/Sequence.h"
#include "core/ThreadCheck.h"
#include "metrics/MetricsEvent.h"
#include "network/NetworkStatus.h"
#include "services/Authenticator.h"
#include "services/NevrinMetricsBatch.h"
#include "services/NevrinMetricsReporterInbox.h"
#include "services/NevrinMetricsReporterPending.h"
#include "services/NevrinMetricsReporterWriteBuffer.h"
#include "storage/ArchiveEnvelope.h"
#include "storage/LocalStorage.h"
#include "storage/StorageKey.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace plenkor {

namespace {

constexpr const char* kReporterKeyPart = "Storage";

// A period or size of 0 would re-arm the timer at once or make every event a
// batch of its own; 0 uploads in flight would stop all uploads.
template <typename T>
T atLeastOne(T value) {
  return std::max<T>(value, 1);
}

// The authenticator throws while it is not initialised; that is no
// credentials for the reporter, not a failure of the IO pool.
bool reporterHasCredentials() {
  try {
    return Authenticator::isInitialized() && Authenticator::hasCredentials();
  } catch (const std::logic_error&) {
    return false;
  }
}

}  // namespace

NevrinMetricsReporter::Seams NevrinMetricsReporter::defaultSeams() {
  Seams seams;
  seams.scheduleTimer = [](Task task, uint16_t seconds) {
    Dispatcher::postDelayed(Dispatcher::kIOThread, std::move(task),
                            boost::posix_time::seconds(seconds));
  };
  return seams;
}

NevrinMetricsReporter::NevrinMetricsReporter(const std::filesystem::path& folder)
    : NevrinMetricsReporter(folder, defaultSeams()) {}

NevrinMetricsReporter::NevrinMetricsReporter(const std::filesystem::path& folder, Seams seams)
    : StorageObject(NevrinMetricsBatch::kFirstKeyPart, NevrinMetricsBatch::kSecondKeyPart,
                    kReporterKeyPart, folder, Opening::kOnFirstUse, kStoreWriteBufferBytes),
      mSeams(std::move(seams)),
      mWriteBuffer(mSeams.writeBufferBytes),
      mBatchSize(atLeastOne<uint32_t>(settings::kMetricsBatchSize.get())),
      mMaxInFlightBatches(atLeastOne<uint16_t>(settings::kMetricsMaxInFlightBatches.get())),
      mTimeOutSeconds(atLeastOne<uint16_t>(settings::kMetricsTimeOut.get())),
      mMaxConsecutiveFailures(
          static_cast<uint16_t>(settings::kMetricsMaxConsecutiveFailures.get())) {}

NevrinMetricsReporter::~NevrinMetricsReporter() = default;

std::weak_ptr<NevrinMetricsReporter> NevrinMetricsReporter::weakSelf() {
  return std::static_pointer_cast<NevrinMetricsReporter>(weak_from_this().lock());
}

template <typename... Args>
void NevrinMetricsReporter::postToIO(void (NevrinMetricsReporter::*member)(Args...),
                                     std::decay_t<Args>... args) {
  std::weak_ptr<NevrinMetricsReporter> weak = weakSelf();
  Dispatcher::post(Dispatcher::kIOThread, [weak, member, args...]() {
    if (std::shared_ptr<NevrinMetricsReporter> reporter = weak.lock()) {
      ((*reporter).*member)(args...);
    }
  });
}

// ---------------------------------------------------------------------------
// Metrics::MetricReporter

void NevrinMetricsReporter::start() {
  // Subscribed here rather than at construction: the handlers hold the
  // reporter weakly, which needs its owning pointer.
  std::weak_ptr<NevrinMetricsReporter> weak = weakSelf();
  mConfigModifiedConnection = Broker::subscribe(
      EventNames::kConfigConfigModified,
      [weak](const AnyArgs&) {
        if (auto reporter = weak.lock()) reporter->onConfigModified();
      },
      Dispatcher::kIOThread);
  mAuthConfiguredConnection = Broker::subscribe(
      EventNames::kAuthenticatorAuthenticationConfigured,
      [weak](const AnyArgs&) {
        if (auto reporter = weak.lock()) reporter->onAuthenticationConfigured();
      },
      Dispatcher::kIOThread);
  loadPendingBatches();
  scheduleFlushTimer();
}

void NevrinMetricsReporter::report(const MetricsEvent& event) {
  // Events that arrive while the IO pool is busy wait together and are
  // filed by one task, each batch written once for all of them: a write
  // per event would let a fast producer run ahead of the IO pool.
  if (mInbox.add(event))
    OnSequence<IoSequence>::post(&NevrinMetricsReporter::fileInbox, weakSelf());
}

void NevrinMetricsReporter::fileInbox(const IoTurn&) { bufferEvents(mInbox.takeAll()); }

void NevrinMetricsReporter::shutdown() {
  close();
  mShutDown = true;
}

// ---------------------------------------------------------------------------
// StorageObject

void NevrinMetricsReporter::deserialize(const StorageItem& item) { readArchive(item, *this); }

void NevrinMetricsReporter::serialize(StorageItem& item) { writeArchive(item, *this); }

void NevrinMetricsReporter::onLoaded() {
  postToIO(&NevrinMetricsReporter::recoverStoredBatches);
  OnSequence<IoSequence>::post(&NevrinMetricsReporter::fileEarlyEvents, weakSelf());
}

void NevrinMetricsReporter::onLoadFailed() {
  OnSequence<IoSequence>::post(&NevrinMetricsReporter::fileEarlyEvents, weakSelf());
}

// A failed write of the reporter's own record is left alone: the list in
// memory stays right and the next write carries it.
void NevrinMetricsReporter::onStored() {}
void NevrinMetricsReporter::onStoreFailed(const StorageIdentifier&, const Error&) {}

// ---------------------------------------------------------------------------
// Filing events

void NevrinMetricsReporter::bufferEvents(
    const std::vector<NevrinMetricsReporterInbox::Entry>& events) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread,
                        "Metrics event buffer changes must occur on the IO thread");
  if (events.empty()) return;
  if (!mInbox.isListLoaded()) {
    // The stored list is still being read (a lookup, then the read): a batch
    // started now would be listed in a record that the read then replaces.
    mInbox.holdUntilListLoaded(events);
    return;
  }
  // Each batch that took events is written once, whole, with all of them;
  // a full one before the next of its kind begins.
  std::shared_ptr<NevrinMetricsBatch> unwritten[2];
  for (const auto& [event, isDownloadEvent] : events) {
    std::shared_ptr<NevrinMetricsBatch>& current =
        isDownloadEvent ? mCurrentMTSBatch : mCurrentFlexBatch;
    std::shared_ptr<NevrinMetricsBatch>& pending = unwritten[isDownloadEvent ? 1 : 0];
    if (!current || current->size() >= mBatchSize) {
      if (pending) writeBatch(*pending);
      pending.reset();
      initBatch(isDownloadEvent ? kMTSBatch : kFlexBatch);
    }
    current->appendEvent(event);
    pending = current;
  }
  for (const std::shared_ptr<NevrinMetricsBatch>& pending : unwritten) {
    if (pending) writeBatch(*pending);
  }
  boundPendingBatches();
  requestFlush();
}

void NevrinMetricsReporter::writeBatch(NevrinMetricsBatch& batch) {
  batch.store();
  mPending.recordSize(batch.getId(), batch.getStoredBytes(), batch.size());
  if (mWriteBuffer.countWrite(batch.getStoredBytes())) {
    if (const std::shared_ptr<LocalStorage> store = getLocalStorage()) store->flushWriteBuffer();
  }
}

void NevrinMetricsReporter::boundPendingBatches() {
  const auto isCurrent = [this](const std::string& batchId) {
    return (mCurrentMTSBatch && mCurrentMTSBatch->getId() == batchId) ||
           (mCurrentFlexBatch && mCurrentFlexBatch->getId() == batchId);
  };
  const std::vector<std::string> expired =
      mPending.madeBefore(mSeams.clock->wallMillis() - mSeams.maxPendingAgeMillis, isCurrent);
  for (const std::string& batchId : expired) dropBatch(batchId);
  bool dropped = !expired.empty();
  // Oldest first; the batches being filled are the newest and stay.
  while (const std::optional<std::string> oldest =
             mPending.oldestBeyond(mSeams.maxPendingBytes, mBatchSize, isCurrent)) {
    dropBatch(*oldest);
    dropped = true;
  }
  if (dropped) save();
}

void NevrinMetricsReporter::dropBatch(const std::string& batchId) {
  mPending.drop(batchId, mBatchSize);
  std::weak_ptr<NevrinMetricsReporter> weak = weakSelf();
  makeBatch(batchId)->purge([weak](const std::string& purgedId) {
    if (auto reporter = weak.lock()) reporter->onBatchPurged(purgedId, std::string());
  });
}

void NevrinMetricsReporter::fileEarlyEvents(const IoTurn&) {
  mInbox.markListLoaded();
  // What an earlier run left waiting counts against the same bounds.
  boundPendingBatches();
  bufferEvents(mInbox.takeHeld());
  flush();
}

void NevrinMetricsReporter::initBatch(const std::string& kind) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread,
                        "Metrics batch initialization must occur on the IO thread");
  const std::string batchId = mPending.nextId(
      kind, mSeams.clock->wallMillis(),
      [this](const std::string& candidate) { return mInFlightBatches.count(candidate) != 0; });
  (kind == kMTSBatch ? mCurrentMTSBatch : mCurrentFlexBatch) = makeBatch(batchId);
  mPending.add(batchId);
  // Listed in storage before the batch's first event is written.
  save();
}

std::shared_ptr<NevrinMetricsBatch> NevrinMetricsReporter::makeBatch(const std::string& batchId) {
  // The write-failure callback also names its batch, so that after room was
  // made the same object (with all its events) writes again.
  auto batchRef = std::make_shared<std::weak_ptr<NevrinMetricsBatch>>();
  std::weak_ptr<NevrinMetricsReporter> weak = weakSelf();
  auto batch = std::make_shared<NevrinMetricsBatch>(
      batchId, getLocalStorage(), [weak, batchRef](const std::string& key, const Error& error) {
        if (auto reporter = weak.lock()) reporter->onBatchWriteFailed(key, error, *batchRef);
      });
  *batchRef = batch;
  return batch;
}

// ---------------------------------------------------------------------------
// Flushing and sending

void NevrinMetricsReporter::requestFlush() {
  if (mShutDown || mPending.size() < 2 || !NetworkStatus::isConnected()) return;
  if (mConsecutiveFailures < mMaxConsecutiveFailures) {
    postToIO(&NevrinMetricsReporter::flush);
    return;
  }
  ENGINE_LOG(error) << "Error found when sending metrics, tooManyConsecutiveFailures. numFailures: "
                    << mConsecutiveFailures;
}

void NevrinMetricsReporter::flush() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread,
                        "Metrics event flushing must occur on the IO thread");
  if (!NetworkStatus::isConnected()) {
    ENGINE_LOG(warning) << "Unable to flush events due to no network available.";
    return;
  }
  if (!reporterHasCredentials()) {
    // Nobody is signed in (a host that plays only local files, say): the
    // events wait in storage until someone is.
    ENGINE_LOG(debug) << "Unable to flush events due to missing AuthStrategy.";
    return;
  }
  if (mInFlightBatches.size() >= mMaxInFlightBatches) return;
  const std::string marketplaceId = Config::getEndpoints().marketplaceId;
  if (marketplaceId.empty()) {
    ENGINE_LOG(debug) << "Don't attempt to send metrics while the marketplace id hasn't been "
                         "received from Kolvast";
    return;
  }
  const std::vector<std::string> supported = Config::getSupportedMarketplaceIds();
  if (std::find(supported.begin(), supported.end(), marketplaceId) == supported.end()) {
    ENGINE_LOG(warning) << "Unable to flush events due to unknown marketplace " << marketplaceId
                        << ", which leads to an unknown endpoint";
    return;
  }
  if (!mPending.empty()) sendNextBatch();
}

void NevrinMetricsReporter::sendNextBatch() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, "Metrics event sending must occur on the IO thread");
  const std::string batchId = mPending.takeOldest();
  // A batch still being filled is detached first: the next event of its kind
  // starts a new batch, so nothing is added after the upload has begun. It
  // is sent as it is, with every event it holds.
  std::shared_ptr<NevrinMetricsBatch> batch;
  for (std::shared_ptr<NevrinMetricsBatch>* current : {&mCurrentMTSBatch, &mCurrentFlexBatch}) {
    if (*current && (*current)->getId() == batchId) batch = std::move(*current);
  }
  if (!batch) batch = makeBatch(batchId);
  mInFlightBatches[batchId] = batch;
  std::weak_ptr<NevrinMetricsReporter> weak = weakSelf();
  batch->send(
      [weak](const std::string& sentId) {
        if (auto reporter = weak.lock()) reporter->onBatchSent(sentId);
      },
      [weak](const std::string& failedId, uint16_t status) {
        if (auto reporter = weak.lock()) reporter->onBatchSendFailed(failedId, status);
      });
  save();
}

void NevrinMetricsReporter::onBatchSent(const std::string& batchId) {
  if (!Dispatcher::isCurrentPool(Dispatcher::kIOThread)) {
    postToIO(&NevrinMetricsReporter::onBatchSent, batchId);
    return;
  }
  mInFlightBatches.erase(batchId);
  mPending.forgetSize(batchId);
  mPending.onUploaded();
  mConsecutiveFailures = 0;
  requestFlush();
}

void NevrinMetricsReporter::onBatchSendFailed(const std::string& batchId, uint16_t status) {
  if (!Dispatcher::isCurrentPool(Dispatcher::kIOThread)) {
    postToIO(&NevrinMetricsReporter::onBatchSendFailed, batchId, status);
    return;
  }
  ENGINE_LOG(error) << "Error while reporting metrics for batch id: " << batchId
                    << ", with status: " << status;
  if (status != 400) {
    mPending.add(batchId);
    boundPendingBatches();
    save();
  } else {
    mPending.forgetSize(batchId);
  }
  mInFlightBatches.erase(batchId);
  ++mConsecutiveFailures;
}

// ---------------------------------------------------------------------------
// The flush timer

void NevrinMetricsReporter::scheduleFlushTimer() {
  std::weak_ptr<NevrinMetricsReporter> weak = weakSelf();
  mSeams.scheduleTimer(
      [weak] {
        if (auto reporter = weak.lock()) reporter->onFlushTimer();
      },
      mTimeOutSeconds);
}

void NevrinMetricsReporter::onFlushTimer() {
  if (mShutDown) return;
  // Batches past their age go even while no event comes.
  if (mInbox.isListLoaded()) boundPendingBatches();
  flush();
  scheduleFlushTimer();
}

// ---------------------------------------------------------------------------
// Start and restart

void NevrinMetricsReporter::loadPendingBatches() {
  // The start flush follows the read (fileEarlyEvents): a lookup posts the
  // read behind whatever was queued meanwhile, so a flush posted now would
  // see no list yet.
  if (hasLocalStorage()) {
    load();
  } else {
    // No database: no list will be read, and no answer would come.
    OnSequence<IoSequence>::post(&NevrinMetricsReporter::fileEarlyEvents, weakSelf());
  }
}

void NevrinMetricsReporter::recoverStoredBatches() {
  if (!Dispatcher::isCurrentPool(Dispatcher::kIOThread)) {
    postToIO(&NevrinMetricsReporter::recoverStoredBatches);
    return;
  }
  purgeUnlistedBatches(kMTSBatch);
  purgeUnlistedBatches(kFlexBatch);
}

void NevrinMetricsReporter::purgeUnlistedBatches(const std::string& kind) {
  const std::string prefix =
      StorageKey(NevrinMetricsBatch::kFirstKeyPart, NevrinMetricsBatch::kSecondKeyPart, kind)
          .getKey();
  const std::string keyStart = std::string(NevrinMetricsBatch::kFirstKeyPart) + "." +
                               NevrinMetricsBatch::kSecondKeyPart + ".";
  std::weak_ptr<NevrinMetricsReporter> weak = weakSelf();
  for (const std::string& key : getKeys(prefix)) {
    if (key.compare(0, keyStart.size(), keyStart) != 0) continue;
    const std::string batchId = key.substr(keyStart.size());
    if (mPending.isListed(batchId) || mInFlightBatches.count(batchId) != 0) continue;
    makeBatch(batchId)->purge([weak](const std::string& purgedId) {
      if (auto reporter = weak.lock()) reporter->onBatchPurged(purgedId, std::string());
    });
  }
}

// ---------------------------------------------------------------------------
// Storage full

void NevrinMetricsReporter::onBatchWriteFailed(const std::string& key, const Error& error,
                                               const std::weak_ptr<NevrinMetricsBatch>& batch) {
  if (!Dispatcher::isCurrentPool(Dispatcher::kIOThread)) {
    postToIO(&NevrinMetricsReporter::onBatchWriteFailed, key, error, batch);
    return;
  }
  if (error.getCode() == Error::kStorageFull) {
    if (std::shared_ptr<NevrinMetricsBatch> unstored = batch.lock())
      mUnstoredBatches[key] = unstored;
  }
  onBatchStoreFailed(key, error);
}

void NevrinMetricsReporter::onBatchStoreFailed(const std::string& key, const Error& error) {
  if (!Dispatcher::isCurrentPool(Dispatcher::kIOThread)) {
    postToIO(&NevrinMetricsReporter::onBatchStoreFailed, key, error);
    return;
  }
  if (error.getCode() != Error::kStorageFull) {
    ENGINE_LOG(error) << "Failed to store batch_id " << key
                      << " in the Metrics database. Error: " << error << " Attempting retry now";
    return;
  }
  // The store's space guard has told of the full volume once.
  ENGINE_LOG(info) << "Failed to store batch_id " << key
                   << " in the Metrics database. Error: " << error << " Attempting retry now";
  ENGINE_LOG(trace) << "Start purging flex metrics";
  if (purgeOldestBatch(kFlexBatch, key).getCode() == Error::kNoError) return;
  ENGINE_LOG(trace) << "No flex metrics found in mPendingEventBatches. Start purging MTS metrics";
  if (purgeOldestBatch(kMTSBatch, key).getCode() == Error::kNoError) return;
  // Nothing was deleted, so no retry will come for this write.
  mUnstoredBatches.erase(key);
}

Error NevrinMetricsReporter::purgeOldestBatch(const std::string& kind,
                                              const std::string& failedKey) {
  const std::optional<std::string> oldest = mPending.oldestOfKind(kind);
  if (!oldest) {
    ENGINE_LOG(info) << "No batches found of type " << kind;
    return Error(Error::kStorageFull);
  }
  const std::string batchId = *oldest;
  std::shared_ptr<NevrinMetricsBatch> batch = makeBatch(batchId);
  mPending.remove(batchId);
  mPending.forgetSize(batchId);
  // A deleted batch that is still being filled would go on collecting events
  // under an id that is no longer listed: later events start a new batch.
  for (std::shared_ptr<NevrinMetricsBatch>* current : {&mCurrentMTSBatch, &mCurrentFlexBatch}) {
    if (*current && (*current)->getId() == batchId) current->reset();
  }
  std::weak_ptr<NevrinMetricsReporter> weak = weakSelf();
  batch->purge([weak, failedKey](const std::string& purgedId) {
    if (auto reporter = weak.lock()) reporter->onBatchPurged(purgedId, failedKey);
  });
  return Error(Error::kNoError);
}

void NevrinMetricsReporter::onBatchPurged(const std::string& batchId,
                                          const std::string& failedKey) {
  if (!Dispatcher::isCurrentPool(Dispatcher::kIOThread)) {
    postToIO(&NevrinMetricsReporter::onBatchPurged, batchId, failedKey);
    return;
  }
  if (failedKey.empty()) return;
  mInFlightBatches.erase(batchId);
  // The deleted id left the list; stored, the list would still name it and
  // miss a batch whose listing write failed for the same want of room.
  save();
  const auto unstored = mUnstoredBatches.find(failedKey);
  std::shared_ptr<NevrinMetricsBatch> retry;
  if (unstored != mUnstoredBatches.end()) {
    retry = unstored->second;
    mUnstoredBatches.erase(unstored);
  }
  if (failedKey.find(batchId) != std::string::npos) {
    ENGINE_LOG(info) << "We've removed the batch id that we were once trying to store";
    return;
  }
  // The failed batch writes again with every event it holds. One already
  // being uploaded sends from memory and is left alone, as is one no longer
  // listed (its record would only be deleted at the next start).
  if (retry && mPending.isListed(retry->getId()) && mInFlightBatches.count(retry->getId()) == 0) {
    retry->store();
  }
}

// ---------------------------------------------------------------------------
// Settings and authentication

void NevrinMetricsReporter::onConfigModified() {
  mBatchSize = atLeastOne<uint32_t>(settings::kMetricsBatchSizeReread.get(mBatchSize));
  mTimeOutSeconds = atLeastOne<uint16_t>(settings::kMetricsTimeOutReread.get(mTimeOutSeconds));
}

void NevrinMetricsReporter::onAuthenticationConfigured() {
  ENGINE_LOG(info) << "Trying to flush events when strategy is authorized.";
  requestFlush();
}

}  // namespace plenkor
