// What the download jobs' deferred work holds instead of the coordinator
// engine: the engine's own lifetime. Every job is a member of the engine, so
// while a hold taken here lives, every job lives too.
#pragma once

#include "downloads/DownloadSequence.h"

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

  // Each `call` is a step of the download sequence: it takes the turn
  // (core/Sequence.h).
  using Step = download_sequence::Step;

  // Runs `call` on the download sequence while the engine lives; dropped
  // after.
  void postWhileAlive(Step call) const {
    download_sequence::post([owner = mOwner, call = std::move(call)](const DownloadTurn& turn) {
      if (auto alive = owner.lock()) call(turn);
    });
  }
  // Runs `call` on the download sequence, keeping the engine alive until it
  // has run; nothing runs for an engine already gone.
  void postKeepingAlive(Step call) const {
    auto alive = hold();
    if (!alive) return;
    download_sequence::post([alive = std::move(alive),
                             call = std::move(call)](const DownloadTurn& turn) { call(turn); });
  }
  // The step of an answer that may come inside the step on the sequence that
  // asked for it (download storage answering within the call, a parser
  // reporting within a relay), or later from another thread: runs at once in
  // the first case, else as postKeepingAlive.
  void dispatchKeepingAlive(Step call) const {
    if (OnSequence<DownloadSequence>::runIfCurrent(call)) return;
    postKeepingAlive(std::move(call));
  }

 private:
  std::weak_ptr<const void> mOwner;
};

}  // namespace plenkor
