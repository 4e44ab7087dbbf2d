// How the authenticator puts credentials on a request.
#pragma once

namespace plenkor {

namespace Http {
class Request;
}  // namespace Http

// A strategy's fields do not change after construction, so several threads
// may apply one strategy at the same time.
class AuthStrategy {
 public:
  // Adds the strategy's credential headers to the request in place.
  virtual void apply(Http::Request& request) = 0;
  // Whether the strategy holds everything it needs.
  virtual bool hasCredentials() const = 0;
  virtual ~AuthStrategy() = default;
};

}  // namespace plenkor
