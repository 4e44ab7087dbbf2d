#include "services/CustomerSubscription.h"

#include "core/Log.h"
#include "storage/Filesystem.h"

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace plenkor {

namespace {

std::mutex gMutex;
std::unique_ptr<CustomerSubscription> gInstance;

}  // namespace

CustomerSubscription::CustomerSubscription(std::filesystem::path folder)
    : mFolder(std::move(folder)) {}

void CustomerSubscription::initialize(const std::filesystem::path& rootFolder) {
  std::unique_ptr<CustomerSubscription> fresh(
      new CustomerSubscription(Filesystem::getCachedFilePath(rootFolder, "Customer")));
  std::lock_guard<std::mutex> lock(gMutex);
  gInstance = std::move(fresh);
}

bool CustomerSubscription::isInitialized() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gInstance != nullptr;
}

namespace {

// Runs fn on the record under the lock, or logs the message at error severity
// when there is none.
void withRecord(const char* missingMessage, const std::function<void(CustomerSubscription&)>& fn) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (!gInstance) {
    ENGINE_LOG(error) << missingMessage;
    return;
  }
  fn(*gInstance);
}

}  // namespace

void CustomerSubscription::registerCustomerHomeCallback(Callback callback) {
  withRecord("Unable to register customer home callback due to missing customer subscription impl",
             [&](CustomerSubscription& record) {
               record.mCustomerHomeCallback = std::move(callback);
             });
}

void CustomerSubscription::registerCustomerInfoLoadedCallback(Callback callback) {
  withRecord(
      "Unable to register customer info loaded callback due to missing customer subscription impl",
      [&](CustomerSubscription& record) {
        record.mCustomerInfoLoadedCallback = std::move(callback);
      });
}

void CustomerSubscription::registerCustomerHomeSyncFailedCallback(SyncFailedCallback callback) {
  withRecord(
      "Unable to register customer home sync failed callback due to missing customer "
      "subscription impl",
      [&](CustomerSubscription& record) {
        record.mCustomerHomeSyncFailedCallback = std::move(callback);
      });
}

void CustomerSubscription::load() {
  Callback loaded;
  withRecord("Cant load any data while customer subscription impl is nil",
             [&](CustomerSubscription& record) {
               ENGINE_LOG(info) << "loading customer info data";
               // Nothing is stored yet: the record stays as initialised.
               loaded = record.mCustomerInfoLoadedCallback;
             });
  // Outside the lock: the callback may call back into the record.
  if (loaded) loaded();
}

void CustomerSubscription::syncCustomerHome() {
  withRecord("Unable to sync customer home due to missing customer subscription impl",
             [](CustomerSubscription&) {});
}

void CustomerSubscription::customerHomeSynced() {
  Callback synced;
  withRecord("Unable to report customer home due to missing customer subscription impl",
             [&](CustomerSubscription& record) { synced = record.mCustomerHomeCallback; });
  // Outside the lock: the callback may call back into the record.
  if (synced) synced();
}

void CustomerSubscription::customerHomeSyncFailed(const Error& error) {
  SyncFailedCallback failed;
  withRecord(
      "Unable to report customer home sync failure due to missing customer subscription impl",
      [&](CustomerSubscription& record) { failed = record.mCustomerHomeSyncFailedCallback; });
  if (failed) failed(error);
}

void CustomerSubscription::clear() {
  withRecord("Unable to clear customer data due to missing customer subscription impl",
             [](CustomerSubscription&) {});
}

void CustomerSubscription::setCustomerBenefits(int32_t first, int32_t second, int32_t third) {
  withRecord("Unable to set customer benefits due to null impl",
             [&](CustomerSubscription& record) {
               record.mBenefits[0] = first;
               record.mBenefits[1] = second;
               record.mBenefits[2] = third;
             });
}

bool CustomerSubscription::hasBenefit(int index) {
  bool held = false;
  withRecord("Unknown subscription status due to null impl",
             [&](CustomerSubscription& record) { held = record.mBenefits[index] != 0; });
  return held;
}

bool CustomerSubscription::hasTavorSubscription() { return hasBenefit(0); }

bool CustomerSubscription::hasQuendralSubscription() { return hasBenefit(1); }

bool CustomerSubscription::hasTolmirSubscription() { return hasBenefit(2); }

void CustomerSubscription::shutdown() {
  std::unique_ptr<CustomerSubscription> old;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gInstance) {
      ENGINE_LOG(warning) << "Tried to shutdown with a null impl";
      return;
    }
    old = std::move(gInstance);
  }
}

}  // namespace plenkor
