/*
 * Collects a manager's parts through chained setters and turns them into a shared manager in
 * build(). The setters that check their argument do so before assigning, so a throw leaves the
 * builder as it was. build() looks the resource name up in a mutex-guarded map shared by all
 * builders; only a miss constructs a manager, which is stored there for later calls.
 */
#include "config/BelvoManagerBuilder.h"

#include "config/Attributes.h"
#include "config/BelvoException.h"
#include "config/BelvoManager.h"
#include "config/BelvoStorage.h"
#include "config/BelvoZOP.h"
#include "config/Configuration.h"
#include "config/RemoteConfigurationFetcher.h"
#include "core/Mutex.h"

#include <map>
#include <mutex>
#include <utility>

namespace plenkor {

namespace {

constexpr const char* kMissingInformation =
    "Builder is missing information to build an BelvoManager";

// The managers of the process by resource-name text; never emptied.
struct Registry {
  Mutex mutex;
  std::map<std::string, std::shared_ptr<BelvoManager>> managers PLENKOR_GUARDED_BY(mutex);
};

Registry& registry() {
  static Registry* instance = new Registry();  // outlives every static destructor
  return *instance;
}

}  // namespace

BelvoManagerBuilder::BelvoManagerBuilder() : mDefaultConfiguration("{}") {}

BelvoManagerBuilder::~BelvoManagerBuilder() = default;

std::shared_ptr<BelvoManager> BelvoManagerBuilder::build() {
  if (!mResourceName) throw BelvoException(kMissingInformation);
  // The key is the parsed name's text, so separate builders given the same name meet at one entry.
  const std::string name = mResourceName->toString();
  Registry& managers = registry();
  // Held from lookup to insertion, so two threads building the same name cannot both miss and
  // create two managers.
  MutexLock lock(managers.mutex);
  auto found = managers.managers.find(name);
  if (found != managers.managers.end()) return found->second;
  // Checked only after a miss: a builder holding just a resource name can still fetch an existing
  // manager.
  if (!isComplete()) throw BelvoException(kMissingInformation);
  auto manager = std::make_shared<BelvoManager>(mResourceName, mDefaultConfiguration, mFetcher,
                                                mStorage, mAttributes, *mClock);
  // Insertion follows construction, so a throwing constructor leaves no entry behind and a later
  // build() can try again.
  managers.managers.emplace(name, manager);
  return manager;
}

BelvoManagerBuilder& BelvoManagerBuilder::withFetcher(
    std::shared_ptr<RemoteConfigurationFetcher> fetcher) {
  if (!fetcher)
    throw BelvoException("Building BelvoManager with a NULL RemoteConfigurationFetcher");
  mFetcher = std::move(fetcher);
  return *this;
}

BelvoManagerBuilder& BelvoManagerBuilder::withStorage(std::shared_ptr<BelvoStorage> storage) {
  if (!storage) throw BelvoException("Building BelvoManager with a NULL RemoteConfigurationDB");
  mStorage = std::move(storage);
  return *this;
}

BelvoManagerBuilder& BelvoManagerBuilder::withAttributes(std::shared_ptr<Attributes> attributes) {
  if (!attributes) throw BelvoException("Building BelvoManager with a NULL Attributes");
  mAttributes = std::move(attributes);
  return *this;
}

// The default configuration and the clock are not checked because both start with usable values.
bool BelvoManagerBuilder::isComplete() {
  return mResourceName && mFetcher && mStorage && mAttributes;
}

BelvoManagerBuilder& BelvoManagerBuilder::withResourceName(const std::string& text) {
  mResourceName = std::make_shared<BelvoZOP>(text);
  return *this;
}

BelvoManagerBuilder& BelvoManagerBuilder::withDefaultConfiguration(const std::string& text) {
  if (!Configuration::isJson(text)) throw BelvoException("Invalid JSON");
  mDefaultConfiguration = text;
  return *this;
}

BelvoManagerBuilder& BelvoManagerBuilder::withClock(const Clock& clock) {
  // Only the address is kept, so a temporary clock would dangle by the time build() dereferences
  // it.
  mClock = &clock;
  return *this;
}

}  // namespace plenkor
