// Small helpers the benchmark programs share.
#pragma once

#include "core/Dispatcher.h"

#include <chrono>
#include <future>
#include <memory>

namespace plenkor {
namespace bench {

// Runs the work on the engine's main pool and waits for it, at most `limit`.
template <typename Work>
void onMain(Work work, std::chrono::seconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  Dispatcher::post(Dispatcher::kMainThread, [work, done] {
    work();
    done->set_value();
  });
  ran.wait_for(limit);
}

}  // namespace bench
}  // namespace plenkor
