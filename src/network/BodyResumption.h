// What a transport does with an answer whose body stops before its end:
// ask for the rest, keeping what arrived, or give the answer up.
#pragma once

#include "core/Error.h"
#include "network/HeaderMap.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace plenkor {
namespace Http {

// One per request, across its attempts; called from one thread at a time.
//
// A body that stops part-way is resumed by a range request for the rest
// within a budget of a few silence limits, counted from its last byte before
// it first broke off: a link that comes back within it loses nothing, and a
// re-ask may wait out what is left of it. A server that breaks every answer
// off, or dribbles a little now and then, is given up once the budget is
// spent; one that closes the connection mid-body, at the second time. A
// re-ask that brings no new byte ends it: a Content-Length longer than the
// body is a silence that no re-ask mends.
class BodyResumption {
 public:
  // The times handed to the calls below come from the client's clock, so
  // that a test decides whether a budget is spent rather than how soon a
  // loaded machine noticed a silence.
  using Clock = std::chrono::steady_clock;

  enum class Next {
    kResume,   // ask for the bytes after those already delivered
    kRestart,  // nothing was delivered: ask for the whole answer again
    kGiveUp,   // the answer never arrives whole
  };

  // The longest silence one attempt may keep.
  explicit BodyResumption(std::chrono::milliseconds silenceLimit);

  // An attempt goes out; `resumed` when it asks for the rest.
  void attemptSent(bool resumed);
  // Body bytes handed to the caller.
  void delivered(uint64_t bytes, Clock::time_point now);
  // The body in hand is dropped: a fresh answer starts from its first byte.
  void bodyRestarted();

  // After an attempt whose answer said success failed with `kind` before its
  // end; only time-outs and lost connections break a body off.
  static bool breaksBodyOff(Error::NetworkError kind);
  Next afterBrokenBody(Error::NetworkError kind, Clock::time_point now);
  // The same, with a give-up logged for the answer from `urlText` (already
  // fit for the log).
  Next afterBrokenBody(Error::NetworkError kind, Clock::time_point now, const std::string& urlText);

  // Where the rest begins in the answer to a re-ask for it (`asked`, its
  // "Range"), as the number of leading body bytes to pass over: 0 for a 206
  // whose Content-Range starts at the byte asked for; `delivered` for a 200
  // that sends the whole body again where the first answer (`firstStatus`,
  // `firstHeaders`) was a 200 too, as a server that serves no ranges does,
  // when the lengths and validators the two tell agree. None for any other,
  // logged for the answer from `urlText`: appended, it would splice the body
  // the caller holds.
  static std::optional<uint64_t> restOffset(int status, const HeaderMap& headers,
                                            const std::string& asked, int firstStatus,
                                            const HeaderMap& firstHeaders, uint64_t delivered,
                                            const std::string& urlText);

  // Logs that the answer from `urlText` (already fit for the log) fell
  // silent short of its announced length after a body whole in itself, and
  // is taken as it came.
  void tellWholeAtSilence(const std::string& urlText) const;

  // Whether a body broke off, so that the budget runs.
  bool brokeOff() const { return mBudgetStart.has_value(); }
  // Body bytes delivered in all: where a resumed attempt goes on.
  uint64_t deliveredBytes() const { return mDelivered; }
  // How long the next attempt may stay silent: the rest of the budget once
  // a body broke off, and never less than one silence limit.
  std::chrono::milliseconds silenceAllowance(Clock::time_point now) const;

  // The time after a body first broke off that resuming may bridge, in
  // silence limits.
  static constexpr int kBudgetSilences = 3;
  std::chrono::milliseconds budget() const { return mSilenceLimit * kBudgetSilences; }

 private:
  const std::chrono::milliseconds mSilenceLimit;
  uint64_t mDelivered = 0;
  uint64_t mAttemptBytes = 0;
  bool mResumed = false;
  Clock::time_point mLastByte{};
  // Where the budget starts, once a body broke off.
  std::optional<Clock::time_point> mBudgetStart;
  int mBroken = 0;
  int mFruitlessBreaks = 0;
};

}  // namespace Http
}  // namespace plenkor
