// Sequences the thread-safety analysis sees: a pool of one thread the engine
// owns is a capability, the members only its tasks touch are GUARDED_BY it,
// and the steps that must run there REQUIRE it.
//
// The only way to hold a sequence is to run in a task the sequence itself
// runs. OnSequence<S>::post hands its task a SequenceTurn<S>, a scoped
// capability that nothing else can make, and calls the task under it. A
// task takes the turn as its parameter and says it REQUIRES the sequence:
//
//   OnSequence<DownloadSequence>::post(
//       [this](const DownloadTurn&) PLENKOR_REQUIRES(DownloadSequence::current) { step(); });
//
// so a step that REQUIRES the sequence compiles only inside such a task, or
// inside another step that requires it. A task that takes a turn does not
// fit a plain Dispatcher::post to any pool, and a turn cannot be made
// anywhere else, so a step posted to the wrong pool does not compile either.
// The turn also carries the proof through a stored callback
// (std::function<void(const DownloadTurn&)>), which only the sequence calls.
//
// A step reached through a member pointer takes the turn as its first
// parameter, since the analysis does not follow a call through a pointer:
//
//   void onRead(const IoTurn&, std::string bytes) PLENKOR_REQUIRES(IoSequence::current);
//   OnSequence<IoSequence>::post(&Loader::onRead, weak_from_this(), bytes);
//
// Only a turn opens such a step, and only the sequence makes one.
#pragma once

#include "core/Dispatcher.h"
#include "core/ThreadSafety.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <memory>
#include <utility>

namespace plenkor {

template <typename S>
class OnSequence;

// Held while a task of the sequence S runs; made only by OnSequence<S>.
template <typename S>
using SequenceTurn = CapabilityTurn<S, OnSequence<S>>;

// The sequences. Each is its own capability type, so that the analysis
// names the one a step lacks: NameSequence, whose `current` is the
// capability itself, kPool its pool, and NameTurn its turn.
#define PLENKOR_SEQUENCE(Name, description, pool)        \
  class PLENKOR_CAPABILITY(description) Name##Sequence { \
   public:                                               \
    static constexpr Dispatcher::PoolType kPool = pool;  \
    static Name##Sequence current;                       \
  };                                                     \
  inline Name##Sequence Name##Sequence::current;         \
  using Name##Turn = SequenceTurn<Name##Sequence>

// Owns the download coordinator's ledger and the state of its jobs.
PLENKOR_SEQUENCE(Download, "download sequence", Dispatcher::kDownloadThread);
// Where the host's listener calls are made.
PLENKOR_SEQUENCE(Callback, "callback sequence", Dispatcher::kApplicationCallbackThread);
// Where licences are fetched and fragments decrypted.
PLENKOR_SEQUENCE(Drm, "DRM sequence", Dispatcher::kDRMThread);
// Where stored parts are read and written, and the services keep their state.
PLENKOR_SEQUENCE(Io, "IO sequence", Dispatcher::kIOThread);
// Where the player's commands run and the audio output is driven.
PLENKOR_SEQUENCE(Main, "main sequence", Dispatcher::kMainThread);

// The ways work reaches the sequence S. Each task is a callable taking a
// `const SequenceTurn<S>&`; it runs on the sequence, under the turn.
template <typename S>
class OnSequence {
 public:
  using Turn = SequenceTurn<S>;

  static bool isCurrent() { return Dispatcher::isCurrentPool(S::kPool); }

  // Queues the task behind the tasks already waiting.
  template <typename F>
  static void post(F task) {
    Dispatcher::post(S::kPool, wrap(std::move(task)));
  }

  // As post, after `delay`; the delayed task's id, or -1 when it was dropped.
  template <typename F>
  static int32_t postDelayed(F task, const boost::posix_time::time_duration& delay) {
    return Dispatcher::postDelayed(S::kPool, wrap(std::move(task)), delay);
  }

  // The member of the object, called on the sequence with the turn and the
  // arguments given here. The object is a plain, shared or weak pointer; a
  // weak one is locked for the call, which is dropped once it has gone.
  template <typename T, typename... P, typename Object, typename... A>
  static void post(void (T::*member)(const Turn&, P...), Object object, A... args) {
    post(callOf(member, std::move(object), std::move(args)...));
  }
  template <typename T, typename... P, typename Object, typename... A>
  static int32_t postDelayed(const boost::posix_time::time_duration& delay,
                             void (T::*member)(const Turn&, P...), Object object, A... args) {
    return postDelayed(callOf(member, std::move(object), std::move(args)...), delay);
  }

  // A function of the task's parameters after the turn that, each time it
  // is called, copies its arguments and posts the task with them to the
  // sequence, as Dispatcher::bind does: dropped once the pool is gone. A
  // task that takes the turn alone gives a plain Task.
  template <typename F,
            typename Signature = typename dispatcher_detail::SignatureOf<std::decay_t<F>>::type>
  static auto bind(F task) {
    return bindAfterTurn(std::move(task), static_cast<Signature*>(nullptr));
  }

  // A plain task that posts the member's call, as post(member, object,
  // args...) does, each time it is called.
  template <typename T, typename... P, typename Object, typename... A>
  static Task bind(void (T::*member)(const Turn&, P...), Object object, A... args) {
    return Dispatcher::bind(S::kPool, wrap(callOf(member, std::move(object), std::move(args)...)));
  }

  // Runs the task at once when the caller already runs on the sequence,
  // else posts it.
  template <typename F>
  static void dispatch(F task) {
    if (!runIfCurrent(task)) post(std::move(task));
  }

  // The member's call, as post(member, object, args...) makes it, run at
  // once when the caller already runs on the sequence, else posted.
  template <typename T, typename... P, typename Object, typename... A>
  static void dispatch(void (T::*member)(const Turn&, P...), Object object, A... args) {
    dispatch(callOf(member, std::move(object), std::move(args)...));
  }

  // Runs the task at once, on the caller's thread, when that is the
  // sequence's; false, and nothing run, otherwise.
  template <typename F>
  static bool runIfCurrent(F&& task) {
    if (!isCurrent()) return false;
    const Turn turn;
    task(turn);
    return true;
  }

 private:
  template <typename F, typename... A>
  static boost::function<void(A...)> bindAfterTurn(F task, void (*)(const Turn&, A...)) {
    return Dispatcher::bind(
        S::kPool, boost::function<void(A...)>([task = std::move(task)](A... args) mutable {
          const Turn turn;
          task(turn, args...);
        }));
  }

  // The object a bound member is called on, for the call's length.
  template <typename T>
  static std::shared_ptr<T> holdOf(const std::weak_ptr<T>& object) {
    return object.lock();
  }
  template <typename T>
  static const std::shared_ptr<T>& holdOf(const std::shared_ptr<T>& object) {
    return object;
  }
  template <typename T>
  static T* holdOf(T* object) {
    return object;
  }

  // A task that calls the member of the object with the turn and the
  // arguments, when the object is still there.
  template <typename T, typename... P, typename Object, typename... A>
  static auto callOf(void (T::*member)(const Turn&, P...), Object object, A... args) {
    return [member, object = std::move(object), args...](const Turn& turn) {
      if (const auto target = holdOf(object)) ((*target).*member)(turn, args...);
    };
  }

  // A plain task that runs `task` under the turn; for the pool of S only,
  // which is the one post hands it to.
  template <typename F>
  static Task wrap(F task) {
    return Task([task = std::move(task)]() mutable {
      const Turn turn;
      task(turn);
    });
  }
};

}  // namespace plenkor
