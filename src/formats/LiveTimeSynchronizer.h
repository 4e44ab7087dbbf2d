// Reads the current server time from the sources a live stream's UTCTiming
// elements name and reports the local clock minus the server clock, so that
// the live edge can be found on the server's timeline. The sources are tried
// in the manifest's order until one answers; when none does, the failure
// callback runs once (its caller goes on with the local clock). One request
// at a time; the request in flight holds the synchronizer, so its creator
// may drop it at once.
//
// synchronize() runs on the caller's thread; the callbacks run on the
// transport's thread, and callers that need another thread bind them there.
// Always created by make_shared.
#pragma once

#include "core/Clock.h"
#include "core/Error.h"
#include "core/URI.h"
#include "formats/LiveTimeSource.h"
#include "network/ResponseBodyHandler.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {

class LiveTimeSynchronizer : public Http::ResponseBodyHandler,
                             public std::enable_shared_from_this<LiveTimeSynchronizer> {
 public:
  // (local minus server in ms, local time in ms at completion)
  using SuccessCallback = std::function<void(int64_t, int64_t)>;
  // (the failure, local time in ms at completion)
  using FailureCallback = std::function<void(const Error&, int64_t)>;

  // Local times are read from `clock`, which must outlive the synchronizer.
  explicit LiveTimeSynchronizer(const Clock& clock = systemClock());
  ~LiveTimeSynchronizer() override;

  // Throws std::bad_weak_ptr when the synchronizer is not owned by a shared pointer.
  void synchronize(const URI& timeServerUri, SuccessCallback onSuccess, FailureCallback onFailure);
  // The same over a list; an empty list fails at once.
  void synchronize(std::vector<LiveTimeSource> sources, SuccessCallback onSuccess,
                   FailureCallback onFailure);

  void onHeaders(const Http::Request& request, const Http::HeaderMap& headers) override;
  void onComplete(const Http::Request& request, const Http::Response& response) override;
  void onBody(const Http::Request& request, const std::string& body) override;

 private:
  class NtpQuery;

  // Starts the source at mNext, or reports the failure when none is left.
  void tryNext();
  void succeed(int64_t deltaMs, int64_t localMs);
  // Moves on to the next source after this one failed with `error`.
  void failSource(const Error& error);
  void onNtpAnswer(bool answered, int64_t deltaMs, int64_t localMs);

  const Clock& mClock;
  SuccessCallback mOnSuccess;
  FailureCallback mOnFailure;
  int64_t mServerTimeMs = -1;
  std::vector<LiveTimeSource> mSources;
  size_t mNext = 0;
  Error mLastError = Error(Error::kNoError);
  std::shared_ptr<NtpQuery> mNtp;
};

}  // namespace plenkor
