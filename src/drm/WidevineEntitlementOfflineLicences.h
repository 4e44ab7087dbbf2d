// Offline (persistent) entitlement licences for downloads: obtains the
// licence of each group a downloaded track's headers name, renews the
// licence of a group a played track shows to be held already, and answers
// whether any usable one is stored.
//
// Part of the entitlement session factory, which owns it; its tasks hold the
// factory weakly. Refreshes run on the DRM pool.
#pragma once

#include "core/Error.h"
#include "core/TrackURI.h"
#include "formats/PSSH.h"

#include <functional>
#include <memory>
#include <vector>

namespace plenkor {

class WidevineEntitlementLicenceOutcomes;
class WidevineEntitlementSessionOpener;
class WidevineEntitlementSessionRecords;

class WidevineEntitlementOfflineLicences {
 public:
  using Callback = std::function<void(const Error&)>;
  // A weak reference to this part that holds its owner.
  using WeakSelf = std::function<std::weak_ptr<WidevineEntitlementOfflineLicences>()>;

  WidevineEntitlementOfflineLicences(WidevineEntitlementSessionRecords& records,
                                     WidevineEntitlementSessionOpener& opener,
                                     WidevineEntitlementLicenceOutcomes& outcomes,
                                     WeakSelf weakSelf);

  // Offline licences for a track being downloaded: the callback may be
  // called more than once, possibly later, on the DRM pool.
  void downloadEntitlementLicenses(const TrackURI& track, const std::vector<PSSH>& psshList,
                                   const Callback& callback);
  // Posts refreshPersistentLicense to the DRM pool, reporting to the log.
  void scheduleLicenseRefresh(const TrackURI& track, const std::vector<PSSH>& psshList);
  void refreshPersistentLicense(const TrackURI& track, const std::vector<PSSH>& psshList,
                                const Callback& callback);
  // Any thread; answers from memory.
  bool queryOfflineLicenses();

 private:
  WidevineEntitlementSessionRecords& mRecords;
  WidevineEntitlementSessionOpener& mOpener;
  WidevineEntitlementLicenceOutcomes& mOutcomes;
  const WeakSelf mWeakSelf;
};

}  // namespace plenkor
