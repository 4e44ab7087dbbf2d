// What becomes of a group session's licence: the licence taken up into the
// group's record and saved, a session that fails to start, keys that fail,
// and the clearing of a record after an error (which, for a customer no
// longer eligible, also takes the tier away until the service grants it
// again).
//
// Part of the entitlement session factory, which owns it; the callbacks it
// makes hold the factory weakly. Callers' callbacks run only after the
// records' lock is released.
#pragma once

#include "core/Error.h"
#include "drm/WidevineDRMSession.h"
#include "drm/WidevineEntitlementSessionRecords.h"
#include "formats/DRMSession.h"
#include "formats/PSSH.h"

#include <functional>
#include <memory>
#include <string>

namespace plenkor {

class WidevineEntitlementLicenceOutcomes {
 public:
  using Callback = std::function<void(const Error&)>;
  // A weak reference to this part that holds its owner.
  using WeakSelf = std::function<std::weak_ptr<WidevineEntitlementLicenceOutcomes>()>;
  using LicenceUptake = WidevineEntitlementSessionRecords::LicenceUptake;

  WidevineEntitlementLicenceOutcomes(WidevineEntitlementSessionRecords& records, WeakSelf weakSelf);

  // The reports of a new session of the group, each held weakly: its licence
  // arrived (onSessionInitialized), it failed to start (onSessionInitFailed),
  // its keys failed (onSessionKeyError).
  std::function<void()> uptakeCallback(const PSSH& pssh, WidevineDRMSession::Type type,
                                       const Callback& callback);
  Callback initFailureCallback(const PSSH& pssh, WidevineDRMSession::Type type,
                               const Callback& callback);
  Callback keyErrorCallback(const PSSH& pssh, WidevineDRMSession::Type type,
                            const Callback& callback);
  // The failure of a stored licence's reopening: as initFailureCallback,
  // except that when the licence itself was unusable (and is gone) replace
  // runs instead of callback, to fetch the licence again.
  Callback reopenFailureCallback(const PSSH& pssh, const Callback& callback,
                                 std::function<void()> replace);

  void onSessionInitialized(const PSSH& pssh, WidevineDRMSession::Type type,
                            const Callback& callback);
  void onSessionInitFailed(const PSSH& pssh, WidevineDRMSession::Type type,
                           const Callback& callback, const Error& error,
                           const std::function<void()>& replace = {});
  // Handles the error on the DRM pool (handleSessionSetupError).
  void onSessionKeyError(const PSSH& pssh, WidevineDRMSession::Type type, const Callback& callback,
                         const Error& error);
  void handleSessionSetupError(const PSSH& pssh, WidevineDRMSession::Type type,
                               const Callback& callback, const Error& error);
  void clearSessionInfo(const PSSH& pssh, WidevineDRMSession::Type type, const Error& error);
  static void revokeSubscriptionFor(const PSSH& pssh);

  // Logs the uptake and tells the callback, with the records' lock released.
  static void reportLicenceUptake(LicenceUptake uptake, const std::string& groupKind,
                                  WidevineDRMSession::Type type, const Callback& callback);

 private:
  WidevineEntitlementSessionRecords& mRecords;
  const WeakSelf mWeakSelf;
};

// The completion of refreshes that nobody waits for: logs the result.
void onRefreshCompleted(const Error& error);

}  // namespace plenkor
