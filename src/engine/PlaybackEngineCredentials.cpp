// The request-signing credentials: asked of the host's authentication
// listener and installed in the authenticator, or cleared.
#include "engine/PlaybackEngine.h"

#include "config/Config.h"
#include "core/Log.h"
#include "services/Authenticator.h"
#include "services/KTQAuthStrategy.h"
#include "services/OauthStrategy.h"
#include "services/ScopedCleanse.h"

#include <plenkor/AuthenticationListener.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace plenkor {

namespace {

// Before init and after shutdown there is no authenticator; the host's call
// must not end in our exception.
void installStrategy(std::unique_ptr<AuthStrategy> strategy) {
  try {
    Authenticator::setStrategy(std::move(strategy));
  } catch (const std::logic_error& e) {
    ENGINE_LOG(error) << e.what();
  }
}

}  // namespace

void PlaybackEngine::refreshCredentials() {
  ENGINE_LOG(info) << "Refreshing request signing credentials";
  // Asked for on the caller's thread without the guard: the host gets its
  // own exception back.
  std::unique_ptr<AuthStrategy> strategy;
  if (Config::getAuthStrategy() == 0) {
    strategy = std::make_unique<OauthStrategy>(mAuthenticationListener->getAccessToken());
  } else {
    std::string signingKey = mAuthenticationListener->getSigningKey();
    const ScopedCleanse wipe(signingKey);
    strategy = std::make_unique<KTQAuthStrategy>(mAuthenticationListener->getAccessToken(),
                                                 signingKey);
  }
  installStrategy(std::move(strategy));
}

void PlaybackEngine::clearCredentials() { installStrategy(nullptr); }

}  // namespace plenkor
