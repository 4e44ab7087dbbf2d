// One batch of metrics events on its way to the library service: kept in the
// reporter's metrics database under "Nevrin.Metrics.<id>" until the service
// has accepted it, so that nothing reported is lost across restarts.
//
// Used only on the IO thread, by the reporter that owns it. Storage
// notifications arrive there; the upload's answer arrives on the HTTP
// client's thread and is handed on from there (the reporter's completions
// move themselves to the IO thread).
#pragma once

#include "core/Error.h"
#include "metrics/MetricsEvent.h"
#include "network/RequestId.h"
#include "storage/StorageObject.h"

#include <boost/serialization/tracking.hpp>
#include <boost/serialization/version.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace boost {
namespace serialization {
class access;
}  // namespace serialization
}  // namespace boost

namespace plenkor {

class LocalStorage;

class NevrinMetricsBatch : public StorageObject {
 public:
  using SentCallback = std::function<void(const std::string& batchId)>;
  using FailedCallback = std::function<void(const std::string& batchId, uint16_t status)>;
  using StoreFailedCallback = std::function<void(const std::string& key, const Error& error)>;

  static constexpr const char* kFirstKeyPart = "Nevrin";
  static constexpr const char* kSecondKeyPart = "Metrics";

  NevrinMetricsBatch(std::string id, std::shared_ptr<LocalStorage> store,
                     StoreFailedCallback onStoreFailed);

  void deserialize(const StorageItem& item) override;
  void serialize(StorageItem& item) override;
  void onLoaded() override;
  void onLoadFailed() override;
  void onStoreFailed(const StorageIdentifier& identifier, const Error& error) override;
  void onPurged() override;
  void onPurgeFailed(const StorageIdentifier& identifier, const Error& error) override;

  // Appends a plain copy and rewrites the whole stored batch.
  void addEvent(const MetricsEvent& event);
  // Appends a plain copy; the next store writes it.
  void appendEvent(const MetricsEvent& event);
  uint32_t size() const { return static_cast<uint32_t>(mEvents.size()); }
  const std::string& getId() const { return mId; }
  const std::vector<MetricsEvent>& getEvents() const { return mEvents; }
  // The size of the batch's value as last written (or read).
  uint64_t getStoredBytes() const { return mStoredBytes; }
  // Writes the batch again with every event it holds.
  void store();
  // Uploads the events, reading the stored copy first unless this object
  // already holds the batch. onSent after a 200 and the deletion of the
  // record (or when the record cannot be read); onFailed otherwise.
  void send(SentCallback onSent, FailedCallback onFailed);
  // Deletes the stored batch; onPurged with the id once it is gone.
  void purge(SentCallback onPurged);

 private:
  friend class boost::serialization::access;

  template <class Archive>
  void serialize(Archive& archive, unsigned int /*version*/) {
    archive& mEvents;
  }

  void upload();
  void onUploaded(const Http::RequestId& requestId, uint16_t status);

  std::string mId;
  std::vector<MetricsEvent> mEvents;
  uint64_t mStoredBytes = 0;
  bool mLoaded = false;
  bool mSendPending = false;
  // Set once the service took the batch: the record's deletion follows.
  bool mAccepted = false;
  SentCallback mOnSent;
  FailedCallback mOnFailed;
  StoreFailedCallback mOnStoreFailed;
};

}  // namespace plenkor

BOOST_CLASS_VERSION(plenkor::NevrinMetricsBatch, 0)
BOOST_CLASS_TRACKING(plenkor::NevrinMetricsBatch, boost::serialization::track_never)
