/*
 * Sets the calling thread's name through pthreads, rejecting and reporting an overlong one before
 * the system call.
 */
#include "core/ThreadName.h"

#include "core/Log.h"
#include "core/ThreadRules.h"

#include <pthread.h>

namespace plenkor {

bool nameCurrentThread(const std::string& name) {
  if (name.size() > kThreadNameMostBytes) {
    const std::string refusal = "The thread name \"" + name + "\" is longer than " +
                                std::to_string(kThreadNameMostBytes) +
                                " bytes, which is all the system keeps; the thread is not renamed";
    thread_rules::reportViolation(refusal);
    ENGINE_LOG(error) << refusal;
    return false;
  }
  // The call returns its error number directly, so only 0 is success; a failure here reaches the
  // caller without a log record.
  return ::pthread_setname_np(::pthread_self(), name.c_str()) == 0;
}

}  // namespace plenkor
