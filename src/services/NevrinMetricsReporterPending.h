// The metrics batches waiting for upload, oldest first: the list that the
// reporter's stored record carries, the ids new batches get, the size of
// each batch filled since start, and the batches the bounds on what may wait
// drop (counted, and logged). Used on the IO thread only, but for the
// count of dropped events.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {

class NevrinMetricsReporterPending {
 public:
  // Whether a batch id is one to leave alone (in flight, or being filled).
  using IdTest = std::function<bool(const std::string&)>;

  // The list itself, for the reporter's record.
  std::list<std::string>& list() { return mIds; }
  bool isListed(const std::string& batchId) const;
  bool empty() const { return mIds.empty(); }
  size_t size() const { return mIds.size(); }
  void add(const std::string& batchId) { mIds.push_back(batchId); }
  std::string takeOldest();
  void remove(const std::string& batchId) { mIds.remove(batchId); }
  // The oldest listed batch of the kind; none when there is none.
  std::optional<std::string> oldestOfKind(const std::string& kind) const;

  // The kind followed by a time in milliseconds, at least now. Two batches
  // of a kind started in one millisecond (or after the clock stepped back)
  // would share one record: ids rise strictly per kind and never repeat one
  // that is listed or that inFlight names.
  std::string nextId(const std::string& kind, int64_t nowMillis, const IdTest& inFlight);

  // The size of a batch filled since start; a batch listed before the start
  // is taken as full.
  void recordSize(const std::string& batchId, uint64_t bytes, uint64_t events);
  void forgetSize(const std::string& batchId);

  // The listed batches made before the time, but those kept.
  std::vector<std::string> madeBefore(int64_t oldestKeptMillis, const IdTest& kept) const;
  // While what waits is larger than maxBytes, the oldest batch not kept.
  std::optional<std::string> oldestBeyond(uint64_t maxBytes, uint32_t batchSize,
                                          const IdTest& kept) const;
  // Unlists a batch the bounds drop, and counts it and its events. The
  // first drop of a spell in which uploads fail is told, at warning; the
  // rest are counted quietly until uploads resume.
  void drop(const std::string& batchId, uint32_t batchSize);
  // A batch went up: a spell of drops ends, and is told with its count.
  void onUploaded();
  uint64_t droppedEventCount() const { return mDroppedEvents.load(); }

 private:
  uint64_t pendingBytes(uint32_t batchSize) const;

  std::list<std::string> mIds;
  // The millisecond part of the last id given, per kind: ids only rise.
  std::map<std::string, int64_t> mLastBatchMillis;
  struct BatchSize {
    uint64_t bytes = 0;
    uint64_t events = 0;
  };
  std::map<std::string, BatchSize> mBatchSizes;
  uint64_t mDroppedBatches = 0;
  // Batches and events dropped in the spell under way; no spell when 0.
  uint64_t mSpellBatches = 0;
  uint64_t mSpellEvents = 0;
  std::atomic<uint64_t> mDroppedEvents{0};
};

}  // namespace plenkor
