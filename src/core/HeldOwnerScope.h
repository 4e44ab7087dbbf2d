// The owner of a host call: whom the call's work is done for, kept alive by
// that work itself.
#pragma once

#include "core/Dispatcher.h"

#include <memory>

namespace plenkor {

// Makes the owner current on this thread for the scope's life, as
// Dispatcher::OwnerScope does, and has every task posted for it (from here,
// or from its own tasks on any pool, delayed ones included) keep it alive
// until that task has run or been dropped. A host call's owner thus lives as
// long as the work the call started, however long after the call returned,
// and a throw in any of that work fails the call; a track's or a download's
// owner, made current inside that work, keeps its own lifetime.
class HeldOwnerScope {
 public:
  explicit HeldOwnerScope(std::shared_ptr<TaskOwner> owner);
  ~HeldOwnerScope();
  HeldOwnerScope(const HeldOwnerScope&) = delete;
  HeldOwnerScope& operator=(const HeldOwnerScope&) = delete;

 private:
  const std::shared_ptr<TaskOwner> mOwner;
  const Dispatcher::OwnerScope mScope;
  const TaskOwner* const mPrevious;
};

}  // namespace plenkor
