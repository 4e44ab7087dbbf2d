// The renewal of entitlement licences: starts the session updater once the
// stored records are loaded and the customer's home is known, and takes its
// results into the records (a renewed session replaces its group's, an
// Offline one's licence is saved; a customer no longer eligible loses the
// group's record).
//
// Part of the entitlement session factory, which owns it; the updater's
// handlers and its view of the records hold the factory weakly. Its work
// runs on the DRM pool.
#pragma once

#include "core/Error.h"
#include "drm/WidevineDRMSession.h"
#include "drm/WidevineEntitlementSessionInfo.h"
#include "drm/WidevineEntitlementSessionUpdater.h"
#include "formats/PSSH.h"

#include <functional>
#include <memory>

namespace plenkor {

class WidevineEntitlementLicenceOutcomes;
class WidevineEntitlementSessionBuilder;
class WidevineEntitlementSessionRecords;

class WidevineEntitlementSessionRenewal {
 public:
  // Weak references to this part and to the records that hold their owner.
  using WeakSelf = std::function<std::weak_ptr<WidevineEntitlementSessionRenewal>()>;
  using Provider = WidevineEntitlementSessionUpdater::WidevineEntitlementSessionProvider;
  using WeakProvider = std::function<std::weak_ptr<Provider>()>;

  WidevineEntitlementSessionRenewal(WidevineEntitlementSessionRecords& records,
                                    WidevineEntitlementLicenceOutcomes& outcomes,
                                    std::shared_ptr<WidevineEntitlementSessionBuilder> builder,
                                    WeakSelf weakSelf, WeakProvider weakRecords);
  ~WidevineEntitlementSessionRenewal();

  // Makes and starts the updater, once: nothing until the stored records are
  // loaded and the customer's home is known.
  void startUpdater();
  void onSessionUpdated(const WidevineEntitlementSessionInfo& info);
  void onSessionUpdateFailed(const PSSH& pssh, WidevineDRMSession::Type type, const Error& error);

 private:
  WidevineEntitlementSessionRecords& mRecords;
  WidevineEntitlementLicenceOutcomes& mOutcomes;
  const std::shared_ptr<WidevineEntitlementSessionBuilder> mSessionBuilder;
  const WeakSelf mWeakSelf;
  const WeakProvider mWeakRecords;
  // Shared: its tasks and subscriptions hold it weakly.
  std::shared_ptr<WidevineEntitlementSessionUpdater> mUpdater;
};

}  // namespace plenkor
