#include "core/Dispatcher.h"

#include "core/DispatcherPool.h"
#include "core/Log.h"
#include "core/Mutex.h"
#include "core/PlatformThread.h"
#include "core/PlatformThreadFactory.h"

#include <boost/unordered_map.hpp>
#include <boost/unordered_set.hpp>

#include <mutex>
#include <utility>

namespace plenkor {

struct Dispatcher::Instance {
  Mutex mutex;
  boost::unordered_map<PoolType, std::shared_ptr<Pool>> registry PLENKOR_GUARDED_BY(mutex);
};

namespace {

// Process-wide state is allocated once and never destroyed: a pool thread that
// outlives static destruction (a host that never shut the engine down) must
// still find valid locks.
template <typename T>
struct Guarded {
  Mutex mutex;
  T value PLENKOR_GUARDED_BY(mutex);
};

template <typename T>
Guarded<T>& processWide() {
  static auto* state = new Guarded<T>();
  return *state;
}

using InstanceSlot = std::shared_ptr<Dispatcher::Instance>;
using ExtractedSet = boost::unordered_set<Dispatcher::PoolType>;

thread_local Dispatcher::PoolType tCurrentPoolType = Dispatcher::kUntrackedThread;
thread_local std::weak_ptr<TaskOwner> tCurrentOwner;

// Host callbacks waiting before a feeding pool's post waits; at real-time
// rates these are minutes of events. A callback running longer than the long
// task time is taken as blocked, and posts then no longer wait for it.
constexpr size_t kCallbackBacklogLimit = 256;
constexpr int64_t kCallbackLongTaskNanos = 250 * 1000 * 1000;

}  // namespace

bool TaskOwner::fail(const std::string& what) {
  if (mFailed.exchange(true)) return false;
  if (mOnFailure) mOnFailure(what);
  return true;
}

std::shared_ptr<TaskOwner> Dispatcher::currentOwner() { return tCurrentOwner.lock(); }

Dispatcher::OwnerScope::OwnerScope(std::weak_ptr<TaskOwner> owner)
    : mPrevious(std::exchange(tCurrentOwner, std::move(owner))) {}

Dispatcher::OwnerScope::~OwnerScope() { tCurrentOwner = std::move(mPrevious); }

Dispatcher::InvalidThreadException::InvalidThreadException() : std::logic_error("No such thread") {}

std::shared_ptr<Dispatcher::Instance> Dispatcher::currentInstance() {
  auto& slot = processWide<InstanceSlot>();
  MutexLock lock(slot.mutex);
  return slot.value;
}

void Dispatcher::initialize() {
  auto& slot = processWide<InstanceSlot>();
  MutexLock lock(slot.mutex);
  if (!slot.value) slot.value = std::make_shared<Instance>();
}

void Dispatcher::shutdown() {
  InstanceSlot released;
  {
    auto& slot = processWide<InstanceSlot>();
    MutexLock lock(slot.mutex);
    released.swap(slot.value);
  }
  // The registry (and so the pools' last registry references) goes here,
  // outside the slot's lock, or later with the last operation still using it.
}

void Dispatcher::createPool(PoolType type, std::shared_ptr<PlatformThreadFactory> factory,
                            ExceptionHandler handler) {
  std::shared_ptr<Instance> instance = currentInstance();
  if (!instance) throw std::runtime_error("Call to createPool when Dispatcher is not initialized");

  {
    MutexLock lock(instance->mutex);
    // A second pool for a registered type could never receive a task; refuse
    // it before its thread starts.
    if (instance->registry.count(type) == 0) {
      auto pool = std::make_shared<Pool>(type, std::move(handler));
      pool->setThread(factory->createThread(threadName(type), pool));
      if (type == kMainThread) pool->applyThreadPriority();
      // The host's callbacks are the slowest consumer; the pools that feed
      // them must not queue without end while they fall behind.
      if (type == kApplicationCallbackThread) {
        pool->limitBacklog(kCallbackBacklogLimit, kCallbackLongTaskNanos);
      }
      instance->registry.emplace(type, std::move(pool));
      return;
    }
  }
  ENGINE_LOG(error) << "A pool already exists for type " << static_cast<int>(type);
}

void Dispatcher::destroyPool(PoolType type) {
  std::shared_ptr<Pool> pool = extractPool(type);
  if (!pool) return;
  pool->stop(currentPoolType() != pool->getType());
}

std::shared_ptr<Dispatcher::Pool> Dispatcher::getPool(PoolType type) {
  std::shared_ptr<Instance> instance = currentInstance();
  if (!instance) {
    ENGINE_LOG(warning) << "Call to getPool when Dispatcher is not initialized";
    return nullptr;
  }
  bool extracted = false;
  {
    MutexLock lock(instance->mutex);
    auto found = instance->registry.find(type);
    if (found != instance->registry.end()) return found->second;
    extracted = isExtractedPool(type);
  }
  // Logged outside the registry lock so that a log listener may post.
  ENGINE_LOG(error) << "Could not find pool for type " << static_cast<int>(type);
  if (extracted) return nullptr;
  throw InvalidThreadException();
}

std::shared_ptr<Dispatcher::Pool> Dispatcher::extractPool(PoolType type) {
  std::shared_ptr<Instance> instance = currentInstance();
  if (!instance) {
    ENGINE_LOG(warning) << "Call to extractPool when Dispatcher is not initialized";
    return nullptr;
  }
  MutexLock lock(instance->mutex);
  auto found = instance->registry.find(type);
  if (found == instance->registry.end()) return nullptr;
  std::shared_ptr<Pool> pool = std::move(found->second);
  markPoolExtracted(type);
  instance->registry.erase(found);
  return pool;
}

void Dispatcher::markPoolExtracted(PoolType type) {
  auto& extracted = processWide<ExtractedSet>();
  MutexLock lock(extracted.mutex);
  extracted.value.insert(type);
}

bool Dispatcher::isExtractedPool(PoolType type) {
  auto& extracted = processWide<ExtractedSet>();
  MutexLock lock(extracted.mutex);
  return extracted.value.count(type) != 0;
}

void Dispatcher::post(PoolType type, Task task) {
  if (std::shared_ptr<Pool> pool = getPool(type)) {
    pool->post(std::move(task));
    return;
  }
  ENGINE_LOG(warning) << "Attempting to post a task to uninitialized Dispatcher";
}

int32_t Dispatcher::postDelayed(PoolType type, Task task,
                                const boost::posix_time::time_duration& delay) {
  if (std::shared_ptr<Pool> pool = getPool(type)) return pool->postDelayed(std::move(task), delay);
  ENGINE_LOG(debug) << "Attempting to post a task to a pool has been destroyed . Pool Type: "
                    << static_cast<int>(type);
  return -1;
}

bool Dispatcher::cancelDelayed(PoolType type, int32_t id) {
  std::shared_ptr<Pool> pool = getPool(type);
  return pool ? pool->cancelDelayed(id) : false;
}

void Dispatcher::dispatch(PoolType type, Task task) {
  if (isCurrentPool(type)) {
    task();  // an empty task throws boost::bad_function_call to the caller
    return;
  }
  post(type, std::move(task));
}

Dispatcher::PoolType Dispatcher::currentPoolType() { return tCurrentPoolType; }

void Dispatcher::setCurrentPoolType(PoolType type) { tCurrentPoolType = type; }

bool Dispatcher::isCurrentPool(PoolType type) { return tCurrentPoolType == type; }

std::string Dispatcher::poolTypeName(PoolType type) {
  switch (type) {
    case kMainThread:
      return "kMainThread";
    case kIOThread:
      return "kIOThread";
    case kApplicationCallbackThread:
      return "kApplicationCallbackThread";
    case kDRMThread:
      return "kDRMThread";
    case kDriverThread:
      return "kDriverThread";
    case kUntrackedThread:
      return "kUntrackedThread";
    case kDownloadThread:
      return "kDownloadThread";
  }
  return std::string();
}

std::string Dispatcher::threadName(PoolType type) {
  switch (type) {
    case kMainThread:
      return "plenkor-main";
    case kIOThread:
      return "plenkor-io";
    case kApplicationCallbackThread:
      return "plenkor-host";  // runs the host's listeners
    case kDRMThread:
      return "plenkor-drm";
    case kDownloadThread:
      return "plenkor-dloads";  // the download sequence
    case kDriverThread:
    case kUntrackedThread:
      break;
  }
  return "plenkor-pool";
}

void Dispatcher::postToPool(Pool& pool, Task task) { pool.post(std::move(task)); }

void Dispatcher::TaskInvoker::operator()() const {
  if (std::shared_ptr<Pool> pool = mPool.lock()) pool->post(mTask);
}

Task Dispatcher::bind(PoolType type, const Task& task) {
  if (std::shared_ptr<Pool> pool = getPool(type)) return TaskInvoker(pool, task);
  ENGINE_LOG(info) << "Attempting to bind a task to uninitialized Dispatcher. Returning noop task.";
  return [] {};
}

}  // namespace plenkor
