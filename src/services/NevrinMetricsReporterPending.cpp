// The list of metrics batches waiting for upload, their ids and sizes, and
// what the bounds on waiting metrics drop.
#include "services/NevrinMetricsReporterPending.h"

#include "core/Log.h"

#include <algorithm>
#include <exception>
#include <string>

namespace plenkor {

namespace {

// A batch listed before this start, whose events are not known here, is
// counted as full of events of this size.
constexpr uint64_t kAssumedEventBytes = 400;

// The creation time in a batch id ("FlexBatch1700000000000"); -1 when the
// id carries none.
int64_t batchMillis(const std::string& batchId) {
  // Parsing starts at the first digit anywhere in the id, so a kind must contain no digits itself.
  const size_t digits = batchId.find_first_of("0123456789");
  if (digits == std::string::npos) return -1;
  try {
    return std::stoll(batchId.substr(digits));
  } catch (const std::exception&) {
    // Digits too large for 64 bits end up here as well. madeBefore then treats the batch as having
    // no known age and does not expire it.
    return -1;
  }
}

}  // namespace

bool NevrinMetricsReporterPending::isListed(const std::string& batchId) const {
  return std::find(mIds.begin(), mIds.end(), batchId) != mIds.end();
}

// The list must not be empty. The id is copied before the pop destroys it, and its size record
// stays until forgetSize.
std::string NevrinMetricsReporterPending::takeOldest() {
  const std::string batchId = mIds.front();
  mIds.pop_front();
  return batchId;
}

std::optional<std::string> NevrinMetricsReporterPending::oldestOfKind(
    const std::string& kind) const {
  const auto oldest = std::find_if(mIds.begin(), mIds.end(), [&kind](const std::string& batchId) {
    return batchId.find(kind) != std::string::npos;
  });
  // An empty id is treated like no match.
  if (oldest == mIds.end() || oldest->empty()) return std::nullopt;
  return *oldest;
}

std::string NevrinMetricsReporterPending::nextId(const std::string& kind, int64_t nowMillis,
                                                 const IdTest& inFlight) {
  int64_t& last = mLastBatchMillis[kind];
  // Ids of a kind keep rising even when the clock stands still or steps back: with last at
  // 1700000000000 and the same time now, the next is 1700000000001. A kind's first use starts from
  // zero, so ids read from the stored list are avoided only by the loop below.
  int64_t millis = std::max(nowMillis, last + 1);
  while (isListed(kind + std::to_string(millis)) || inFlight(kind + std::to_string(millis))) {
    ++millis;
  }
  last = millis;
  return kind + std::to_string(millis);
}

void NevrinMetricsReporterPending::recordSize(const std::string& batchId, uint64_t bytes,
                                              uint64_t events) {
  // Replaces the earlier totals, so callers pass the whole batch's size, not what was added.
  BatchSize& size = mBatchSizes[batchId];
  size.bytes = bytes;
  size.events = events;
}

void NevrinMetricsReporterPending::forgetSize(const std::string& batchId) {
  mBatchSizes.erase(batchId);
}

uint64_t NevrinMetricsReporterPending::pendingBytes(uint32_t batchSize) const {
  uint64_t bytes = 0;
  for (const std::string& batchId : mIds) {
    const auto known = mBatchSizes.find(batchId);
    // With a batchSize of 50, an unknown batch counts as 50 * 400 = 20000 bytes.
    bytes += known != mBatchSizes.end() ? known->second.bytes : batchSize * kAssumedEventBytes;
  }
  return bytes;
}

std::vector<std::string> NevrinMetricsReporterPending::madeBefore(int64_t oldestKeptMillis,
                                                                  const IdTest& kept) const {
  std::vector<std::string> expired;
  for (const std::string& batchId : mIds) {
    const int64_t made = batchMillis(batchId);
    // A batch made exactly at the limit stays. Ids are returned as copies, so the caller can drop
    // them while walking the result.
    if (made >= 0 && made < oldestKeptMillis && !kept(batchId)) expired.push_back(batchId);
  }
  return expired;
}

std::optional<std::string> NevrinMetricsReporterPending::oldestBeyond(uint64_t maxBytes,
                                                                      uint32_t batchSize,
                                                                      const IdTest& kept) const {
  // Kept batches count towards the total but are passed over below, so the result can be empty
  // while the bound is still exceeded.
  if (pendingBytes(batchSize) <= maxBytes) return std::nullopt;
  const auto oldest = std::find_if_not(mIds.begin(), mIds.end(), kept);
  if (oldest == mIds.end()) return std::nullopt;
  return *oldest;
}

void NevrinMetricsReporterPending::drop(const std::string& batchId, uint32_t batchSize) {
  // batchId is read again below, so it must not refer to an element of mIds, which this destroys.
  mIds.remove(batchId);
  // Without a size record the batch counts as full, which makes the dropped totals an upper
  // estimate.
  uint64_t events = batchSize;
  const auto known = mBatchSizes.find(batchId);
  if (known != mBatchSizes.end()) {
    events = known->second.events;
    mBatchSizes.erase(known);
  }
  ++mDroppedBatches;
  mDroppedEvents += events;
  // Only the first drop of a spell warns; later ones log at debug level until onUploaded resets
  // the count.
  if (mSpellBatches++ == 0) {
    ENGINE_LOG(warning) << "Metrics waiting for upload passed their bounds; dropped batch "
                        << batchId << " (" << events
                        << " events). The oldest batches are dropped until uploads "
                        << "resume. Dropped since start: " << mDroppedBatches << " batches, "
                        << mDroppedEvents.load() << " events";
  } else {
    ENGINE_LOG(debug) << "Metrics waiting for upload passed their bounds; dropped batch " << batchId
                      << " (" << events << " events)";
  }
  mSpellEvents += events;
}

void NevrinMetricsReporterPending::onUploaded() {
  if (mSpellBatches == 0) return;
  ENGINE_LOG(warning) << "Metrics uploads resumed; " << mSpellBatches << " batches ("
                      << mSpellEvents << " events) were dropped while they could not be sent";
  // Ends the spell, so the next drop warns again; the totals since start are left alone.
  mSpellBatches = 0;
  mSpellEvents = 0;
}

}  // namespace plenkor
