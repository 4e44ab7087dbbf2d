#include "services/Authenticator.h"

#include "core/Log.h"
#include "core/Mutex.h"
#include "network/Request.h"
#include "services/AuthenticationConfiguredEvent.h"

#include <stdexcept>
#include <utility>

namespace plenkor {

namespace {

// Guards the instance and its strategy together: shared while a request is
// authenticated, exclusive while either is replaced or deleted. A waiting
// writer holds new readers back, so a steady stream of signing threads
// cannot keep a credential change waiting for good.
WriterFirstMutex gMutex;
std::unique_ptr<Authenticator> gInstance PLENKOR_GUARDED_BY(gMutex);

[[noreturn]] void throwUninitialized() {
  throw std::logic_error("Attempted to access an uninitialized Authenticator.");
}

}  // namespace

Authenticator::Authenticator() = default;
Authenticator::~Authenticator() = default;

void Authenticator::initialize() {
  ScopedLock<WriterFirstMutex> lock(gMutex);
  if (!gInstance) gInstance.reset(new Authenticator());
}

void Authenticator::shutdown() {
  ScopedLock<WriterFirstMutex> lock(gMutex);
  gInstance.reset();
}

bool Authenticator::isInitialized() {
  ScopedSharedLock<WriterFirstMutex> lock(gMutex);
  return gInstance != nullptr;
}

void Authenticator::authenticate(Http::Request& request) {
  ScopedSharedLock<WriterFirstMutex> lock(gMutex);
  if (!gInstance) throwUninitialized();
  AuthStrategy* strategy = gInstance->mStrategy.get();
  if (strategy != nullptr && strategy->hasCredentials()) {
    strategy->apply(request);
    return;
  }
  // Nobody is signed in (a host that plays only what needs no account, say):
  // the request goes as it is, and the service answers for itself.
  ENGINE_LOG(debug) << "Skipped authentication due to missing AuthStrategy.";
}

bool Authenticator::hasCredentials() {
  ScopedSharedLock<WriterFirstMutex> lock(gMutex);
  if (!gInstance) throwUninitialized();
  return gInstance->mStrategy && gInstance->mStrategy->hasCredentials();
}

void Authenticator::setStrategy(std::unique_ptr<AuthStrategy> strategy) {
  {
    ScopedLock<WriterFirstMutex> lock(gMutex);
    if (!gInstance) throwUninitialized();
    std::swap(gInstance->mStrategy, strategy);
    // The old strategy goes while no request can be using it.
    strategy.reset();
  }
  AuthenticationConfiguredEvent::publish();
}

}  // namespace plenkor
