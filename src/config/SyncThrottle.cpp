/*
 * Keeps one next-allowed time and a failure count, which the record calls update and which canSync
 * and remainingMs check against the wall clock. Only recordSuccess arms the gate, so until then
 * canSync ignores any time the other two record calls have set.
 */
#include "config/SyncThrottle.h"

#include "core/UtcTime.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <algorithm>
#include <limits>
#include <utility>

namespace plenkor {

namespace {

constexpr uint32_t kRandomMax = 32767;

uint32_t seedFromDevice() {
  std::random_device device;
  return device();
}

}  // namespace

SyncThrottle::SyncThrottle(const Clock& clock) : mClock(clock), mRandom(seedFromDevice()) {}

boost::posix_time::ptime SyncThrottle::now() const { return utcTime(mClock); }

uint32_t SyncThrottle::random() {
  return std::uniform_int_distribution<uint32_t>(0, kRandomMax)(mRandom);
}

bool SyncThrottle::canSync(bool lastSucceeded, bool attributesChanged) const {
  if (!mArmed) return true;
  if (lastSucceeded && attributesChanged) return true;
  return mNextAllowed < now();
}

int32_t SyncThrottle::remainingMs() const {
  // A default-constructed ptime is not_a_date_time, so this gives 0 until a record call sets a
  // time.
  if (mNextAllowed.is_special()) return 0;
  const boost::posix_time::ptime current = now();
  if (current >= mNextAllowed) return 0;
  const int64_t remaining = (mNextAllowed - current).total_microseconds() / 1000;
  // Only a wall clock set far back gets near the limit.
  return static_cast<int32_t>(std::min<int64_t>(remaining, std::numeric_limits<int32_t>::max()));
}

void SyncThrottle::recordSuccess() {
  mArmed = true;
  mNextAllowed = now() + boost::posix_time::milliseconds(kSuccessIntervalMs);
  mFailureCount = 0;
}

void SyncThrottle::recordFailure() {
  // The bound doubles per failure until it reaches the cap (at 19 failures).
  if ((uint64_t{1} << (mFailureCount + 1)) < kMaxBackoffMs) ++mFailureCount;
  // On a first failure the count goes from 0 to 1, the bound is 4 and the wait is 0 to 3 ms.
  const uint64_t bound = std::min<uint64_t>(kMaxBackoffMs, uint64_t{1} << (mFailureCount + 1));
  mNextAllowed = now() + boost::posix_time::milliseconds(random() % bound);
}

void SyncThrottle::recordThrottle(int64_t milliseconds) {
  const int64_t wait =
      milliseconds < 0 ? kSuccessIntervalMs : std::min<int64_t>(milliseconds, kSuccessIntervalMs);
  // A wait of 1200000 ms is cut to 900000 and the draw adds 0 to 4999; the failure count is left
  // alone.
  mNextAllowed = now() + boost::posix_time::milliseconds(wait + random() % kJitterBoundMs);
}

}  // namespace plenkor
