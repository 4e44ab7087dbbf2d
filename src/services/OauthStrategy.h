// Authenticates a request with the host's access token in one header.
#pragma once

#include "services/AuthStrategy.h"

#include <string>

namespace plenkor {

class OauthStrategy : public AuthStrategy {
 public:
  explicit OauthStrategy(const std::string& accessToken);

  // Adds "x-tvn-access-token" with the token, verbatim. With an empty token
  // it logs an error and leaves the request unchanged.
  void apply(Http::Request& request) override;
  // True when the token is not empty.
  bool hasCredentials() const override;

 private:
  const std::string mAccessToken;
};

}  // namespace plenkor
