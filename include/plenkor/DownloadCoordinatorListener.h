// The host's receiver of download outcomes.
#pragma once

#include <plenkor/EngineError.h>
#include <plenkor/Export.h>

#include <optional>
#include <string>

namespace plenkor {

// Every call arrives on the engine's application-callback thread. A download
// id is the track URI text of the download.
class PLENKOR_EXPORT DownloadCoordinatorListener {
 public:
  virtual ~DownloadCoordinatorListener();

  // A download ended: kNoError on success. The text is the final file name
  // of a file download and the id again for the others.
  virtual void downloadCompleted(const std::string& downloadId, const EngineError& error,
                                 const std::optional<std::string>& text) = 0;
  virtual void downloadProgressUpdated(const std::string& downloadId, float percent) = 0;
  // The result of removing a stored track, or a location after
  // removeAllDownloads (then the id is the location's path).
  virtual void downloadRemoved(const std::string& downloadId, const EngineError& error) = 0;
  // kNoError, or kContentNotFound when no download of that id exists.
  virtual void downloadPaused(const std::string& downloadId, const EngineError& error) = 0;
  virtual void downloadResumed(const std::string& downloadId, const EngineError& error) = 0;
  // All downloads are held (true) or may run again (false); the reason is
  // kDeviceNotAuthorized or kWiFiRequired.
  virtual void downloadsStalled(bool stalled, const EngineError& reason) = 0;
  virtual void configUpdated(const EngineError& error) = 0;
  // Fraction from 0 to 1 of a location's merge into the primary one.
  virtual void mergeProgressUpdated(const std::string& location, float fraction) = 0;
  virtual void mergeCompleted(const std::string& location, const EngineError& error) = 0;
  // A stored catalogue track must be removed and downloaded again.
  virtual void redownloadRequired(const std::string& catalogueId, const EngineError& error) = 0;
};

}  // namespace plenkor
