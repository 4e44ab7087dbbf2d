/*
 * Wires a fresh entitlement session to its callbacks and the shared module, then starts it before
 * handing it to the caller.
 */
#include "drm/WidevineEntitlementSessionBuilder.h"

#include "drm/WidevineCDM.h"
#include "drm/WidevineEntitlementSession.h"

#include <utility>

namespace plenkor {

WidevineEntitlementSessionBuilder::WidevineEntitlementSessionBuilder(
    std::shared_ptr<WidevineCDM> cdm)
    : mCdm(std::move(cdm)) {}

std::shared_ptr<WidevineEntitlementSession> WidevineEntitlementSessionBuilder::build(
    const URI& uri, const PSSH& pssh, DRMSession::FailureCallback onFailure,
    DRMKeyNotifier::KeysAvailableCallback onKeys, DRMKeyNotifier::KeyErrorCallback onKeyError,
    WidevineDRMSession::Type type) const {
  auto session = std::make_shared<WidevineEntitlementSession>();
  // The key callbacks must be in place before initialize starts the licence request, or keys
  // arriving early could go unreported.
  session->addKeyListener(std::move(onKeys), std::move(onKeyError));
  session->create(uri, type, std::move(onFailure), mCdm);
  session->initialize(pssh);
  return session;
}

}  // namespace plenkor
