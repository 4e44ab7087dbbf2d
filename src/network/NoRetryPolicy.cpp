/*
 * Answers no to a retry whatever the error or status; RequestTask asks for the delay only after a
 * yes.
 */
#include "network/NoRetryPolicy.h"

namespace plenkor {
namespace Http {

bool NoRetryPolicy::shouldRetry(const Error&, uint16_t) { return false; }

int64_t NoRetryPolicy::retryDelayMs(const HeaderMap&) { return 0; }

}  // namespace Http
}  // namespace plenkor
