// The process-wide entry point of DRM: the content-decryption module's
// adapter, set up once when the engine names a DRM folder, and the sessions
// of protected tracks made through it.
//
// Tracks whose protection headers hold a plain header get a temporary
// licence session of their own on the adapter. A list with a header that
// carries a group id goes to the entitlement session factory, which also
// keeps, refreshes and wipes the offline (persistent) licences.
#pragma once

#include "core/Error.h"
#include "core/TrackURI.h"
#include "formats/DRMSession.h"
#include "formats/PSSH.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {

class WidevineCDM;
class WidevineEntitlementSessionBuilder;
class WidevineEntitlementSessionFactory;

class DRMSessionFactory {
 public:
  using Completion = std::function<void(const Error&)>;
  // Makes the entitlement session builder on the initialised adapter.
  using EntitlementBuilderMaker = std::function<std::shared_ptr<WidevineEntitlementSessionBuilder>(
      const std::shared_ptr<WidevineCDM>&)>;

  // Makes and initialises the adapter on the folder, then makes and starts
  // the entitlement session factory there; nothing when already initialised.
  // The adapter's std::runtime_error leaves init, and the factory then stays
  // uninitialised. The factory's builder comes from makeBuilder when one is
  // given, else it is the one that starts sessions on the adapter.
  static void init(const std::filesystem::path& drmFolder, const std::string& deviceTypeId,
                   const EntitlementBuilderMaker& makeBuilder = {});
  static bool isInitialized();
  // A started session for the track, or null (logged). onFailure is called
  // on the DRM pool when the session's module session cannot be started.
  static std::shared_ptr<DRMSession> createDrmSession(const TrackURI& uri,
                                                      const std::vector<PSSH>& psshList,
                                                      const std::string& defaultKeyId,
                                                      DRMSession::FailureCallback onFailure);
  // Whether a usable persistent offline licence of the customer's territory
  // is on the device: false, with an error line, when the factory is not
  // initialised.
  static bool queryOfflineLicenses();
  // Without an entitlement header (or uninitialised) the completion is called
  // once with kInternalError. With one, the entitlement factory answers: on
  // the caller's thread or later on the DRM pool, possibly more than once;
  // while the customer's stored tiers are still being read, later on the DRM
  // pool once they have been.
  static void refreshOfflineLicense(const TrackURI& uri, const std::vector<PSSH>& psshList,
                                    Completion completion);
  // Destroys the stored entitlement sessions (a purging shutdown); logs when
  // uninitialised.
  static void clearDrmData();
  // Closes the entitlement store, cancels the module's timers and releases
  // both; nothing when uninitialised.
  static void shutdown();

  // The adapter while initialised, else null.
  static std::shared_ptr<WidevineCDM> getCdm();
  // The entitlement session factory while initialised, else null.
  static std::shared_ptr<WidevineEntitlementSessionFactory> getEntitlementFactory();
};

}  // namespace plenkor
