#include "services/Authenticator.h"

#include <memory>
#include <mutex>

namespace plenkor {

namespace {

std::mutex gMutex;
std::unique_ptr<Authenticator> gInstance;

}  // namespace

void Authenticator::initialize() {
  std::unique_ptr<Authenticator> fresh(new Authenticator());
  std::lock_guard<std::mutex> lock(gMutex);
  gInstance = std::move(fresh);
}

void Authenticator::destroy() {
  std::lock_guard<std::mutex> lock(gMutex);
  gInstance.reset();
}

bool Authenticator::isInitialized() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gInstance != nullptr;
}

}  // namespace plenkor
