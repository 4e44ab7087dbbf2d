#include "services/OauthStrategy.h"

#include "core/Log.h"
#include "network/LogRedaction.h"
#include "network/Request.h"

namespace plenkor {

OauthStrategy::OauthStrategy(const std::string& accessToken) : mAccessToken(accessToken) {}

void OauthStrategy::apply(Http::Request& request) {
  if (mAccessToken.empty()) {
    ENGINE_LOG(error) << "Empty Oauth token. Skipping request authentication for request to "
                      << Http::loggableUrl(request.uri().toString());
    return;
  }
  request.addHeader("x-tvn-access-token", mAccessToken);
}

bool OauthStrategy::hasCredentials() const { return !mAccessToken.empty(); }

}  // namespace plenkor
