// Receives the answer to one remote-configuration query on the HTTP layer's
// thread and hands it to the fetch that waits for it on the sync thread.
#pragma once

#include "core/Mutex.h"
#include "network/ResponseBodyHandler.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace plenkor {

class ConfigurationFetchHandler : public Http::ResponseBodyHandler {
 public:
  // The wait a throttled answer asks for when it gives none that can be read.
  static constexpr int32_t kDefaultRetryAfterSeconds = 900;
  // The request name of the outcome texts.
  static constexpr const char* kRequestName = "Belvo Config Http Request";

  void onHeaders(const Http::Request& request, const Http::HeaderMap& headers) override;
  void onComplete(const Http::Request& request, const Http::Response& response) override;
  void onBody(const Http::Request& request, const std::string& body) override;

  // Waits until onComplete or cancel has run or the time is up; true when
  // either has run. A completion that came before the wait is not lost.
  bool waitForCompletion(std::chrono::milliseconds limit);
  // Ends the wait at once; the answer, if one still comes, is not looked at.
  void cancel();
  bool isCancelled() const;

  // Read after a completed wait.
  uint16_t status() const;
  // The body; the outcome text when the request did not succeed.
  std::string text() const;
  int32_t retryAfterSeconds() const;

  // A whole "Retry-After" value as a signed 32-bit count: an optional sign and
  // decimal digits only.
  static bool parseRetryAfter(const std::string& value, int32_t& seconds);

 private:
  mutable Mutex mMutex;
  uint16_t mStatus PLENKOR_GUARDED_BY(mMutex) = 0;
  ConditionVariable mCompletedCondition;
  std::string mText PLENKOR_GUARDED_BY(mMutex);
  int32_t mRetryAfterSeconds PLENKOR_GUARDED_BY(mMutex) = kDefaultRetryAfterSeconds;
  bool mCompleted PLENKOR_GUARDED_BY(mMutex) = false;
  bool mCancelled PLENKOR_GUARDED_BY(mMutex) = false;
};

}  // namespace plenkor
