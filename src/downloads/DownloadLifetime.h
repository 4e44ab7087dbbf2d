// What the download jobs' deferred work holds instead of the coordinator
// engine: the engine's own lifetime. Every job is a member of the engine, so
// while a hold taken here lives, every job lives too.
#pragma once

#include "core/Dispatcher.h"

#include <functional>
#include <memory>
#include <utility>

namespace plenkor {

class DownloadLifetime {
 public:
  // Once, by the engine's create, before any other thread sees the engine.
  void bind(std::weak_ptr<const void> owner) { mOwner = std::move(owner); }

  // Keeps the engine, and so its jobs, alive as long as the copy lives.
  std::shared_ptr<const void> hold() const { return mOwner.lock(); }
  std::weak_ptr<const void> weak() const { return mOwner; }

  // Runs `call` on the IO pool while the engine lives; dropped after.
  void postWhileAlive(std::function<void()> call) const {
    Dispatcher::post(Dispatcher::kIOThread, [owner = mOwner, call = std::move(call)] {
      if (auto alive = owner.lock()) call();
    });
  }
  // Runs `call` on the IO pool, keeping the engine alive until it has run;
  // nothing runs for an engine already gone.
  void postKeepingAlive(std::function<void()> call) const {
    auto alive = hold();
    if (!alive) return;
    Dispatcher::post(Dispatcher::kIOThread,
                     [alive = std::move(alive), call = std::move(call)] { call(); });
  }

 private:
  std::weak_ptr<const void> mOwner;
};

}  // namespace plenkor
