// The thread-ownership statement: a component states which pool may run the
// code that follows.
//
//   PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, "PlayQueue access must happen on the main thread");
//
// With PLENKOR_CHECK_THREADS defined (debug and test builds) a call from any
// other thread logs the message at error; otherwise the statement compiles to
// nothing and its operands are not evaluated.
#pragma once

#include "core/Dispatcher.h"
#include "core/Log.h"

#ifdef PLENKOR_CHECK_THREADS
#define PLENKOR_ASSERT_THREAD(pool, message)                                                   \
  do {                                                                                         \
    const ::plenkor::Dispatcher::PoolType plenkorExpectedPool = (pool);                        \
    if (!::plenkor::Dispatcher::isCurrentPool(plenkorExpectedPool)) {                          \
      ENGINE_LOG(error) << "Thread check failed: " << (message) << " (expected "               \
                        << ::plenkor::Dispatcher::poolTypeName(plenkorExpectedPool)            \
                        << ", running on "                                                     \
                        << ::plenkor::Dispatcher::poolTypeName(                                \
                               ::plenkor::Dispatcher::currentPoolType())                       \
                        << ")";                                                                \
    }                                                                                          \
  } while (false)
#else
#define PLENKOR_ASSERT_THREAD(pool, message) \
  do {                                       \
  } while (false)
#endif
