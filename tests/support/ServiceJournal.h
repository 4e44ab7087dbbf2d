// The loopback service's journal of one tag read as its requests' times, for
// tests that judge what a transfer could have been seen to carry.
#pragma once

#include "support/TestService.h"

#include <string>
#include <vector>

namespace plenkor {
namespace test {

// When a request arrived at the service and when its answer was written out,
// in milliseconds of the service's monotonic clock. `answeredMs` is negative
// while the answer is on its way.
struct JournalTimes {
  double arrivedMs = 0;
  double answeredMs = -1;
};

// The journal's requests under `encodedTag` (already percent-encoded for the
// query), in the order they arrived. Empty when there are none or the journal
// cannot be read.
std::vector<JournalTimes> journalTimes(const TestService& service, const std::string& encodedTag);

}  // namespace test
}  // namespace plenkor
