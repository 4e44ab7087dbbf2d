// The process-wide front of the engine's single-thread pools.
//
// All engine work runs as tasks on pools; components move work
// between threads only through these operations. All operations are static
// and callable from any thread.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace plenkor {

// The unit of work posted to pools; may be empty (an empty task is skipped).
using Task = boost::function<void()>;

class PlatformThreadFactory;

// Whom the work of a task is done for: a track, a download, a host call. A
// task posted to any pool takes the owner that was current where it was
// posted, and runs with that owner current, so the work an owner starts stays
// its own across pools. When an exception escapes such a task, the pool tells
// the owner, once, what escaped. Tasks hold their owner weakly: once the
// owner is gone, its late tasks belong to no one.
class TaskOwner {
 public:
  using Failure = std::function<void(const std::string& what)>;

  explicit TaskOwner(Failure onFailure) : mOnFailure(std::move(onFailure)) {}
  TaskOwner(const TaskOwner&) = delete;
  TaskOwner& operator=(const TaskOwner&) = delete;

  // Tells the failure the first time only; true for that first call.
  bool fail(const std::string& what);

 private:
  std::atomic<bool> mFailed{false};
  const Failure mOnFailure;
};

namespace dispatcher_detail {

// The call signature, with a void result, of a callable that has exactly one
// call operator (lambdas, std::function, boost::function, function pointers).
template <typename T>
struct CallSignature {};
template <typename R, typename... A>
struct CallSignature<R (*)(A...)> {
  using type = void(A...);
};
template <typename C, typename R, typename... A>
struct CallSignature<R (C::*)(A...)> {
  using type = void(A...);
};
template <typename C, typename R, typename... A>
struct CallSignature<R (C::*)(A...) const> {
  using type = void(A...);
};

template <typename F, typename = void>
struct SignatureOf : CallSignature<F> {};
template <typename F>
struct SignatureOf<F, std::void_t<decltype(&F::operator())>>
    : CallSignature<decltype(&F::operator())> {};

}  // namespace dispatcher_detail

class Dispatcher {
 public:
  enum PoolType : int32_t {
    kMainThread = 0,
    kIOThread = 1,
    kApplicationCallbackThread = 2,
    kDRMThread = 3,
    kDriverThread = 4,     // named only; never created
    kUntrackedThread = 6,  // the current pool type of every thread that runs no pool
    kDownloadThread = 7,   // owns the download coordinator's ledger
  };

  class Pool;

  // Thrown when a pool type is looked up that was never created (a caller's
  // fault, unlike a pool that has been destroyed).
  class InvalidThreadException : public std::logic_error {
   public:
    InvalidThreadException();
  };

  // Told, on the pool's thread, the text of every exception escaping a task.
  // The task's owner, if it has one still alive, is current while the
  // handler runs (currentOwner), and is failed by the pool right after it.
  using ExceptionHandler = std::function<void(const std::string&)>;

  // The owner of the work the calling thread does now; empty when it has
  // none (a task posted by no owner, a thread outside any OwnerScope).
  static std::shared_ptr<TaskOwner> currentOwner();

  // Makes the owner current on this thread for the scope's life: tasks
  // posted meanwhile belong to it. A thread that runs no pool (the HTTP
  // worker, the host's) sets the owner of the request it serves this way.
  class OwnerScope {
   public:
    explicit OwnerScope(std::weak_ptr<TaskOwner> owner);
    ~OwnerScope();
    OwnerScope(const OwnerScope&) = delete;
    OwnerScope& operator=(const OwnerScope&) = delete;

   private:
    std::weak_ptr<TaskOwner> mPrevious;
  };

  static void initialize();
  // Drops the process-wide instance; pools still registered are not stopped.
  static void shutdown();

  // Starts a pool of the type on a thread made by the factory. Throws
  // std::runtime_error without an instance; a type that already has a pool
  // keeps it and nothing new is started.
  static void createPool(PoolType type, std::shared_ptr<PlatformThreadFactory> factory,
                         ExceptionHandler handler);
  // Stops the pool and waits for its thread, unless called from one of the
  // pool's own tasks (then the loop ends after that task).
  static void destroyPool(PoolType type);

  // Empty (after a log line) when there is no instance or the pool was
  // destroyed; throws InvalidThreadException for a type never created.
  static std::shared_ptr<Pool> getPool(PoolType type);
  static std::shared_ptr<Pool> extractPool(PoolType type);
  static void markPoolExtracted(PoolType type);
  static bool isExtractedPool(PoolType type);

  static void post(PoolType type, Task task);
  // Returns the delayed task's id within its pool, or -1 when it was dropped.
  static int32_t postDelayed(PoolType type, Task task,
                             const boost::posix_time::time_duration& delay);
  // True when a waiting delayed task was removed.
  static bool cancelDelayed(PoolType type, int32_t id);
  // Runs the task inline when the caller already is on the pool, else posts it.
  static void dispatch(PoolType type, Task task);

  static PoolType currentPoolType();
  static void setCurrentPoolType(PoolType type);
  static bool isCurrentPool(PoolType type);
  static std::string poolTypeName(PoolType type);
  // The name a pool's thread carries as the system shows it ("plenkor-main").
  static std::string threadName(PoolType type);

  // Bound invokers: functions of the same signature whose every call copies
  // its arguments on the caller's thread and posts the real call to the pool.
  // A call never runs inline, never keeps the pool alive, and is dropped
  // silently once the pool is gone.
  class TaskInvoker;
  template <typename... Args>
  class TaskInvokerWithArgs;
  template <typename A1>
  using TaskInvoker_1 = TaskInvokerWithArgs<A1>;
  template <typename A1, typename A2>
  using TaskInvoker_2 = TaskInvokerWithArgs<A1, A2>;
  template <typename A1, typename A2, typename A3>
  using TaskInvoker_3 = TaskInvokerWithArgs<A1, A2, A3>;
  template <typename A1, typename A2, typename A3, typename A4>
  using TaskInvoker_4 = TaskInvokerWithArgs<A1, A2, A3, A4>;
  template <typename A1, typename A2, typename A3, typename A4, typename A5>
  using TaskInvoker_5 = TaskInvokerWithArgs<A1, A2, A3, A4, A5>;

  static Task bind(PoolType type, const Task& task);

  template <typename... Args>
  static boost::function<void(Args...)> bind(PoolType type,
                                             const boost::function<void(Args...)>& function);

  // Any callable with a single call operator (a lambda, std::function, a
  // function pointer); the result has its parameter list and a void result.
  template <typename F,
            typename Signature = typename dispatcher_detail::SignatureOf<std::decay_t<F>>::type>
  static boost::function<Signature> bind(PoolType type, F function) {
    return bind(type, boost::function<Signature>(std::move(function)));
  }

  // The same wrapper, for callers that name the callback before the pool.
  template <typename F>
  static auto bindCallback(PoolType type, F&& function) {
    return bind(type, std::forward<F>(function));
  }
  template <typename F>
  static auto bindCallback(F&& function, PoolType type) {
    return bind(type, std::forward<F>(function));
  }

  // The registry behind the process-wide instance; opaque outside Dispatcher.cpp.
  struct Instance;

 private:
  static std::shared_ptr<Instance> currentInstance();
  // Out of line so that this header needs no complete Pool.
  static void postToPool(Pool& pool, Task task);
};

class Dispatcher::TaskInvoker {
 public:
  TaskInvoker(std::weak_ptr<Pool> pool, Task task)
      : mPool(std::move(pool)), mTask(std::move(task)) {}

  void operator()() const;

 private:
  std::weak_ptr<Pool> mPool;
  Task mTask;
};

template <typename... Args>
class Dispatcher::TaskInvokerWithArgs {
 public:
  using Function = boost::function<void(Args...)>;

  TaskInvokerWithArgs(std::weak_ptr<Pool> pool, Function function)
      : mPool(std::move(pool)), mFunction(std::move(function)) {}

  void operator()(Args... args) const {
    std::shared_ptr<Pool> pool = mPool.lock();
    if (!pool) return;
    // References become values here, on the caller's thread, once: the task
    // is copied on its way into the pool's queue, and values held in it (a
    // fragment's bytes) would be copied with it each time. A task runs once,
    // so its values are handed on to the function, not copied again.
    auto values = std::make_shared<std::tuple<std::decay_t<Args>...>>(std::forward<Args>(args)...);
    auto call = [function = mFunction, values = std::move(values)]() {
      std::apply(function, std::move(*values));
    };
    Dispatcher::postToPool(*pool, Task(std::move(call)));
  }

 private:
  std::weak_ptr<Pool> mPool;
  Function mFunction;
};

template <typename... Args>
boost::function<void(Args...)> Dispatcher::bind(PoolType type,
                                                const boost::function<void(Args...)>& function) {
  return TaskInvokerWithArgs<Args...>(getPool(type), function);
}

}  // namespace plenkor
