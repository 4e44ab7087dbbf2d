// The host's source of credentials.
#pragma once

#include <plenkor/Export.h>

#include <string>

namespace plenkor {

// Asked by the credential refresh, synchronously on the host's own thread
// inside Player::refreshCredentials; not guarded, so what an exception does is
// the refresh's to decide. The engine never logs the values.
class PLENKOR_EXPORT AuthenticationListener {
 public:
  virtual ~AuthenticationListener();

  // Asked at every credential refresh.
  virtual std::string getAccessToken() = 0;
  // Asked when the configured authentication mode is request signing.
  virtual std::string getSigningKey() = 0;
};

}  // namespace plenkor
