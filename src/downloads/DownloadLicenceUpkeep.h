// Upkeep of what is stored: the persistent licence refreshed at start-up
// from a stored manifest, and the periodic eligibility check of stored
// substitutes, whose verdict the host hears as a re-download request.
//
// Threads: start runs on the main pool; the rest on the IO pool.
#pragma once

#include "downloads/DownloadContext.h"

#include <memory>
#include <string>

namespace plenkor {

class Error;
class SubstituteZelnEligibilityFetcher;
class TrackManifest;

class DownloadLicenceUpkeep {
 public:
  explicit DownloadLicenceUpkeep(const DownloadContext& context);
  ~DownloadLicenceUpkeep();

  // Without a persistent licence on the device, refreshes it (on the IO pool).
  void checkPersistentLicense();
  // Starts the periodic check. On the IO pool.
  void startEligibilityFetcher();

 private:
  void refreshPersistentLicense();
  void onLicenseManifest(const std::string& trackUri, const std::string& manifest,
                         const Error& error);
  void refreshLicenseFromManifest(const std::string& trackUri,
                                  const std::shared_ptr<TrackManifest>& manifest);
  static void onLicenseRefreshed(const std::string& trackUri, const Error& error);
  void onRedownloadNeeded(const std::string& catalogueId, const Error& error) const;

  const DownloadContext mContext;
  // Made on the IO pool by startEligibilityFetcher; touched only there.
  std::shared_ptr<SubstituteZelnEligibilityFetcher> mEligibilityFetcher;
};

}  // namespace plenkor
