/*
 * Gathers the headers, body and outcome of one HTTP exchange under a single mutex and wakes the
 * thread blocked in waitForCompletion. The body and the failure text share mText: onBody fills it
 * and onComplete overwrites it when the request did not succeed. Completion and cancellation are
 * separate flags, and either one ends the wait.
 */
#include "config/ConfigurationFetchHandler.h"

#include "core/Log.h"
#include "network/HttpFunctions.h"
#include "network/LogRedaction.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace plenkor {

// Checks the characters itself because strtoll would skip leading white space and stop quietly at
// trailing text. "120" gives 120 and "-5" gives -5, while "", "+", "12s" and an HTTP date are
// refused and leave seconds untouched.
bool ConfigurationFetchHandler::parseRetryAfter(const std::string& value, int32_t& seconds) {
  size_t digits = 0;
  if (!value.empty() && (value[0] == '+' || value[0] == '-')) digits = 1;
  if (digits == value.size()) return false;
  for (size_t i = digits; i < value.size(); ++i) {
    if (value[i] < '0' || value[i] > '9') return false;
  }
  // strtoll reports overflow through errno but never clears it, so a leftover ERANGE would refuse
  // a good value.
  errno = 0;
  const long long parsed = std::strtoll(value.c_str(), nullptr, 10);
  if (errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) return false;
  seconds = static_cast<int32_t>(parsed);
  return true;
}

void ConfigurationFetchHandler::onHeaders(const Http::Request& /*request*/,
                                          const Http::HeaderMap& headers) {
  auto found = headers.find("Retry-After");
  if (found == headers.end()) return;
  int32_t seconds = 0;
  // An unreadable value keeps kDefaultRetryAfterSeconds in place.
  if (!parseRetryAfter(found->second, seconds)) return;
  MutexLock lock(mMutex);
  mRetryAfterSeconds = seconds;
}

void ConfigurationFetchHandler::onBody(const Http::Request& request, const std::string& body) {
  ENGINE_LOG(debug) << "Response body from " << Http::loggableUrl(request.uri().toString()) << ":\n"
                    << Http::loggableBody(body);
  MutexLock lock(mMutex);
  mText = body;
}

void ConfigurationFetchHandler::onComplete(const Http::Request& /*request*/,
                                           const Http::Response& response) {
  {
    MutexLock lock(mMutex);
    mStatus = response.statusCode;
    if (!Http::isSuccess(response.statusCode, response.error)) {
      mText = Http::logOutcome(kRequestName, response.statusCode, response.error);
    }
    mCompleted = true;
  }
  // The flag was set under the mutex, so a waiter either sees it or is woken here.
  mCompletedCondition.notifyOne();
}

bool ConfigurationFetchHandler::waitForCompletion(std::chrono::milliseconds limit) {
  MutexLock lock(mMutex);
  return mCompletedCondition.waitFor(
      mMutex, limit, [this]() PLENKOR_REQUIRES(mMutex) { return mCompleted || mCancelled; });
}

void ConfigurationFetchHandler::cancel() {
  {
    MutexLock lock(mMutex);
    mCancelled = true;
  }
  mCompletedCondition.notifyOne();
}

bool ConfigurationFetchHandler::isCancelled() const {
  MutexLock lock(mMutex);
  return mCancelled;
}

uint16_t ConfigurationFetchHandler::status() const {
  MutexLock lock(mMutex);
  return mStatus;
}

std::string ConfigurationFetchHandler::text() const {
  MutexLock lock(mMutex);
  return mText;
}

int32_t ConfigurationFetchHandler::retryAfterSeconds() const {
  MutexLock lock(mMutex);
  return mRetryAfterSeconds;
}

}  // namespace plenkor
