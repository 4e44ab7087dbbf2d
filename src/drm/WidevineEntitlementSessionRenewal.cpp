/*
 * Connects the session updater, which builds replacement sessions, to the records that hold the
 * ones in use. Once its conditions are met, startUpdater creates the updater and subscribes to its
 * two results: a renewed session goes into the records and its licence outcome is reported, while
 * a failure is logged and touches the records only when the customer is no longer eligible.
 */
#include "drm/WidevineEntitlementSessionRenewal.h"

#include "core/Dispatcher.h"
#include "core/Log.h"
#include "drm/WidevineEntitlementLicenceOutcomes.h"
#include "drm/WidevineEntitlementSession.h"
#include "drm/WidevineEntitlementSessionRecords.h"
#include "services/CustomerSubscription.h"

#include <optional>
#include <utility>

namespace plenkor {

WidevineEntitlementSessionRenewal::WidevineEntitlementSessionRenewal(
    WidevineEntitlementSessionRecords& records, WidevineEntitlementLicenceOutcomes& outcomes,
    std::shared_ptr<WidevineEntitlementSessionBuilder> builder, WeakSelf weakSelf,
    WeakProvider weakRecords)
    : mRecords(records),
      mOutcomes(outcomes),
      mSessionBuilder(std::move(builder)),
      mWeakSelf(std::move(weakSelf)),
      mWeakRecords(std::move(weakRecords)) {}

WidevineEntitlementSessionRenewal::~WidevineEntitlementSessionRenewal() = default;

void WidevineEntitlementSessionRenewal::startUpdater() {
  // Returns silently while a condition is missing, so it has to be called again once that changes;
  // after the updater exists, further calls do nothing.
  if (mUpdater || !mRecords.storedSessionsLoaded() || !CustomerSubscription::isCustomerHomeKnown())
    return;
  ENGINE_LOG(debug) << "Initializing the entitlement session updater";
  // Captured weakly because this object owns the updater, whose signals own the handlers: a strong
  // reference would form a cycle.
  const std::weak_ptr<WidevineEntitlementSessionRenewal> weak = mWeakSelf();
  mUpdater = std::make_shared<WidevineEntitlementSessionUpdater>(mSessionBuilder, mWeakRecords());
  mUpdater->updated.connect(
      Dispatcher::bind(Dispatcher::kDRMThread, [weak](const WidevineEntitlementSessionInfo& info) {
        if (auto self = weak.lock()) self->onSessionUpdated(info);
      }));
  // Connected without a dispatcher binding, since finishFailedUpdate already emits this on the DRM
  // thread.
  mUpdater->failed.connect(
      [weak](const PSSH& pssh, WidevineDRMSession::Type type, const Error& error) {
        if (auto self = weak.lock()) self->onSessionUpdateFailed(pssh, type, error);
      });
  // Started only after both handlers are connected, so that no result is emitted unheard.
  mUpdater->start();
}

void WidevineEntitlementSessionRenewal::onSessionUpdated(
    const WidevineEntitlementSessionInfo& info) {
  const std::shared_ptr<WidevineEntitlementSession> session = info.getSession();
  if (!session) return;
  const WidevineDRMSession::Type type = session->getType();
  const PSSH& pssh = info.getPssh();
  // The replaced session goes once the lock is released.
  WidevineEntitlementSessionInfo old;
  const std::optional<WidevineEntitlementSessionRecords::LicenceUptake> uptake =
      mRecords.takeRenewal(info, old, mOutcomes.uptakeCallback(pssh, type, &onRefreshCompleted));
  // Empty for a Temporary session, which has no licence to save or report.
  if (uptake) {
    WidevineEntitlementLicenceOutcomes::reportLicenceUptake(*uptake, pssh.getGroupKind(), type,
                                                            &onRefreshCompleted);
  }
}

void WidevineEntitlementSessionRenewal::onSessionUpdateFailed(const PSSH& pssh,
                                                              WidevineDRMSession::Type type,
                                                              const Error& error) {
  ENGINE_LOG(warning) << "Error refreshing entitlement session for group " << pssh.getGroupKind()
                      << " and type: " << entitlementTypeText(type) << " with error: " << error;
  // After other errors the current record stays, and a later scan can try the renewal again.
  if (error.getCode() == Error::kCustomerNotEligible) mOutcomes.clearSessionInfo(pssh, type, error);
}

}  // namespace plenkor
