// The one process-wide owner of entitlement licences.
//
// Tracks whose protection headers carry a group are licensed per group, not
// per track: the factory keeps one entitlement session per group kind and
// session kind (an Offline one with a persistent licence for downloaded
// tracks, a Temporary one for streaming) and hands every protected track a
// sub-session that loads the track's own keys under the session of the group
// chosen for it. The Offline sessions are kept across restarts in the
// factory's own store, "<DRM folder>/ZARNEL_SESSIONS", and renewed in the
// background by the session updater once they are loaded and the customer's
// home is known.
//
// The factory owns and wires its parts, one job each: the records with their
// lock, lookups and stored form (WidevineEntitlementSessionRecords), what
// becomes of a session's licence (WidevineEntitlementLicenceOutcomes), the
// finding or making of a track's group session
// (WidevineEntitlementSessionOpener), the download's licences
// (WidevineEntitlementOfflineLicences) and the renewal
// (WidevineEntitlementSessionRenewal). It is the store the records are kept
// in, and runs the life cycle.
//
// Owned by a shared pointer (DRMSessionFactory makes it); every callback the
// factory or a part gives away holds the factory weakly and is dropped once
// it is gone. No callback is called while the records' lock is held.
#pragma once

#include "core/Error.h"
#include "core/TrackURI.h"
#include "drm/WidevineEntitlementLicenceOutcomes.h"
#include "drm/WidevineEntitlementOfflineLicences.h"
#include "drm/WidevineEntitlementSessionOpener.h"
#include "drm/WidevineEntitlementSessionRecords.h"
#include "drm/WidevineEntitlementSessionRenewal.h"
#include "formats/DRMSession.h"
#include "formats/PSSH.h"
#include "storage/StorageObject.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {

class WidevineCDM;
class WidevineEntitlementSessionBuilder;

class WidevineEntitlementSessionFactory : public StorageObject {
 public:
  using Callback = std::function<void(const Error&)>;

  // Opens the store; loads nothing until start. New sessions and renewals
  // come from the builder; without one, from one that starts them on cdm.
  WidevineEntitlementSessionFactory(
      const std::filesystem::path& drmFolder, std::shared_ptr<WidevineCDM> cdm,
      std::shared_ptr<WidevineEntitlementSessionBuilder> builder = nullptr);
  ~WidevineEntitlementSessionFactory() override;

  // The stored form: the records' (see WidevineEntitlementSessionRecords).
  void deserialize(const StorageItem& item) override PLENKOR_EXCLUDES(mRecords.mutex());
  // Called by save, which the records make only with their lock held.
  void serialize(StorageItem& item) override PLENKOR_REQUIRES(mRecords.mutex());
  void onLoaded() override;
  void onLoadFailed() override;

  // Loads the stored sessions and waits for the customer's home; the updater
  // starts once both are there.
  void start();
  // Closes the store.
  void shutdown();

  // The caller's thread (the track builder's). Null when the track can have
  // no session; throws what the session builder throws.
  std::shared_ptr<DRMSession> getSessionForTrack(const TrackURI& track,
                                                 const std::vector<PSSH>& psshList,
                                                 const std::string& keyId,
                                                 const DRMSession::FailureCallback& onFailure);
  // Offline licences for a track being downloaded (see
  // WidevineEntitlementOfflineLicences).
  void downloadEntitlementLicenses(const TrackURI& track, const std::vector<PSSH>& psshList,
                                   const Callback& callback);
  // Any thread; answers from memory.
  bool queryOfflineLicenses();
  // Destroys the store's database and empties the records: for a purging
  // shutdown only.
  void clearSessionData();

  // The session records, their lookups and their stored form.
  WidevineEntitlementSessionRecords& records() { return mRecords; }
  // What becomes of a group session's licence.
  WidevineEntitlementLicenceOutcomes& outcomes() { return mOutcomes; }
  // The renewal of the licences and its results.
  WidevineEntitlementSessionRenewal& renewal() { return mRenewal; }

 private:
  // On the DRM pool once the stored sessions are loaded (or could not be).
  void onStoredSessionsLoaded();
  // Deletes the module's stored licences that no Offline session refers to.
  void pruneStoredLicences();
  // A weak reference to one of the parts that holds the factory itself, as
  // every callback the factory gives away does.
  template <typename Part>
  std::function<std::weak_ptr<Part>()> weakTo(Part& part) {
    return [this, &part] {
      return std::weak_ptr<Part>(std::shared_ptr<Part>(shared_from_this(), &part));
    };
  }

  std::filesystem::path mDrmFolder;
  // Shared by the opener and the renewal's updater (and a test that gives its own).
  std::shared_ptr<WidevineEntitlementSessionBuilder> mSessionBuilder;
  WidevineEntitlementSessionRecords mRecords;
  WidevineEntitlementLicenceOutcomes mOutcomes;
  WidevineEntitlementSessionOpener mOpener;
  WidevineEntitlementOfflineLicences mOfflineLicences;
  WidevineEntitlementSessionRenewal mRenewal;
};

}  // namespace plenkor
