// The thread that fills the audio device: it runs one fill cycle each time
// the device signals a buffer ready, in the "Pro Audio" thread class, until
// it is ended. The thread that starts it (the main thread, which decodes and
// filters what it plays) runs at a raised priority for as long as it does.
//
// Threads: start and end run on the main thread, the cycle on the render
// thread.
#pragma once

#include "core/Sequence.h"
#include "platform/audio/AudioResult.h"
#include "platform/audio/ProAudioThreadClass.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <thread>

namespace plenkor {

class AudioEvent;

class AudioRenderThread {
 public:
  using Cycle = std::function<void()>;

  AudioRenderThread() = default;
  AudioRenderThread(const AudioRenderThread&) = delete;
  AudioRenderThread& operator=(const AudioRenderThread&) = delete;

  // Raises the calling thread, then runs `cycle` on the render thread each
  // time `buffer` is set, until `stop` is. Both events outlive the thread.
  // A thread that cannot be made leaves the caller's priority as it was.
  AudioResult start(AudioEvent& stop, AudioEvent& buffer, Cycle cycle)
      PLENKOR_REQUIRES(MainSequence::current);
  // Ends the render thread, if it runs, and gives the thread that started
  // it its priority back.
  void end() PLENKOR_REQUIRES(MainSequence::current);

 private:
  // What raising a thread changed, so that it can be undone.
  struct PriorityRaise {
    ProAudioThreadClass::Registration registration;
    bool niceRaised = false;
    pid_t thread = 0;
    bool isRaised() const { return registration.isValid() || niceRaised; }
  };

  static PriorityRaise raiseCurrentThread(bool realtime);
  static void run(AudioEvent& stop, AudioEvent& buffer, const Cycle& cycle);
  void join() PLENKOR_REQUIRES(MainSequence::current);
  void revertStarterPriority() PLENKOR_REQUIRES(MainSequence::current);

  std::thread mThread PLENKOR_GUARDED_BY(MainSequence::current);
  // The stop event of the running thread; none before the first start.
  AudioEvent* mStop PLENKOR_GUARDED_BY(MainSequence::current) = nullptr;
  PriorityRaise mStarterRaise PLENKOR_GUARDED_BY(MainSequence::current);
  // The starting thread's nice value before it was raised.
  int32_t mSavedStarterPriority PLENKOR_GUARDED_BY(MainSequence::current) = 0;
};

}  // namespace plenkor
