// Decides, after each failed attempt of a request, whether and when to send it again.
#pragma once

#include "core/Error.h"
#include "network/HeaderMap.h"

#include <boost/optional.hpp>

#include <cstdint>
#include <memory>

namespace plenkor {
namespace Http {

// A policy lives as long as its request, across all attempts, and is called
// from one thread at a time. The caller asks shouldRetry once per finished
// attempt and, only after a true answer, retryDelayMs: a negative delay means
// the request is not repeated, 0 means at once.
class RetryPolicy {
 public:
  virtual ~RetryPolicy() = default;

  virtual bool shouldRetry(const Error& error, uint16_t status) = 0;
  virtual int64_t retryDelayMs(const HeaderMap& responseHeaders) = 0;
  // Replaces `policy` by one that never retries when a partial-content
  // response failed: resending would splice two bodies together.
  virtual void adjustForError(std::unique_ptr<RetryPolicy>& policy, const Error& error);
  // True while the policy is retrying network failures, so that a completed
  // attempt means the network is back.
  virtual bool retriesOnNetworkFailure();
  virtual bool shouldAbort(const Error& error, uint16_t status);
  virtual void onGiveUp();
  virtual bool isRetryableStatus(uint16_t status);

  // The longest one attempt may take, from sending the request to the end of
  // its body, in milliseconds; 0 for no limit (the silence limit still
  // holds). What the request's kind calls for unless set here.
  int64_t attemptDeadlineMs() const {
    return mAttemptDeadlineMs ? *mAttemptDeadlineMs : defaultAttemptDeadlineMs();
  }
  void setAttemptDeadlineMs(int64_t deadlineMs) { mAttemptDeadlineMs = deadlineMs; }
  // The longest an attempt may go without a byte of its answer, in
  // milliseconds, for a request whose server may think long before it
  // answers (a licence); none means the transport's own silence limit.
  const boost::optional<int64_t>& silenceLimitMs() const { return mSilenceLimitMs; }
  void setSilenceLimitMs(int64_t limitMs) { mSilenceLimitMs = limitMs; }
  // True for an answer that is of use only whole and by its deadline (a
  // media segment): one whose body comes so slowly that, at its pace, the
  // rest cannot arrive by then is given up as one that never arrives whole,
  // as soon as one silence limit of its body shows the pace.
  bool givesUpOnHopelessPace() const { return mGivesUpOnHopelessPace; }
  void setGivesUpOnHopelessPace(bool givesUp) { mGivesUpOnHopelessPace = givesUp; }
  // True for an answer that a trickle cannot feed (a plain file streamed, a
  // media segment): one whose headers and body come at a mere trickle over
  // a whole silence limit is given up as one that never arrives whole.
  bool givesUpOnTrickle() const { return mGivesUpOnTrickle; }
  void setGivesUpOnTrickle(bool givesUp) { mGivesUpOnTrickle = givesUp; }

  // The delay a "Retry-After" header asks for: seconds, or an HTTP date (the
  // time left until it, negative once passed). None without a readable value.
  static boost::optional<int64_t> retryAfterMs(const HeaderMap& headers);

 protected:
  // Manifests, service calls, licences and the like: a small answer.
  virtual int64_t defaultAttemptDeadlineMs() const;

 private:
  boost::optional<int64_t> mAttemptDeadlineMs;
  boost::optional<int64_t> mSilenceLimitMs;
  bool mGivesUpOnHopelessPace = false;
  bool mGivesUpOnTrickle = false;
};

}  // namespace Http
}  // namespace plenkor
