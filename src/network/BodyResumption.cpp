#include "network/BodyResumption.h"

#include "core/Log.h"
#include "core/Masked.h"
#include "network/ResumeRange.h"

#include <algorithm>
#include <utility>

namespace plenkor {
namespace Http {

namespace {

// Lost connections, and attempts that brought nothing, before the answer is
// taken to be one that never arrives whole.
constexpr int kMaxFruitlessBreaks = 2;

}  // namespace

BodyResumption::BodyResumption(std::chrono::milliseconds silenceLimit)
    : mSilenceLimit(std::max(silenceLimit, std::chrono::milliseconds(0))) {}

void BodyResumption::attemptSent(bool resumed) {
  mResumed = resumed;
  mAttemptBytes = 0;
}

void BodyResumption::delivered(uint64_t bytes, Clock::time_point now) {
  if (bytes == 0) return;
  mDelivered += bytes;
  mAttemptBytes += bytes;
  mLastByte = now;
}

void BodyResumption::bodyRestarted() { mDelivered = 0; }

bool BodyResumption::breaksBodyOff(Error::NetworkError kind) {
  return kind == Error::NetworkError::kTimeout || kind == Error::NetworkError::kConnectionLost;
}

BodyResumption::Next BodyResumption::afterBrokenBody(Error::NetworkError kind,
                                                     Clock::time_point now) {
  ++mBroken;
  // Asked for the rest and given nothing: the rest is not coming.
  if (mResumed && mAttemptBytes == 0) return Next::kGiveUp;
  // The budget runs from the last byte before the body first broke off.
  if (!mBudgetStart) mBudgetStart = mDelivered > 0 ? mLastByte : now;
  if (kind != Error::NetworkError::kTimeout || mAttemptBytes == 0) {
    if (++mFruitlessBreaks >= kMaxFruitlessBreaks) return Next::kGiveUp;
  }
  if (now - *mBudgetStart >= budget()) return Next::kGiveUp;
  return mDelivered > 0 ? Next::kResume : Next::kRestart;
}

BodyResumption::Next BodyResumption::afterBrokenBody(Error::NetworkError kind,
                                                     Clock::time_point now,
                                                     const std::string& urlText) {
  const Next next = afterBrokenBody(kind, now);
  // A server that breaks its answer off (or announces more than it sends)
  // does so again: the caller hears the answer never arrives whole, instead
  // of a silence of minutes. The request's outcome tells the failure, as
  // its caller decides: a segment may yet be passed over.
  if (next == Next::kGiveUp)
    ENGINE_LOG(info) << "The answer from " << urlText << " broke off before its end " << mBroken
                     << " times; giving up";
  return next;
}

namespace {

// Whether two answers that name `header` give it the same value: a length or
// validator that differs says the body changed between them.
bool agreeOn(const HeaderMap& first, const HeaderMap& again, const std::string& header) {
  const auto one = first.find(header);
  const auto other = again.find(header);
  return one == first.end() || other == again.end() || one->second == other->second;
}

}  // namespace

std::optional<uint64_t> BodyResumption::restOffset(int status, const HeaderMap& headers,
                                                   const std::string& asked, int firstStatus,
                                                   const HeaderMap& firstHeaders,
                                                   uint64_t delivered, const std::string& urlText) {
  const auto range = headers.find("Content-Range");
  if (status == 206 && range != headers.end() && answersFrom(range->second, asked)) return 0;
  if (status == 200 && firstStatus == 200 && range == headers.end() &&
      agreeOn(firstHeaders, headers, "Content-Length") && agreeOn(firstHeaders, headers, "ETag") &&
      agreeOn(firstHeaders, headers, "Last-Modified") &&
      agreeOn(firstHeaders, headers, "Content-Encoding")) {
    ENGINE_LOG(info) << "Resumed answer from " << urlText << " sends the whole body again for "
                     << asked << "; passing over the " << delivered << " bytes already in hand";
    return delivered;
  }
  // The byte counts a server states hold nothing secret, and the record needs
  // the wrong value itself: shown unmasked.
  ENGINE_LOG(warning) << "Resumed answer from " << urlText << " answered status " << status
                      << " with "
                      << (range == headers.end() ? std::string("no range")
                                                 : unmasked(range->second))
                      << " for " << asked << "; the rest is not coming";
  return std::nullopt;
}

void BodyResumption::tellWholeAtSilence(const std::string& urlText) const {
  ENGINE_LOG(warning) << "The answer from " << urlText << " fell silent after " << mDelivered
                      << " bytes of body, short of the length it announced; what arrived is "
                         "whole, so the rest is not waited for";
}

std::chrono::milliseconds BodyResumption::silenceAllowance(Clock::time_point now) const {
  if (!mBudgetStart) return mSilenceLimit;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*mBudgetStart + budget() - now);
  return std::max(left, mSilenceLimit);
}

}  // namespace Http
}  // namespace plenkor
