// The download coordinator's calls to its host listener. Each call is posted
// to the application-callback pool with a copy of the listener, so that no
// job ever calls the host from the download sequence; an exception the host throws is
// logged and dropped.
#pragma once

#include "core/Error.h"

#include <plenkor/DownloadCoordinatorListener.h>

#include <functional>
#include <memory>
#include <string>

namespace plenkor {

class DownloadNotifier {
 public:
  explicit DownloadNotifier(std::shared_ptr<DownloadCoordinatorListener> listener);

  void completed(const std::string& downloadId, const Error& error) const;
  // The completion of a file download, with the file name it received.
  void completedAs(const std::string& downloadId, const Error& error,
                   const std::string& fileName) const;
  void progress(const std::string& downloadId, float percent) const;
  void paused(const std::string& downloadId, const Error& error) const;
  void resumed(const std::string& downloadId, const Error& error) const;
  // Logs, then tells the host that every download is stalled, or may run
  // again, and why.
  void stalled(bool stalled, const Error& reason) const;
  void removed(const std::string& downloadIdOrLocation, const Error& error) const;
  void configUpdated(const Error& error) const;
  void mergeProgress(const std::string& location, float progress) const;
  void mergeCompleted(const std::string& location, const Error& error) const;
  void redownloadRequired(const std::string& catalogueId, const Error& error) const;

 private:
  void post(const char* method, std::function<void(DownloadCoordinatorListener&)> call) const;

  const std::shared_ptr<DownloadCoordinatorListener> mListener;
};

}  // namespace plenkor
