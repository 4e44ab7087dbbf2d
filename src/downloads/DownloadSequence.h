// The download sequence: the pool of one (Dispatcher::kDownloadThread) that
// owns the download coordinator's ledger. Work from any other thread reaches
// the ledger only as a task posted here; each task takes the sequence's turn
// (core/Sequence.h), and REQUIRES DownloadSequence::current.
#pragma once

#include "core/Dispatcher.h"
#include "core/Sequence.h"

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace plenkor {
namespace download_sequence {

// How long a caller off the sequence waits for a query's answer. Only a
// stalled or stopped sequence takes anywhere near it.
constexpr std::chrono::seconds kAnswerWait{30};

using Step = std::function<void(const DownloadTurn&)>;

inline bool isCurrent() { return OnSequence<DownloadSequence>::isCurrent(); }

// Queues `call` behind the tasks already waiting.
inline void post(Step call) { OnSequence<DownloadSequence>::post(std::move(call)); }

// Runs `command` on the sequence, after the tasks already waiting, and
// waits until it has run: at once on the sequence itself. False when it did
// not run in time: the sequence has stopped (the command is dropped) or
// stalled for kAnswerWait (it runs later).
inline bool run(Step command) {
  if (OnSequence<DownloadSequence>::runIfCurrent(command)) return true;
  // Only the task holds the promise: a task dropped unrun (the sequence has
  // stopped) breaks it, and the wait ends at once.
  auto ran = std::make_shared<std::promise<void>>();
  std::future<void> done = ran->get_future();
  post([ran = std::move(ran), command = std::move(command)](const DownloadTurn& turn) {
    command(turn);
    ran->set_value();
  });
  if (done.wait_for(kAnswerWait) != std::future_status::ready) return false;
  try {
    done.get();
    return true;
  } catch (const std::future_error&) {
    return false;  // dropped unrun: the sequence has stopped
  }
}

// Runs `query` on the sequence, after the tasks already waiting, and returns
// its answer: at once on the sequence itself, else after waiting at most
// kAnswerWait. Throws std::runtime_error when no answer comes (a sequence
// that has stopped, or stalled that long) rather than answer wrong.
// `query` takes the turn, as a task does.
template <typename Query>
auto ask(Query query) -> decltype(query(std::declval<const DownloadTurn&>())) {
  using Answer = decltype(query(std::declval<const DownloadTurn&>()));
  if (isCurrent()) {
    if constexpr (std::is_void_v<Answer>) {
      OnSequence<DownloadSequence>::runIfCurrent(query);
      return;
    } else {
      std::optional<Answer> answer;
      auto answering = [&](const DownloadTurn& turn) PLENKOR_REQUIRES(DownloadSequence::current) {
        answer.emplace(query(turn));
      };
      OnSequence<DownloadSequence>::runIfCurrent(answering);
      return std::move(*answer);
    }
  }
  // Only the task holds the promise, as in run.
  auto answer = std::make_shared<std::promise<Answer>>();
  std::future<Answer> future = answer->get_future();
  post([answer = std::move(answer), query = std::move(query)](const DownloadTurn& turn)
           PLENKOR_REQUIRES(DownloadSequence::current) mutable {
             try {
               if constexpr (std::is_void_v<Answer>) {
                 query(turn);
                 answer->set_value();
               } else {
                 answer->set_value(query(turn));
               }
             } catch (...) {
               answer->set_exception(std::current_exception());
             }
           });
  if (future.wait_for(kAnswerWait) != std::future_status::ready) {
    throw std::runtime_error("The download sequence did not answer");
  }
  try {
    return future.get();
  } catch (const std::future_error&) {
    throw std::runtime_error("The download sequence has stopped");
  }
}

}  // namespace download_sequence
}  // namespace plenkor
