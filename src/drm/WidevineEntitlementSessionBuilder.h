// Makes and starts entitlement sessions: the session factory uses it for a
// group's first licence, the renewal for each replacement licence.
#pragma once

#include "core/URI.h"
#include "drm/WidevineDRMSession.h"
#include "formats/DRMSession.h"
#include "formats/PSSH.h"

#include <memory>

namespace plenkor {

class WidevineCDM;
class WidevineEntitlementSession;

class WidevineEntitlementSessionBuilder {
 public:
  explicit WidevineEntitlementSessionBuilder(std::shared_ptr<WidevineCDM> cdm);
  virtual ~WidevineEntitlementSessionBuilder() = default;

  // A new session with the key callbacks registered and its licence request
  // started. The session's own errors (std::runtime_error for a missing
  // adapter or module) pass to the caller, and the half-made session is
  // dropped.
  virtual std::shared_ptr<WidevineEntitlementSession> build(
      const URI& uri, const PSSH& pssh, DRMSession::FailureCallback onFailure,
      DRMKeyNotifier::KeysAvailableCallback onKeys, DRMKeyNotifier::KeyErrorCallback onKeyError,
      WidevineDRMSession::Type type) const;

 private:
  std::shared_ptr<WidevineCDM> mCdm;
};

}  // namespace plenkor
