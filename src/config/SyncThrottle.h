// The manager's gate in time: after a success no sync for 15 minutes unless
// the attributes changed; after failures a short random back-off; after a
// throttle the service's wait plus a random part.
#pragma once

#include "core/Clock.h"

#include <boost/date_time/posix_time/ptime.hpp>

#include <cstdint>
#include <random>

namespace plenkor {

class SyncThrottle {
 public:
  static constexpr uint32_t kJitterBoundMs = 5000;
  static constexpr uint32_t kMaxBackoffMs = 900000;
  static constexpr uint32_t kSuccessIntervalMs = 900000;

  // Reads the UTC wall time, to the microsecond, from `clock`, which must
  // outlive this.
  explicit SyncThrottle(const Clock& clock = systemClock());

  // Always before the first success; then when both the last sync succeeded
  // and the attributes changed, or once the next allowed time has passed.
  bool canSync(bool lastSucceeded, bool attributesChanged) const;
  // Whole milliseconds until the next allowed time; 0 when it has passed.
  int32_t remainingMs() const;

  void recordSuccess();
  void recordFailure();
  // The service's wait, capped at the success interval (negative waits count
  // as too long, as they would unsigned), plus up to 5 seconds at random.
  void recordThrottle(int64_t milliseconds);

 private:
  boost::posix_time::ptime now() const;
  // 0 to 32767.
  uint32_t random();

  const Clock& mClock;
  bool mArmed = false;
  boost::posix_time::ptime mNextAllowed;
  int32_t mFailureCount = 0;
  // A generator of the gate's own: drawing never touches the process's rand().
  std::minstd_rand mRandom;
};

}  // namespace plenkor
