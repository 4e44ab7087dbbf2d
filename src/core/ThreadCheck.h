// The thread-ownership statement: a component states which pool may run the
// code that follows.
//
//   PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, "PlayQueue access must happen on the main
//   thread");
//
// With PLENKOR_CHECK_THREADS defined (debug and test builds) a call from any
// other thread is told to the thread-rule handler whatever the log level, and
// logged at error; otherwise the statement compiles to nothing and its
// operands are not evaluated.
#pragma once

#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/ThreadRules.h"

#include <string>

#ifdef PLENKOR_CHECK_THREADS
#define PLENKOR_ASSERT_THREAD(pool, message)                                              \
  do {                                                                                    \
    const ::plenkor::Dispatcher::PoolType plenkorExpectedPool = (pool);                   \
    if (!::plenkor::Dispatcher::isCurrentPool(plenkorExpectedPool)) {                     \
      const std::string plenkorViolation = ::plenkor::thread_rules::describe(             \
          (message), ::plenkor::Dispatcher::poolTypeName(plenkorExpectedPool),            \
          ::plenkor::Dispatcher::poolTypeName(::plenkor::Dispatcher::currentPoolType())); \
      ::plenkor::thread_rules::reportViolation(plenkorViolation);                         \
      ENGINE_LOG(error) << plenkorViolation;                                              \
    }                                                                                     \
  } while (false)
#else
#define PLENKOR_ASSERT_THREAD(pool, message) \
  do {                                       \
  } while (false)
#endif
