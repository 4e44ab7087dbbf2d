#include "drm/WidevineEntitlementLicenceOutcomes.h"

#include "core/Dispatcher.h"
#include "core/Log.h"
#include "services/CustomerSubscription.h"

#include <utility>

namespace plenkor {

void onRefreshCompleted(const Error& error) {
  ENGINE_LOG(info) << "Refresh Session completed with " << error;
}

WidevineEntitlementLicenceOutcomes::WidevineEntitlementLicenceOutcomes(
    WidevineEntitlementSessionRecords& records, WeakSelf weakSelf)
    : mRecords(records), mWeakSelf(std::move(weakSelf)) {}

std::function<void()> WidevineEntitlementLicenceOutcomes::uptakeCallback(
    const PSSH& pssh, WidevineDRMSession::Type type, const Callback& callback) {
  return [weak = mWeakSelf(), pssh, type, callback] {
    if (auto self = weak.lock()) self->onSessionInitialized(pssh, type, callback);
  };
}

WidevineEntitlementLicenceOutcomes::Callback
WidevineEntitlementLicenceOutcomes::initFailureCallback(const PSSH& pssh,
                                                        WidevineDRMSession::Type type,
                                                        const Callback& callback) {
  return [weak = mWeakSelf(), pssh, type, callback](const Error& error) {
    if (auto self = weak.lock()) self->onSessionInitFailed(pssh, type, callback, error);
  };
}

WidevineEntitlementLicenceOutcomes::Callback
WidevineEntitlementLicenceOutcomes::reopenFailureCallback(const PSSH& pssh,
                                                          const Callback& callback,
                                                          std::function<void()> replace) {
  return [weak = mWeakSelf(), pssh, callback, replace = std::move(replace)](const Error& error) {
    if (auto self = weak.lock())
      self->onSessionInitFailed(pssh, WidevineDRMSession::kOffline, callback, error, replace);
  };
}

WidevineEntitlementLicenceOutcomes::Callback WidevineEntitlementLicenceOutcomes::keyErrorCallback(
    const PSSH& pssh, WidevineDRMSession::Type type, const Callback& callback) {
  return [weak = mWeakSelf(), pssh, type, callback](const Error& error) {
    if (auto self = weak.lock()) self->onSessionKeyError(pssh, type, callback, error);
  };
}

void WidevineEntitlementLicenceOutcomes::onSessionInitialized(const PSSH& pssh,
                                                              WidevineDRMSession::Type type,
                                                              const Callback& callback) {
  if (type == WidevineDRMSession::kTemporary) return;
  const LicenceUptake uptake = mRecords.takeUpLicence(pssh, uptakeCallback(pssh, type, callback));
  reportLicenceUptake(uptake, pssh.getGroupKind(), type, callback);
}

void WidevineEntitlementLicenceOutcomes::reportLicenceUptake(LicenceUptake uptake,
                                                             const std::string& groupKind,
                                                             WidevineDRMSession::Type type,
                                                             const Callback& callback) {
  // The callback runs after the lock is released: it may take locks of its
  // own (the download coordinator's).
  switch (uptake) {
    case LicenceUptake::kWaitsForRecord:
      return;
    case LicenceUptake::kNoEntry:
      ENGINE_LOG(warning) << "Unable to find entry to save active entitlement session for group: "
                          << groupKind;
      callback(Error(Error::kDRMSessionNotInitialized));
      return;
    case LicenceUptake::kSaved:
      ENGINE_LOG(info) << "Successfully initliazed entitlement drm session for group: " << groupKind
                       << " and type: " << entitlementTypeText(type);
      callback(Error(Error::kNoError));
      return;
  }
}

void WidevineEntitlementLicenceOutcomes::onSessionInitFailed(const PSSH& pssh,
                                                             WidevineDRMSession::Type type,
                                                             const Callback& callback,
                                                             const Error& error,
                                                             const std::function<void()>& replace) {
  using Drop = WidevineEntitlementSessionRecords::FailedSessionDrop;
  switch (mRecords.dropFailedSession(pssh, type)) {
    case Drop::kNoRecord:
      return;
    case Drop::kLicenceGone:
      if (replace) {
        replace();
        return;
      }
      break;
    case Drop::kDropped:
      break;
  }
  callback(error);
}

void WidevineEntitlementLicenceOutcomes::onSessionKeyError(const PSSH& pssh,
                                                           WidevineDRMSession::Type type,
                                                           const Callback& callback,
                                                           const Error& error) {
  Dispatcher::post(Dispatcher::kDRMThread, [weak = mWeakSelf(), pssh, type, callback, error] {
    if (auto self = weak.lock()) self->handleSessionSetupError(pssh, type, callback, error);
  });
}

void WidevineEntitlementLicenceOutcomes::handleSessionSetupError(const PSSH& pssh,
                                                                 WidevineDRMSession::Type type,
                                                                 const Callback& callback,
                                                                 const Error& error) {
  ENGINE_LOG(error) << "Error setting up entitlement session for group: " << pssh.getGroupKind();
  clearSessionInfo(pssh, type, error);
  callback(error);
}

void WidevineEntitlementLicenceOutcomes::clearSessionInfo(const PSSH& pssh,
                                                          WidevineDRMSession::Type type,
                                                          const Error& error) {
  if (error.getCode() == Error::kCustomerNotEligible) revokeSubscriptionFor(pssh);
  mRecords.clearSessionInfo(pssh, type, error);
}

void WidevineEntitlementLicenceOutcomes::revokeSubscriptionFor(const PSSH& pssh) {
  if (pssh.isVeskaContent()) CustomerSubscription::updateTavorSubscriptionStatus(false);
  if (pssh.isQuendralContent()) CustomerSubscription::updateQuendralSubscriptionStatus(false);
  if (pssh.isTolmirContent()) CustomerSubscription::updateTolmirSubscriptionStatus(false);
  // The service can grant the tier again.
  CustomerSubscription::syncCustomerSubscriptions();
}

}  // namespace plenkor
