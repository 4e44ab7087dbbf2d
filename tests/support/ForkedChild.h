// For tests that run part of the engine in a forked child and kill it: the
// pools and Broker a process starts for itself (a forked child has none of
// its parent's threads), and the one-byte reports a child sends its parent.
#pragma once

#include "core/Broker.h"
#include "core/Dispatcher.h"
#include "core/ThreadFactoryImpl.h"
#include "support/DispatcherFixture.h"

#include <poll.h>
#include <unistd.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace test {

// The given pools and the Broker while it lives; what was posted to them has
// run when it goes. The parent holds one only while it looks at the stores,
// never across a fork.
class ProcessPools {
 public:
  explicit ProcessPools(std::initializer_list<Dispatcher::PoolType> pools) : mPools(pools) {
    Dispatcher::initialize();
    for (Dispatcher::PoolType pool : mPools) {
      Dispatcher::createPool(pool, std::make_shared<ThreadFactoryImpl>(),
                             [](const std::string&) {});
    }
    Broker::initialize();
  }
  ~ProcessPools() {
    for (int round = 0; round < 2; ++round) {
      for (Dispatcher::PoolType pool : mPools) drain(pool);
    }
    Broker::shutdown();
    for (auto pool = mPools.rbegin(); pool != mPools.rend(); ++pool) Dispatcher::destroyPool(*pool);
    Dispatcher::shutdown();
  }
  ProcessPools(const ProcessPools&) = delete;
  ProcessPools& operator=(const ProcessPools&) = delete;

 private:
  std::vector<Dispatcher::PoolType> mPools;
};

// Waits for one byte of a child's report; 0 when none came in time.
inline char awaitReport(int report, int timeoutMs) {
  pollfd waiting{report, POLLIN, 0};
  char byte = 0;
  if (::poll(&waiting, 1, timeoutMs) != 1 || ::read(report, &byte, 1) != 1) return 0;
  return byte;
}

}  // namespace test
}  // namespace plenkor
