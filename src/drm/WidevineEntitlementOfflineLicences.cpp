#include "drm/WidevineEntitlementOfflineLicences.h"

#include "core/Dispatcher.h"
#include "core/Log.h"
#include "drm/WidevineDRMSession.h"
#include "drm/WidevineEntitlementLicenceOutcomes.h"
#include "drm/WidevineEntitlementSessionOpener.h"
#include "drm/WidevineEntitlementSessionRecords.h"
#include "services/CustomerSubscription.h"

#include <string>
#include <utility>

namespace plenkor {

WidevineEntitlementOfflineLicences::WidevineEntitlementOfflineLicences(
    WidevineEntitlementSessionRecords& records, WidevineEntitlementSessionOpener& opener,
    WidevineEntitlementLicenceOutcomes& outcomes, WeakSelf weakSelf)
    : mRecords(records), mOpener(opener), mOutcomes(outcomes), mWeakSelf(std::move(weakSelf)) {}

void WidevineEntitlementOfflineLicences::downloadEntitlementLicenses(
    const TrackURI& track, const std::vector<PSSH>& psshList, const Callback& callback) {
  ENGINE_LOG(debug) << "Downloading entitlement licenses due to track: " << track;
  bool foundExisting = false;
  bool handled = false;
  for (const PSSH& pssh : psshList) {
    const std::string& kind = pssh.getGroupKind();
    if ((mRecords.hasOpenPersistentSession(kind) || mRecords.hasStoredPersistentSession(kind)) &&
        !mRecords.isPersistentSessionExpired(kind)) {
      ENGINE_LOG(debug) << "Found existing open entitlement license for group: " << kind;
      foundExisting = true;
      handled = true;
      continue;
    }
    if (!kind.empty() && WidevineEntitlementSessionOpener::hasSubscriptionFor(pssh)) {
      ENGINE_LOG(info) << "Creating entitlement license for group: " << kind;
      // A failure goes through the setup-error handling before the caller
      // hears of it.
      const Callback onFailure =
          mOutcomes.keyErrorCallback(pssh, WidevineDRMSession::kOffline, callback);
      mOpener.createSession(track, pssh, onFailure, WidevineDRMSession::kOffline, callback);
      handled = true;
    }
  }
  if (foundExisting) {
    callback(Error(Error::kNoError));
    return;
  }
  if (handled) return;
  CustomerSubscription::syncCustomerSubscriptions();
  callback(Error(Error::kDRMLicenseAcquisitionFailed));
}

void WidevineEntitlementOfflineLicences::scheduleLicenseRefresh(const TrackURI& track,
                                                                const std::vector<PSSH>& psshList) {
  Dispatcher::post(Dispatcher::kDRMThread, [weak = mWeakSelf(), track, psshList] {
    if (auto self = weak.lock())
      self->refreshPersistentLicense(track, psshList, &onRefreshCompleted);
  });
}

void WidevineEntitlementOfflineLicences::refreshPersistentLicense(const TrackURI& track,
                                                                  const std::vector<PSSH>& psshList,
                                                                  const Callback& callback) {
  ENGINE_LOG(debug) << "Refreshing persistent license refresh due to track: " << track;
  for (const PSSH& pssh : psshList) {
    if (!mRecords.hasPersistentSessionFor(pssh)) continue;
    ENGINE_LOG(info) << "Refresh will run because previous persistent session found for group: "
                     << pssh.getGroupKind();
    downloadEntitlementLicenses(track, psshList, callback);
    return;
  }
  ENGINE_LOG(debug) << "No license refresh will run becasue no previous persistent session found.";
}

bool WidevineEntitlementOfflineLicences::queryOfflineLicenses() {
  for (const char* kind : {"TOLMIR_CONTENT", "QUENDRAL_CONTENT", "VESKA_CONTENT"}) {
    if (mRecords.hasStoredPersistentSession(kind) && !mRecords.isPersistentSessionExpired(kind))
      return true;
  }
  return false;
}

}  // namespace plenkor
