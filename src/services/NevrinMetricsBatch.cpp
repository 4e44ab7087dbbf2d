#include "services/NevrinMetricsBatch.h"

#include "core/Log.h"
#include "metrics/MetricsEventArchive.h"
#include "network/ExponentialRetryPolicy.h"
#include "services/Nevrin.h"
#include "storage/ArchiveEnvelope.h"

#include <utility>

namespace plenkor {

NevrinMetricsBatch::NevrinMetricsBatch(std::string id, std::shared_ptr<LocalStorage> store,
                                       StoreFailedCallback onStoreFailed)
    : StorageObject(kFirstKeyPart, kSecondKeyPart, id, std::move(store)),
      mId(std::move(id)),
      mOnStoreFailed(std::move(onStoreFailed)) {}

void NevrinMetricsBatch::deserialize(const StorageItem& item) {
  readArchive(item, *this);
  mStoredBytes = item.value.size();
}

void NevrinMetricsBatch::serialize(StorageItem& item) {
  writeArchive(item, *this);
  mStoredBytes = item.value.size();
}

void NevrinMetricsBatch::onLoaded() {
  mLoaded = true;
  if (mSendPending) upload();
}

void NevrinMetricsBatch::onLoadFailed() {
  mLoaded = true;
  if (mSendPending) {
    mSendPending = false;
    mOnSent(mId);
  }
}

void NevrinMetricsBatch::onStoreFailed(const StorageIdentifier& identifier, const Error& error) {
  mOnStoreFailed(identifier.getKey(), error);
}

void NevrinMetricsBatch::onPurged() { mOnSent(mId); }

void NevrinMetricsBatch::onPurgeFailed(const StorageIdentifier& identifier, const Error& error) {
  if (error == Error::kStorageFull) {
    // The store's space guard has told of the full volume once.
    ENGINE_LOG(info) << "Key at " << identifier.getKey() << "could not be purged due to error "
                     << error;
  } else {
    ENGINE_LOG(error) << "Key at " << identifier.getKey() << "could not be purged due to error "
                      << error;
  }
  // The service has the events: the record, no longer listed, goes at the
  // next start, and the reporter must not keep waiting for this batch.
  if (mAccepted) mOnSent(mId);
}

void NevrinMetricsBatch::addEvent(const MetricsEvent& event) {
  appendEvent(event);
  save();
}

void NevrinMetricsBatch::appendEvent(const MetricsEvent& event) {
  mEvents.push_back(event);
  // A batch being filled holds every event of its record (and any it could
  // not write yet): its upload must not fall back to a shorter stored copy.
  mLoaded = true;
}

void NevrinMetricsBatch::store() { save(); }

void NevrinMetricsBatch::send(SentCallback onSent, FailedCallback onFailed) {
  mOnSent = std::move(onSent);
  mOnFailed = std::move(onFailed);
  if (mLoaded) {
    upload();
    return;
  }
  mSendPending = true;
  load();
}

void NevrinMetricsBatch::purge(SentCallback onPurged) {
  mOnSent = std::move(onPurged);
  StorageObject::purge();
}

void NevrinMetricsBatch::upload() {
  mSendPending = false;
  ENGINE_LOG(info) << "Sending metrics batch: " << mId << " with size: " << mEvents.size();
  // The answer comes on the HTTP client's thread; the batch stays alive
  // until then in the reporter's in-flight set, and the bound reference
  // keeps it for the answer in any case.
  auto self = std::static_pointer_cast<NevrinMetricsBatch>(shared_from_this());
  Nevrin::reportClientActions(
      mEvents,
      [self](const Http::RequestId& requestId, uint16_t status) {
        self->onUploaded(requestId, status);
      },
      std::make_unique<Http::ExponentialRetryPolicy>());
}

void NevrinMetricsBatch::onUploaded(const Http::RequestId& /*requestId*/, uint16_t status) {
  if (status == 200) {
    mAccepted = true;
    StorageObject::purge();
    return;
  }
  ENGINE_LOG(error) << "Failure ending metrics batch: " << mId << " with error: " << status;
  mOnFailed(mId, status);
}

}  // namespace plenkor
