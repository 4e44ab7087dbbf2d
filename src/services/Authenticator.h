// The process-wide authenticator: every service request passes through it as
// the last step of its construction, and gets the current strategy's
// credentials.
//
// Any thread may authenticate at the same time; a strategy is never deleted
// while it signs. Apart from initialize, shutdown and isInitialized, every
// operation throws std::logic_error "Attempted to access an uninitialized
// Authenticator." when there is no authenticator.
#pragma once

#include "services/AuthStrategy.h"

#include <memory>

namespace plenkor {

namespace Http {
class Request;
}  // namespace Http

class Authenticator {
 public:
  // Creates the authenticator with no strategy unless one exists.
  static void initialize();
  // Deletes the authenticator and its strategy; does nothing when it is gone.
  static void shutdown();
  static bool isInitialized();

  // Applies the strategy to the request in place when it has credentials;
  // otherwise logs a warning and the request goes out without credentials.
  static void authenticate(Http::Request& request);
  // True when a strategy is held and it has credentials.
  static bool hasCredentials();
  // Replaces the strategy (null removes it), deletes the old one, then
  // publishes "Authenticator.AuthenticationConfigured". Without an
  // authenticator the strategy is dropped and nothing is published.
  static void setStrategy(std::unique_ptr<AuthStrategy> strategy);

  ~Authenticator();
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

 private:
  Authenticator();

  std::unique_ptr<AuthStrategy> mStrategy;
};

}  // namespace plenkor
