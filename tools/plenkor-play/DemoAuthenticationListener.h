// The demo has no account: it hands out no credentials, which is all local
// files need. Each request is printed.
#pragma once

#include "Console.h"

#include <plenkor/AuthenticationListener.h>

#include <memory>
#include <string>

namespace plenkor {
namespace play {

class DemoAuthenticationListener : public AuthenticationListener {
 public:
  explicit DemoAuthenticationListener(std::shared_ptr<Console> console);

  std::string getAccessToken() override;
  std::string getSigningKey() override;

 private:
  std::shared_ptr<Console> mConsole;
};

}  // namespace play
}  // namespace plenkor
