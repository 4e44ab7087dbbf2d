// Keeps, for one application configuration of the remote-configuration
// service, the last configuration received; decides when the service may be
// asked again, asks it through the fetcher and reports each outcome to a
// callback. Built only through BelvoManagerBuilder, one per resource name for
// the whole process. Runs on its caller's thread; has no thread or log of its
// own.
#pragma once

#include "config/SyncThrottle.h"
#include "core/Mutex.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace plenkor {

class Attributes;
class BelvoStorage;
class BelvoZOP;
class Configuration;
class ConfigurationSyncCallback;
class RemoteConfigurationFetcher;

class BelvoManager {
 public:
  // Throws BelvoException for an empty part. With a default text, stores a
  // default record unless the storage already holds one of another origin.
  BelvoManager(std::shared_ptr<BelvoZOP> resourceName, const std::string& defaultConfiguration,
               std::shared_ptr<RemoteConfigurationFetcher> fetcher,
               std::shared_ptr<BelvoStorage> storage, std::shared_ptr<Attributes> attributes,
               const Clock& clock = systemClock());
  BelvoManager(const BelvoManager&) = delete;
  BelvoManager& operator=(const BelvoManager&) = delete;

  // Exactly one callback runs, on this thread and after the lock is released,
  // unless another sync of this manager is running (then nothing happens) or
  // an exception other than the fetcher's throttle and network exceptions
  // leaves it.
  void sync(ConfigurationSyncCallback* callback);
  // Ends the query of a sync under way on another thread; the sync then
  // reports a failure. Does nothing when no query is under way.
  void cancelSync();

  std::shared_ptr<Attributes> getAttributes() const { return mAttributes; }
  // A copy of the stored record's configuration; empty when there is none.
  std::shared_ptr<Configuration> getConfiguration();

 private:
  void storeDefault(const std::string& text);
  int64_t nowSeconds() const;

  const std::shared_ptr<BelvoZOP> mResourceName;
  const std::shared_ptr<Attributes> mAttributes;
  const std::shared_ptr<BelvoStorage> mStorage;
  const std::shared_ptr<RemoteConfigurationFetcher> mFetcher;
  const Clock& mClock;
  // The fields below belong to the sync that holds mSyncLock.
  SyncThrottle mThrottle PLENKOR_GUARDED_BY(mSyncLock);
  bool mLastSyncSucceeded PLENKOR_GUARDED_BY(mSyncLock) = false;
  std::optional<uint32_t> mLastAttributesHash PLENKOR_GUARDED_BY(mSyncLock);
  // Only ever tried by sync, never waited for.
  Mutex mSyncLock;
};

}  // namespace plenkor
