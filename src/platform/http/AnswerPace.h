// The judgement of how fast one exchange's answer comes: a trickle over a
// window of one silence limit, and a body that cannot arrive by the deadline
// at its pace so far.
#pragma once

#include <chrono>
#include <cstdint>

namespace plenkor {

// Lives with its request on the worker thread. The request tells it of the
// bytes that arrive and asks it at each progress report; the times the
// silence is measured from stay the request's, and are passed in.
class AnswerPace {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr uint64_t kTrickleBytesPerSecond = 128;

  void setGivesUpOnHopelessPace(bool givesUp) { mGivesUpOnHopelessPace = givesUp; }
  void setGivesUpOnTrickle(bool givesUp) { mGivesUpOnTrickle = givesUp; }
  // One silence limit of the transport's own: a re-ask that may wait out a
  // longer silence still brings more than a trickle in each. Zero judges no
  // trickle.
  void setWindow(Clock::duration window) { mWindow = window; }

  // The request goes out (again, after a redirect): the windows start over.
  void restart();
  // Bytes arrive at `now`, the previous ones having come at `lastActivity`:
  // a silence of most of a window ends here, and the answer resumed.
  void noteArrival(Clock::time_point now, Clock::time_point lastActivity);
  // Header or body bytes taken in, after noteArrival.
  void count(uint64_t bytes) { mAnswerBytes += bytes; }

  // Whether the window that has just ended brought less than a trickle of an
  // answer still coming; starts the next window. Asked only once the request
  // went out.
  bool onlyTrickled(Clock::time_point now, Clock::time_point lastActivity);
  // Whether, `received` of the body's `total` bytes in, the rest cannot
  // arrive by `deadlineAt` at the body's pace. Asked only while a body with
  // a deadline and a silence limit is coming.
  bool bodyIsHopeless(Clock::time_point now, int64_t total, int64_t received,
                      Clock::time_point deadlineAt);

  // The exchange was given up on its pace; trickled() tells it was a trickle
  // rather than a body behind the deadline.
  bool hopeless() const { return mHopeless; }
  bool trickled() const { return mTrickled; }

 private:
  bool mGivesUpOnHopelessPace = false;
  bool mGivesUpOnTrickle = false;
  bool mHopeless = false;
  bool mTrickled = false;

  // When the body began, and how much of it had come then.
  Clock::time_point mBodyStartedAt;
  int64_t mBodyBytesAtStart = 0;
  bool mBodyPaceKnown = false;

  // Header and body bytes received, and where the trickle window began.
  uint64_t mAnswerBytes = 0;
  uint64_t mAnswerBytesAtWindow = 0;
  Clock::duration mWindow{};
  bool mWindowOpen = false;
  Clock::time_point mWindowStart;
  // Where, and at what count, the answer's bytes last came back after a long
  // silence; the window being judged may start there (see onlyTrickled).
  Clock::time_point mResumedAt;
  uint64_t mAnswerBytesAtResumption = 0;
  bool mJudgingSinceResumption = false;
};

}  // namespace plenkor
