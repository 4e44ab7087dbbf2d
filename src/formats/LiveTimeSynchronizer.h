// Reads the current server time from a live stream's UTCTiming URL and
// reports the local clock minus the server clock, so that the live edge can
// be found on the server's timeline. One request at a time; the request in
// flight holds the synchronizer, so its creator may drop it at once.
//
// synchronize() runs on the caller's thread; the callbacks run on the
// transport's thread, and callers that need another thread bind them there.
// Always created by make_shared.
#pragma once

#include "core/Error.h"
#include "core/URI.h"
#include "network/ResponseBodyHandler.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace plenkor {

class LiveTimeSynchronizer : public Http::ResponseBodyHandler,
                             public std::enable_shared_from_this<LiveTimeSynchronizer> {
 public:
  // (local minus server in ms, local time in ms at completion)
  using SuccessCallback = std::function<void(int64_t, int64_t)>;
  // (the failure, local time in ms at completion)
  using FailureCallback = std::function<void(const Error&, int64_t)>;

  LiveTimeSynchronizer();
  ~LiveTimeSynchronizer() override;

  // Throws std::bad_weak_ptr when the synchronizer is not owned by a shared pointer.
  void synchronize(const URI& timeServerUri, SuccessCallback onSuccess, FailureCallback onFailure);

  void onComplete(const Http::Request& request, const Http::Response& response) override;
  void onBody(const Http::Request& request, const std::string& body) override;

 private:
  SuccessCallback mOnSuccess;
  FailureCallback mOnFailure;
  int64_t mServerTimeMs = -1;
};

}  // namespace plenkor
