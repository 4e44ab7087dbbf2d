/*
 * Runs one sync at a time: it hashes the attributes, asks the throttle for leave, fetches with the
 * stored record's entity tag, saves the result and then calls back. The throttle, the success flag
 * and the last hash carry over from one sync to the next and are touched only under the sync lock.
 * That lock is held during the fetch but released before each callback, so a callback may call
 * back into the manager.
 */
#include "config/BelvoManager.h"

#include "config/Attributes.h"
#include "config/BelvoException.h"
#include "config/BelvoNetworkException.h"
#include "config/BelvoStorage.h"
#include "config/BelvoThrottleException.h"
#include "config/BelvoZOP.h"
#include "config/Configuration.h"
#include "config/ConfigurationSyncCallback.h"
#include "config/RemoteConfiguration.h"
#include "config/RemoteConfigurationFetcher.h"
#include "core/UtcTime.h"

#include <boost/container_hash/hash.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <utility>

namespace plenkor {

namespace {

uint32_t hashOf(const std::string& text) {
  return static_cast<uint32_t>(boost::hash_range(text.begin(), text.end()));
}

// Returns its own argument by reference, so a check can sit inside a member initialiser.
template <typename T>
const T& required(const T& part, const char* message) {
  if (!part) throw BelvoException(message);
  return part;
}

}  // namespace

BelvoManager::BelvoManager(std::shared_ptr<BelvoZOP> resourceName,
                           const std::string& defaultConfiguration,
                           std::shared_ptr<RemoteConfigurationFetcher> fetcher,
                           std::shared_ptr<BelvoStorage> storage,
                           std::shared_ptr<Attributes> attributes, const Clock& clock)
    : mResourceName(required(resourceName, "Instantiating an BelvoManager without an ZOP")),
      mAttributes(std::move(attributes)),
      mStorage(std::move(storage)),
      mFetcher(required(
          fetcher, "Instantiating an BelvoManager without a RemoteConfigurationFetcher instance")),
      mClock(clock),
      mThrottle(mClock) {
  // Tested in the order resource name, fetcher, storage, attributes.
  required(mStorage, "Instantiating an BelvoManager without a RemoteConfigurationDB instance");
  required(mAttributes, "Instantiating an BelvoManager without an Attributes instance");
  // Without a default text the storage is not even read. Otherwise a stored default gives way to
  // the new one, while a record of another origin stays.
  if (defaultConfiguration.empty()) return;
  std::shared_ptr<RemoteConfiguration> stored = mStorage->load(mResourceName);
  if (!stored || stored->getOrigin() == ConfigurationOrigin::kDefault) {
    storeDefault(defaultConfiguration);
  }
}

int64_t BelvoManager::nowSeconds() const {
  const boost::posix_time::ptime now = utcTime(mClock);
  static const boost::posix_time::ptime kEpoch(boost::gregorian::date(1970, 1, 1));
  // Whole seconds only: 1.9 seconds after the epoch gives 1.
  return (now - kEpoch).total_seconds();
}

void BelvoManager::storeDefault(const std::string& text) {
  auto configuration = std::make_shared<Configuration>(text, nowSeconds());
  // The kDefault origin is what lets a later construction on the same storage replace this record.
  mStorage->save(std::make_shared<RemoteConfiguration>(mResourceName->toString(), configuration,
                                                       std::string(), true,
                                                       ConfigurationOrigin::kDefault));
}

std::shared_ptr<Configuration> BelvoManager::getConfiguration() {
  // Waits for a running sync, its fetch included.
  MutexLock lock(mSyncLock);
  std::shared_ptr<RemoteConfiguration> stored = mStorage->load(mResourceName);
  return stored ? stored->getConfiguration() : nullptr;
}

// Takes no lock: the sync to be cancelled holds it throughout its fetch, so waiting for it would
// defeat the call.
void BelvoManager::cancelSync() { mFetcher->cancel(); }

void BelvoManager::sync(ConfigurationSyncCallback* callback) {
  if (callback == nullptr) return;
  if (!mSyncLock.try_lock()) return;
  // The lock is already held from try_lock; adopt_lock hands it to this object, which releases it
  // on every way out.
  MutexReleasableLock lock(mSyncLock, std::adopt_lock);

  // A failure here or in the storage's load is no fetch failure: it leaves
  // the flags and the gate alone and propagates (the lock is released on the
  // way out).
  const uint32_t hash = hashOf(mAttributes->serialize());
  // The first sync has no earlier hash and so counts as changed.
  const bool changed = !mLastAttributesHash || *mLastAttributesHash != hash;
  mLastAttributesHash = hash;
  if (!mThrottle.canSync(mLastSyncSucceeded, changed)) {
    // Read before unlocking, because the throttle belongs to the lock's holder.
    const int32_t remaining = mThrottle.remainingMs();
    lock.unlock();
    callback->onThrottled(remaining);
    return;
  }

  const std::shared_ptr<RemoteConfiguration> stored = mStorage->load(mResourceName);
  std::shared_ptr<RemoteConfiguration> fetched;
  try {
    const std::string entityTag = stored ? stored->getETag() : std::string();
    const std::string attributes = mAttributes->serialize();
    fetched = mFetcher->fetch(mResourceName->toString(), attributes, entityTag);
    // Neither of the two typed handlers below takes this exception; it reaches the last one and
    // leaves sync without a callback.
    if (!fetched) throw BelvoException("RemoteConfigurationFetcher returned no configuration");
    mLastSyncSucceeded = true;
    mThrottle.recordSuccess();
    if (fetched->isUpdate()) {
      mStorage->save(std::make_shared<RemoteConfiguration>(*fetched));
    } else if (stored) {
      // Not modified: the record loaded before the fetch is saved again as a copy. With nothing
      // stored, nothing is saved.
      mStorage->save(std::make_shared<RemoteConfiguration>(*stored));
    }
  } catch (const BelvoThrottleException& e) {
    // Widened to 64 bits before multiplying: 3,000,000 times 1000 would exceed the int32_t range.
    mThrottle.recordThrottle(int64_t{e.getRetryAfter()} * 1000);
    mLastSyncSucceeded = false;
    const int32_t remaining = mThrottle.remainingMs();
    lock.unlock();
    callback->onThrottled(remaining);
    return;
  } catch (const BelvoNetworkException& e) {
    mThrottle.recordFailure();
    mLastSyncSucceeded = false;
    std::string message = e.what();
    lock.unlock();
    callback->onFailure(std::move(message));
    return;
  } catch (...) {
    // Also covers a failed save, after the flag was already set to true. The throttle is told
    // nothing here.
    mLastSyncSucceeded = false;
    throw;
  }
  lock.unlock();

  if (fetched->isUpdate()) {
    callback->onModified(fetched->getConfiguration());
  } else {
    // Passes the configuration loaded before the fetch, or null when the storage was empty.
    callback->onUnmodified(stored ? stored->getConfiguration() : nullptr);
  }
}

}  // namespace plenkor
