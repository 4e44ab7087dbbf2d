// "Authenticator.AuthenticationConfigured": published, without values, after
// every change of the authenticator's strategy (also its removal).
#pragma once

#include "core/EventDefinition.h"
#include "core/EventNames.h"

namespace plenkor {

using AuthenticationConfiguredEvent =
    EventDefinition<EventNames::kAuthenticatorAuthenticationConfigured>;

}  // namespace plenkor
