// The "Pro Audio" thread class: real-time scheduling for the thread that
// feeds the audio device, with the means to undo it.
//
// Joining asks the kernel for a real-time policy; a process without the
// privilege (no CAP_SYS_NICE, RLIMIT_RTPRIO 0) is refused, and the caller
// falls back to a raised nice value. All operations act on the calling
// thread and report refusals through their result and errno value.
#pragma once

#include <pthread.h>
#include <sys/types.h>

namespace plenkor {

class ProAudioThreadClass {
 public:
  // What joining changed on one thread; reverting puts the old policy back.
  class Registration {
   public:
    Registration() = default;
    bool isValid() const { return mValid; }

   private:
    friend class ProAudioThreadClass;
    bool mValid = false;
    pthread_t mThread{};
    int mPolicy = 0;
    int mPriority = 0;
  };

  // Real-time (first-in-first-out) scheduling at the class's priority.
  // Returns an invalid registration and sets error when refused.
  static Registration join(int& error);

  // Puts back the policy the thread had before join; must run on the thread
  // that joined. False, with error set, when refused.
  static bool revert(const Registration& registration, int& error);

  // The calling thread's nice value. False, with error set, when unreadable.
  static bool readNice(int& nice, int& error);
  // Sets the calling thread's nice value. False, with error set, when refused.
  static bool setNice(int nice, int& error);

  // The nice value of a raised thread: the time-critical level of the
  // engine's thread priorities.
  static int raisedNice();

  // Moderate on purpose: above ordinary real-time helpers, well below the
  // kernel's own interrupt threads.
  static constexpr int kRealtimePriority = 10;
};

}  // namespace plenkor
