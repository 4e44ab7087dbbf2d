#include "network/NetworkStatus.h"

#include "core/EventNames.h"
#include "core/Log.h"
#include "core/Mutex.h"

#include <mutex>

namespace plenkor {

const std::string NetworkStatus::kNetworkSourceChanged =
    EventNames::kNetworkStatusNetworkSourceChanged;

struct NetworkStatus::Instance {
  std::shared_ptr<NetworkStatusProvider> provider;
};

namespace {

// The engine orders installation against the queries; the lock only makes a
// query that races with installation or shutdown see a whole state. Queries
// copy the provider reference and call it outside the lock.
Mutex gMutex;

}  // namespace

std::unique_ptr<NetworkStatus::Instance>& NetworkStatus::instanceSlot() {
  static std::unique_ptr<Instance> instance;
  return instance;
}

void NetworkStatus::initialize() {
  MutexLock lock(gMutex);
  if (!instanceSlot()) instanceSlot() = std::make_unique<Instance>();
}

bool NetworkStatus::isInitialized() {
  MutexLock lock(gMutex);
  return instanceSlot() != nullptr;
}

void NetworkStatus::setProvider(const std::shared_ptr<NetworkStatusProvider>& provider) {
  std::shared_ptr<NetworkStatusProvider> previous;
  {
    MutexLock lock(gMutex);
    if (!instanceSlot()) {
      ENGINE_LOG(error) << "Attempted to set the NetworkStatusProvider on an uninitialized "
                           "NetworkStatus singleton.";
      return;
    }
    previous = std::move(instanceSlot()->provider);
    instanceSlot()->provider = provider;
  }
  // The previous provider is released outside the lock: its destructor may block.
}

bool NetworkStatus::hasProvider() { return currentProvider() != nullptr; }

bool NetworkStatus::isConnected() {
  std::shared_ptr<NetworkStatusProvider> provider = currentProvider();
  return provider ? provider->isConnected() : false;
}

std::string NetworkStatus::getNetworkType() {
  std::shared_ptr<NetworkStatusProvider> provider = currentProvider();
  return provider ? provider->getNetworkType() : "UNKNOWN";
}

std::string NetworkStatus::getNetworkSource() {
  const std::string type = getNetworkType();
  if (type == "UNKNOWN" || type == "LOCAL" || type == "SD_CARD") return "NONE";
  if (type == "WIFI" || type == "WIRED") return "WIFI";
  return "OTA";
}

void NetworkStatus::shutdown() {
  // Stopped while still installed, and outside the lock: stopping joins the
  // provider's monitor thread, whose notifications may query the status.
  if (std::shared_ptr<NetworkStatusProvider> provider = currentProvider())
    provider->stopMonitoring();
  std::unique_ptr<Instance> instance;
  {
    MutexLock lock(gMutex);
    instance = std::move(instanceSlot());
  }
}

std::shared_ptr<NetworkStatusProvider> NetworkStatus::currentProvider() {
  MutexLock lock(gMutex);
  return instanceSlot() ? instanceSlot()->provider : nullptr;
}

}  // namespace plenkor
