// The standard thread factory: each thread runs its runnable on a ThreadImpl.
#pragma once

#include "core/PlatformThreadFactory.h"

namespace plenkor {

class ThreadFactoryImpl : public PlatformThreadFactory {
 public:
  // Each thread carries the name it is given, as the system shows it.
  std::shared_ptr<PlatformThread> createThread(const std::string& name,
                                               std::shared_ptr<ThreadRunnable> runnable) override;
};

}  // namespace plenkor
