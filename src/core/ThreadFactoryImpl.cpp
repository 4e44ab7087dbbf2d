#include "core/ThreadFactoryImpl.h"

#include "core/ThreadImpl.h"
#include "core/ThreadRunnable.h"

namespace plenkor {

std::shared_ptr<PlatformThread> ThreadFactoryImpl::createThread(
    const std::string& name, std::shared_ptr<ThreadRunnable> runnable) {
  // The thread keeps the runnable alive until its body returns.
  return std::make_shared<ThreadImpl>([runnable = std::move(runnable)] { runnable->run(); }, name);
}

}  // namespace plenkor
