// The process-wide authenticator that puts the customer's credentials on the
// engine's service requests.
//
// Still to come with the authentication work: strategies (access token,
// request signing), setStrategy with its "Authenticator.AuthenticationConfigured"
// event, and signing requests. For now the authenticator only exists, with no
// strategy, so requests go out without credentials.
#pragma once

namespace plenkor {

class Authenticator {
 public:
  // Creates the process-wide authenticator with no strategy; one that exists
  // is replaced. Any thread.
  static void initialize();
  // Deletes it; does nothing when it is gone.
  static void destroy();
  static bool isInitialized();

  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

 private:
  Authenticator() = default;
};

}  // namespace plenkor
