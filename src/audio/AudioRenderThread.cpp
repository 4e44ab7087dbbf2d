/*
 * Runs the audio cycle on a thread of its own and raises the priority of both that thread and the
 * one that starts it. Starting saves the caller's nice value, raises it and launches a loop that
 * waits on two events: the buffer event runs one cycle, the stop event leaves the loop. Ending
 * sets the stop event, joins the thread and then gives the starter its old priority back. The
 * saved nice value and the record of the raise link the two calls, so the end should come on the
 * thread that made the start.
 */
#include "audio/AudioRenderThread.h"

#include "config/SettingsKeys.h"
#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/ThreadImpl.h"
#include "core/ThreadName.h"
#include "platform/audio/AudioEvent.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

namespace plenkor {

// Both events are held by reference for the whole life of the thread, so the caller must keep them
// until the thread has finished. An earlier thread must have been joined first, since assigning
// over a joinable std::thread terminates the process.
AudioResult AudioRenderThread::start(AudioEvent& stop, AudioEvent& buffer, Cycle cycle) {
  int nice = 0;
  int error = 0;
  // Read before the raise below; afterwards it would give the raised value, and that would be
  // restored.
  if (ProAudioThreadClass::readNice(nice, error)) {
    mSavedStarterPriority = nice;
  } else {
    ENGINE_LOG(error) << "failed to get the original priority of the main thread before starting "
                         "audio driver. Error code: "
                      << error;
    // The level the Dispatcher gives the main pool.
    const int64_t level = 2 - static_cast<int64_t>(settings::kDeviceThreadPriorityDifference.get());
    // A priority difference of 3 gives level 2 - 3 = -1; a level with no nice value falls back to
    // 0.
    mSavedStarterPriority = ThreadImpl::niceValueFor(level).value_or(0);
  }
  // The main thread decodes and filters what the render thread plays.
  mStarterRaise = raiseCurrentThread(false);

  mStop = &stop;
  // A stop still set from an earlier run would end the new loop at its first wait.
  stop.reset();
  try {
    mThread = std::thread([&stop, &buffer, cycle = std::move(cycle)] { run(stop, buffer, cycle); });
  } catch (const std::system_error& failure) {
    ENGINE_LOG(error) << "Unable to create render thread: " << failure.code().value();
    revertStarterPriority();
    // An error code of 0 is replaced with EAGAIN, so that a failed start is not passed on as errno
    // 0.
    return audio_result::fromErrno(failure.code().value() != 0 ? failure.code().value() : EAGAIN);
  }
  return audio_result::kOk;
}

// Also works when nothing was started: there is no event to set, no thread to join and no raise to
// undo.
void AudioRenderThread::end() {
  if (mStop != nullptr) mStop->set();
  join();
  revertStarterPriority();
}

// Tries the realtime registration first if asked, and falls back to a raised nice value when that
// fails. The result records which of the two took hold, if either, and on which thread, for the
// later revert.
AudioRenderThread::PriorityRaise AudioRenderThread::raiseCurrentThread(bool realtime) {
  PriorityRaise raise;
  raise.thread = ::gettid();
  const Dispatcher::PoolType pool = Dispatcher::currentPoolType();
  if (realtime) {
    int error = 0;
    raise.registration = ProAudioThreadClass::join(error);
    if (raise.registration.isValid()) return raise;
    ENGINE_LOG(error) << "failed to set the MMCSS priority of the thread: " << pool
                      << ". Error code:" << error;
  }
  int error = 0;
  raise.niceRaised = ProAudioThreadClass::setNice(ProAudioThreadClass::raisedNice(), error);
  if (!raise.niceRaised) {
    ENGINE_LOG(error) << "failed to set the priority of the thread: " << pool
                      << ". Error code:" << error;
  }
  return raise;
}

void AudioRenderThread::run(AudioEvent& stop, AudioEvent& buffer, const Cycle& cycle) {
  nameCurrentThread("plenkor-render");
  const PriorityRaise raise = raiseCurrentThread(true);
  AudioEvent* const handles[] = {&stop, &buffer};
  bool waitFailureLogged = false;
  for (;;) {
    // The result is the index in handles: 0 is stop, 1 is buffer, and anything else counts as a
    // failed wait.
    const int signalled = AudioEvent::waitForAny(handles, 2);
    if (signalled == 0) break;
    if (signalled == 1) {
      cycle();
      continue;
    }
    if (!waitFailureLogged) {
      ENGINE_LOG(error) << "waiting for the audio buffer failed: " << errno;
      waitFailureLogged = true;
    }
    // Keeps a lasting failure from spinning: at most about 100 tries a second, with only the first
    // one logged.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (raise.registration.isValid()) {
    int error = 0;
    ProAudioThreadClass::revert(raise.registration, error);
  }
}

void AudioRenderThread::join() {
  if (!mThread.joinable()) return;
  // Only the last owner letting go on the render thread itself gets here.
  if (mThread.get_id() == std::this_thread::get_id()) {
    mThread.detach();
    return;
  }
  mThread.join();
}

void AudioRenderThread::revertStarterPriority() {
  if (!mStarterRaise.isRaised()) return;
  // The nice value belongs to the thread that was raised; a stop on another
  // thread (the engine's shutdown, after the main thread has gone) leaves it.
  if (mStarterRaise.thread == ::gettid()) {
    int error = 0;
    if (mStarterRaise.registration.isValid())
      ProAudioThreadClass::revert(mStarterRaise.registration, error);
    if (!ProAudioThreadClass::setNice(mSavedStarterPriority, error)) {
      ENGINE_LOG(error) << "failed to restore the priority of the main thread. Error code:"
                        << error;
    }
  }
  // Cleared even when another thread makes the call, so a second revert, such as end after a
  // failed start, does nothing.
  mStarterRaise = PriorityRaise();
}

}  // namespace plenkor
