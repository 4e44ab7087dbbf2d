// The policy of streamed media: back-off for server errors, fixed-interval
// retries for network failures, both within one deadline.
#pragma once

#include "network/ExponentialRetryPolicy.h"
#include "network/NetworkFailureRetryPolicy.h"
#include "network/RetryPolicy.h"

#include <cstdint>
#include <memory>

namespace plenkor {
namespace Http {

class StreamingRetryPolicy : public RetryPolicy {
 public:
  // A maximum time of 0 takes the streaming deadline from the settings. A
  // deadline of 0 in force (that setting at 0) allows no retry at all.
  explicit StreamingRetryPolicy(int64_t maxTimeMs);
  ~StreamingRetryPolicy() override;

  bool shouldRetry(const Error& error, uint16_t status) override;
  // The chosen policy's delay, cut to the time left before the deadline; 0
  // before any policy was chosen.
  int64_t retryDelayMs(const HeaderMap& responseHeaders) override;
  bool retriesOnNetworkFailure() override;

  int64_t maxTime() const { return mMaxTime; }

 protected:
  // A deadline of the owner's own, which no setting replaces: 0 (or less)
  // allows no retry at all.
  struct OwnDeadline {
    int64_t ms;
  };
  explicit StreamingRetryPolicy(OwnDeadline deadline);

  // A media segment's.
  int64_t defaultAttemptDeadlineMs() const override;

 private:
  // One of the two below, or none before the first decision.
  RetryPolicy* mChosen = nullptr;
  std::unique_ptr<ExponentialRetryPolicy> mBackoff;
  std::unique_ptr<NetworkFailureRetryPolicy> mNetworkFailure;
  int64_t mMaxTime;
  // The deadline counts from the first positive decision, not the first send.
  int64_t mFirstRetryTime = 0;
};

// The streaming policy for a small answer that media waits on (a manifest,
// a playlist, a key, the remote configuration): the same retries, but each
// attempt bounded by the deadline of small answers, not by a segment's.
std::unique_ptr<StreamingRetryPolicy> makeSmallAnswerStreamingRetryPolicy();

// The streaming policy for media that is of use only whole and in time to
// be played (a segment, an initialisation segment, a segment index): an
// answer whose headers or body come at a trickle, or at a pace that cannot
// bring the rest by the deadline, never arrives, as a cut one.
std::unique_ptr<StreamingRetryPolicy> makeWholeMediaStreamingRetryPolicy();

}  // namespace Http
}  // namespace plenkor
