// The engine's metrics reporter: files every reported event into a batch of
// its kind ("MTSBatch" for download events, "FlexBatch" for the others),
// keeps the batches and the list of those waiting in the metrics database,
// and has them uploaded to the library service one at a time.
//
// report may be called on any thread and only posts (events that arrive
// together are filed together, each batch written once). Everything else that
// reads or writes the members runs on the IO thread, one task at a time, so
// there is no lock; completions from batches and storage move themselves
// there first. Posted tasks, Broker handlers and the flush timer hold the
// reporter weakly, so a late one for a released reporter does nothing.
#pragma once

#include "core/Clock.h"
#include "core/Dispatcher.h"
#include "core/Error.h"
#include "core/Sequence.h"
#include "metrics/MetricReporter.h"
#include "metrics/MetricsEvent.h"
#include "services/NevrinMetricsReporterInbox.h"
#include "services/NevrinMetricsReporterPending.h"
#include "services/NevrinMetricsReporterWriteBuffer.h"
#include "storage/StorageObject.h"

// Before list.hpp, which uses it without including it.
#include <boost/serialization/library_version_type.hpp>
#include <boost/serialization/list.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/tracking.hpp>
#include <boost/serialization/version.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace boost {
namespace serialization {
class access;
}  // namespace serialization
}  // namespace boost

namespace plenkor {

class Connection;
class NevrinMetricsBatch;

class NevrinMetricsReporter : public Metrics::MetricReporter, public StorageObject {
 public:
  // The class version every save of the reporter's record writes; a record
  // of version 0 carries no list.
  static constexpr unsigned int kClassVersion = 1;
  static constexpr const char* kMTSBatch = "MTSBatch";
  static constexpr const char* kFlexBatch = "FlexBatch";

  // What may wait for upload when nothing can be sent (no credentials, no
  // network): beyond either bound the oldest waiting batches are dropped,
  // and counted, so that a player left running for days does not grow.
  static constexpr uint64_t kDefaultMaxPendingBytes = 1024 * 1024;
  static constexpr int64_t kDefaultMaxPendingAgeMillis = 3LL * 24 * 60 * 60 * 1000;
  // Rewrites of batches written to the metrics store after which its write
  // buffer goes to its files: each added event rewrites its whole batch,
  // and the buffer would otherwise keep every rewrite in memory.
  static constexpr uint64_t kDefaultWriteBufferBytes = 1024 * 1024;
  // The metrics store's own write buffer: the store holds at most the
  // batches waiting for upload, and its buffer is written out at the bound
  // above, so the database's default (tens of megabytes, taken in blocks of
  // an eighth of it) would only grow the player's memory.
  static constexpr uint64_t kStoreWriteBufferBytes = 4 * 1024 * 1024;

  // What the reporter takes from its surroundings; tests replace them.
  struct Seams {
    // The UTC wall clock, for batch ids and their ages; it must outlive the
    // reporter.
    const Clock* clock = &systemClock();
    // Runs the task on the IO pool after the given number of seconds.
    std::function<void(Task task, uint16_t seconds)> scheduleTimer;
    uint64_t maxPendingBytes = kDefaultMaxPendingBytes;
    int64_t maxPendingAgeMillis = kDefaultMaxPendingAgeMillis;
    uint64_t writeBufferBytes = kDefaultWriteBufferBytes;
  };
  static Seams defaultSeams();

  explicit NevrinMetricsReporter(const std::filesystem::path& folder);
  NevrinMetricsReporter(const std::filesystem::path& folder, Seams seams);
  ~NevrinMetricsReporter() override;

  // Metrics::MetricReporter
  void start() override;
  void report(const MetricsEvent& event) override;
  void shutdown() override;

  // StorageObject
  void deserialize(const StorageItem& item) override;
  void serialize(StorageItem& item) override;
  void onLoaded() override;
  void onLoadFailed() override;
  void onStored() override;
  void onStoreFailed(const StorageIdentifier& identifier, const Error& error) override;

  // Events dropped so far because what waited for upload passed its bounds.
  uint64_t getDroppedEventCount() const { return mPending.droppedEventCount(); }

  // Completions of batches and storage; callable from any thread.
  void onBatchSent(const std::string& batchId);
  void onBatchSendFailed(const std::string& batchId, uint16_t status);
  void onBatchStoreFailed(const std::string& key, const Error& error);
  void onBatchPurged(const std::string& batchId, const std::string& failedKey);
  void recoverStoredBatches();

 private:
  friend class boost::serialization::access;

  template <class Archive>
  void serialize(Archive& archive, unsigned int version) {
    if (version >= 1) archive& mPending.list();
  }

  std::weak_ptr<NevrinMetricsReporter> weakSelf();
  // Posts the member with its arguments to the IO pool, holding the
  // reporter weakly.
  template <typename... Args>
  void postToIO(void (NevrinMetricsReporter::*member)(Args...), std::decay_t<Args>... args);

  std::shared_ptr<NevrinMetricsBatch> makeBatch(const std::string& batchId);

  // Files the events that report collected, on the IO sequence, which
  // keeps the events held for the stored list.
  void fileInbox(const IoTurn&) PLENKOR_REQUIRES(IoSequence::current);
  void bufferEvents(const std::vector<NevrinMetricsReporterInbox::Entry>& events)
      PLENKOR_REQUIRES(IoSequence::current);
  void writeBatch(NevrinMetricsBatch& batch);
  // Files the events that arrived before the stored list was read.
  void fileEarlyEvents(const IoTurn&) PLENKOR_REQUIRES(IoSequence::current);
  void initBatch(const std::string& kind);
  void requestFlush();
  void flush();
  void sendNextBatch();
  Error purgeOldestBatch(const std::string& kind, const std::string& failedKey);
  void onFlushTimer();
  void scheduleFlushTimer();
  void loadPendingBatches();
  void purgeUnlistedBatches(const std::string& kind);
  void onConfigModified();
  void onAuthenticationConfigured();
  void onBatchWriteFailed(const std::string& key, const Error& error,
                          const std::weak_ptr<NevrinMetricsBatch>& batch);
  // Drops the oldest waiting batches while what waits passes its bounds.
  void boundPendingBatches();
  void dropBatch(const std::string& batchId);

  Seams mSeams;
  // Rewrites of batches since the store's write buffer was last written out.
  NevrinMetricsReporterWriteBuffer mWriteBuffer;
  // The batches waiting for upload (the list is the stored record), their
  // ids, sizes and what the bounds dropped.
  NevrinMetricsReporterPending mPending;
  std::shared_ptr<NevrinMetricsBatch> mCurrentMTSBatch;
  std::shared_ptr<NevrinMetricsBatch> mCurrentFlexBatch;
  std::map<std::string, std::shared_ptr<NevrinMetricsBatch>> mInFlightBatches;
  // Batches whose write failed for want of space, by key, kept until a
  // deletion has made room for them to write all their events again.
  std::map<std::string, std::shared_ptr<NevrinMetricsBatch>> mUnstoredBatches;
  uint32_t mBatchSize;
  uint16_t mMaxInFlightBatches;
  uint16_t mTimeOutSeconds;
  uint16_t mMaxConsecutiveFailures;
  std::shared_ptr<Connection> mConfigModifiedConnection;
  std::shared_ptr<Connection> mAuthConfiguredConnection;
  uint32_t mConsecutiveFailures = 0;
  std::atomic<bool> mShutDown{false};
  // Reported events not yet filed, and those that came before the stored
  // list was read; a filing task is posted when the first arrives.
  NevrinMetricsReporterInbox mInbox;
};

}  // namespace plenkor

BOOST_CLASS_VERSION(plenkor::NevrinMetricsReporter, plenkor::NevrinMetricsReporter::kClassVersion)
BOOST_CLASS_TRACKING(plenkor::NevrinMetricsReporter, boost::serialization::track_never)
