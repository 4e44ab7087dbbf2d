/*
 * Answers both credential requests alike: prints an event, then returns an empty string.
 */
#include "DemoAuthenticationListener.h"

#include <utility>

namespace plenkor {
namespace play {

// Shares ownership of the console, which must not be null: both getters dereference it.
DemoAuthenticationListener::DemoAuthenticationListener(std::shared_ptr<Console> console)
    : mConsole(std::move(console)) {}

std::string DemoAuthenticationListener::getAccessToken() {
  mConsole->printEvent("authentication: getAccessToken() (none)");
  return std::string();
}

std::string DemoAuthenticationListener::getSigningKey() {
  mConsole->printEvent("authentication: getSigningKey() (none)");
  return std::string();
}

}  // namespace play
}  // namespace plenkor
