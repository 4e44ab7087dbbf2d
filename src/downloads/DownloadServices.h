// The outside services a download asks before its transfer: the library
// service (download URL and file name of an owned track), the locator service
// (offline manifest of a catalogue track) and the DRM layer (offline
// licences), and the download stores' merge state that a configuration
// update asks. live() reaches the real ones; a test replaces any member.
#pragma once

#include "core/Error.h"
#include "core/TrackURI.h"
#include "formats/PSSH.h"
#include "network/RetryPolicy.h"
#include "storage/VolumeSpace.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {

class DashLocator;

struct DownloadServices {
  using ValueCallback = std::function<void(const std::string&)>;
  using FailureCallback = std::function<void(const Error&)>;
  // Calls exactly one of the two callbacks, once, on any thread.
  using LibraryCall = std::function<void(const std::string& trackId, ValueCallback, FailureCallback,
                                         std::unique_ptr<Http::RetryPolicy>)>;
  using LicenseCompletion = std::function<void(const Error&)>;
  using LicenseRefresh =
      std::function<void(const TrackURI&, const std::vector<PSSH>&, LicenseCompletion)>;

  LibraryCall getDownloadUrls;
  LibraryCall getTracksById;
  std::shared_ptr<DashLocator> locator;
  std::function<bool()> queryOfflineLicenses;
  // The completion may be called more than once for one call.
  LicenseRefresh refreshOfflineLicense;
  // True while a merge of download locations runs.
  std::function<bool()> isMergeInProgress;
  // The volume the stores and transfers measure their free space on; it
  // must outlive the engine.
  const VolumeSpace* volume = &VolumeSpace::system();

  static DownloadServices live();
};

}  // namespace plenkor
