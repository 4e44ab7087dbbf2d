#include "platform/http/AnswerPace.h"

namespace plenkor {

void AnswerPace::restart() {
  mBodyPaceKnown = false;
  mWindowOpen = false;
  mJudgingSinceResumption = false;
  mResumedAt = {};
}

void AnswerPace::noteArrival(Clock::time_point now, Clock::time_point lastActivity) {
  if (mWindow != Clock::duration::zero() && now - lastActivity >= mWindow * 3 / 4) {
    mResumedAt = now;
    mAnswerBytesAtResumption = mAnswerBytes;
  }
}

bool AnswerPace::onlyTrickled(Clock::time_point now, Clock::time_point lastActivity) {
  if (!mGivesUpOnTrickle || mWindow == Clock::duration::zero()) return false;
  if (!mWindowOpen) {
    mWindowOpen = true;
    mWindowStart = now;
    mAnswerBytesAtWindow = mAnswerBytes;
    return false;
  }
  const auto during = now - mWindowStart;
  if (during < mWindow) return false;
  const double seconds = std::chrono::duration<double>(during).count();
  // Only an answer still coming, at a trickle, is judged here: one gone
  // silent after a few bytes (its headers, say) is the silence limit's, and
  // a silence is asked again or resumed where a trickle is given up.
  const bool stillComing = now - lastActivity < mWindow / 2;
  const bool trickled = stillComing && static_cast<double>(mAnswerBytes - mAnswerBytesAtWindow) <
                                           seconds * static_cast<double>(kTrickleBytesPerSecond);
  // Bytes that came back late in the window after a long silence tell
  // nothing of the pace yet: an outage that has ended and a trickle look
  // alike for the moment they take to arrive. The pace since they came back
  // is judged over a whole window of its own, once, so a drip with long
  // gaps still ends within one more window.
  if (trickled && !mJudgingSinceResumption && mResumedAt > mWindowStart) {
    mJudgingSinceResumption = true;
    mWindowStart = mResumedAt;
    mAnswerBytesAtWindow = mAnswerBytesAtResumption;
    return false;
  }
  mJudgingSinceResumption = false;
  mWindowStart = now;
  mAnswerBytesAtWindow = mAnswerBytes;
  if (trickled) {
    mHopeless = true;
    mTrickled = true;
  }
  return trickled;
}

bool AnswerPace::bodyIsHopeless(Clock::time_point now, int64_t total, int64_t received,
                                Clock::time_point deadlineAt) {
  if (!mGivesUpOnHopelessPace || total <= 0 || received >= total) return false;
  if (!mBodyPaceKnown) {
    mBodyPaceKnown = true;
    mBodyStartedAt = now;
    mBodyBytesAtStart = received;
    return false;
  }
  const auto during = now - mBodyStartedAt;
  if (during < mWindow) return false;
  const auto left = deadlineAt - now;
  if (left <= Clock::duration::zero()) return false;  // the deadline's own
  // At the pace so far, what would have arrived by the deadline.
  const double perTick =
      static_cast<double>(received - mBodyBytesAtStart) / static_cast<double>(during.count());
  const bool hopeless =
      perTick * static_cast<double>(left.count()) < static_cast<double>(total - received);
  if (hopeless) mHopeless = true;
  return hopeless;
}

}  // namespace plenkor
