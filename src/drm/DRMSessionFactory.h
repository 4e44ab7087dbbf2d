// The process-wide entry point of DRM: the content-decryption module's
// adapter, set up once when the engine names a DRM folder, and the sessions
// of protected tracks made through it.
//
// Tracks whose protection headers hold a plain header get a temporary
// licence session of their own on the adapter. Headers with a group id
// belong to entitlement licences, which the engine does not serve yet: such
// a list gets no session, the offline-licence query answers false and a
// refresh completes with kInternalError.
#pragma once

#include "core/Error.h"
#include "core/TrackURI.h"
#include "drm/DRMSession.h"
#include "drm/PSSH.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {

class WidevineCDM;

class DRMSessionFactory {
 public:
  using Completion = std::function<void(const Error&)>;

  // Makes and initialises the adapter on the folder; nothing when already
  // initialised. The adapter's std::runtime_error leaves init, and the
  // factory then stays uninitialised.
  static void init(const std::filesystem::path& drmFolder, const std::string& deviceTypeId);
  static bool isInitialized();
  // A started session for the track, or null (logged). onFailure is called
  // on the DRM pool when the session's module session cannot be started.
  static std::shared_ptr<DRMSession> createDrmSession(const TrackURI& uri,
                                                      const std::vector<PSSH>& psshList,
                                                      const std::string& defaultKeyId,
                                                      DRMSession::FailureCallback onFailure);
  // Whether persistent offline licences are on the device: false, with an
  // error line, when the factory is not initialised, and false until the
  // entitlement sessions exist.
  static bool queryOfflineLicenses();
  // The completion is called exactly once.
  static void refreshOfflineLicense(const TrackURI& uri, const std::vector<PSSH>& psshList,
                                    Completion completion);
  // Wipes the stored entitlement sessions; logs when uninitialised.
  static void clearDrmData();
  // Cancels the module's timers and releases the adapter; nothing when
  // uninitialised.
  static void shutdown();

  // The adapter while initialised, else null.
  static std::shared_ptr<WidevineCDM> getCdm();
};

}  // namespace plenkor
