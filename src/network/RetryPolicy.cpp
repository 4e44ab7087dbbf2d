/*
 * Holds the defaults that concrete retry policies inherit or override, and the reading of the
 * server's requested delay. By default a policy does not abort, does not claim to retry network
 * failures, and takes its attempt deadline from the settings.
 */
#include "network/RetryPolicy.h"

#include "config/SettingsKeys.h"
#include "core/Log.h"
#include "core/Masked.h"
#include "network/HttpFunctions.h"
#include "network/NoRetryPolicy.h"
#include "network/TimeFunctions.h"

#include <boost/lexical_cast.hpp>

namespace plenkor {
namespace Http {

void RetryPolicy::adjustForError(std::unique_ptr<RetryPolicy>& policy, const Error& error) {
  if (error.getCode() == Error::kPartialContentResponseFailed) {
    const Clock& kept = policy->clock();
    policy = std::make_unique<NoRetryPolicy>();
    policy->setClock(kept);
  }
}

bool RetryPolicy::retriesOnNetworkFailure() { return false; }

int64_t RetryPolicy::defaultAttemptDeadlineMs() const {
  return settings::kNetworkRequestDeadlineMS.get();
}

bool RetryPolicy::shouldAbort(const Error&, uint16_t) { return false; }

void RetryPolicy::onGiveUp() {}

bool RetryPolicy::isRetryableStatus(uint16_t status) {
  return isServerError(status) || status == 429;
}

boost::optional<int64_t> RetryPolicy::retryAfterMs(const HeaderMap& headers, const Clock& clock) {
  const std::string kName = "Retry-After";
  auto it = headers.lower_bound(kName);
  // lower_bound may land on a later header; the map's own ordering decides whether the name really
  // matches.
  if (it == headers.end() || headers.key_comp()(kName, it->first)) return boost::none;
  const std::string& value = it->second;
  ENGINE_LOG(debug) << "Found the Retry-After Header in HTTP response: " << Masked::body(value);
  try {
    // Widened before multiplying, because large second counts overflow 32 bits as milliseconds.
    // "120" gives 120000.
    return static_cast<int64_t>(boost::lexical_cast<int32_t>(value)) * 1000;
  } catch (const boost::bad_lexical_cast&) {
    // Not a number of seconds: an HTTP date.
  }
  const int64_t date = parseHttpDate(value);
  // Dates before 1970 are negative too, and count as unreadable.
  if (date < 0) return boost::none;
  return date - clock.wallMillis();
}

}  // namespace Http
}  // namespace plenkor
