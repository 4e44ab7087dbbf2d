// The download coordinator's listener calls, posted to the callback pool.
#include "downloads/DownloadNotifier.h"

#include "core/Dispatcher.h"
#include "core/HostCallDeferral.h"
#include "core/Log.h"

#include <utility>

namespace plenkor {

// A null listener is accepted; post then drops each call.
DownloadNotifier::DownloadNotifier(std::shared_ptr<DownloadCoordinatorListener> listener)
    : mListener(std::move(listener)) {}

// Every listener call goes through here and runs later on the callback pool, after the caller has
// returned. The lambdas passed in must therefore capture their arguments by value, as the methods
// below do; a captured reference could outlive what it refers to.
void DownloadNotifier::post(const char* method,
                            std::function<void(DownloadCoordinatorListener&)> call) const {
  // The task takes this copy and not `this`, so the listener stays alive until the call has run,
  // even if the notifier is destroyed first.
  std::shared_ptr<DownloadCoordinatorListener> listener = mListener;
  if (!listener) return;
  // Names the listener method in the text handed to notifyClient; for "downloadPaused" it ends in
  // "DownloadCoordinatorListener::downloadPaused".
  const std::string description =
      std::string("Caught exception from client callback: DownloadCoordinatorListener::") + method;
  Dispatcher::post(Dispatcher::kApplicationCallbackThread,
                   [listener, call = std::move(call), description] {
                     notifyClient([&] { call(*listener); }, description);
                   });
}

// Errors are converted when the call runs, on the callback pool.
void DownloadNotifier::completed(const std::string& downloadId, const Error& error) const {
  // The id is passed twice, since the listener's third argument is a file name and this form has
  // no separate one. completedAs makes the same listener call with a name of its own.
  post("downloadCompleted", [downloadId, error](DownloadCoordinatorListener& listener) {
    listener.downloadCompleted(downloadId, EngineError::fromError(error), downloadId);
  });
}

void DownloadNotifier::completedAs(const std::string& downloadId, const Error& error,
                                   const std::string& fileName) const {
  post("downloadCompleted", [downloadId, error, fileName](DownloadCoordinatorListener& listener) {
    listener.downloadCompleted(downloadId, EngineError::fromError(error), fileName);
  });
}

void DownloadNotifier::progress(const std::string& downloadId, float percent) const {
  // The percentage is passed on as given, with no clamping or rounding.
  post("downloadProgressUpdated", [downloadId, percent](DownloadCoordinatorListener& listener) {
    listener.downloadProgressUpdated(downloadId, percent);
  });
}

void DownloadNotifier::paused(const std::string& downloadId, const Error& error) const {
  post("downloadPaused", [downloadId, error](DownloadCoordinatorListener& listener) {
    listener.downloadPaused(downloadId, EngineError::fromError(error));
  });
}

void DownloadNotifier::resumed(const std::string& downloadId, const Error& error) const {
  post("downloadResumed", [downloadId, error](DownloadCoordinatorListener& listener) {
    listener.downloadResumed(downloadId, EngineError::fromError(error));
  });
}

void DownloadNotifier::stalled(bool stalled, const Error& reason) const {
  // Logged on the caller's thread before posting, so the line appears even when there is no
  // listener to tell.
  ENGINE_LOG(info) << "All downloads are " << (stalled ? "stalled" : "unstalled")
                   << " with reason: " << reason;
  post("downloadsStalled", [stalled, reason](DownloadCoordinatorListener& listener) {
    listener.downloadsStalled(stalled, EngineError::fromError(reason));
  });
}

void DownloadNotifier::removed(const std::string& downloadIdOrLocation, const Error& error) const {
  // The one text is either a download id or a location, and nothing marks which; the listener has
  // to know from what it asked for.
  post("downloadRemoved", [downloadIdOrLocation, error](DownloadCoordinatorListener& listener) {
    listener.downloadRemoved(downloadIdOrLocation, EngineError::fromError(error));
  });
}

void DownloadNotifier::configUpdated(const Error& error) const {
  post("configUpdated", [error](DownloadCoordinatorListener& listener) {
    listener.configUpdated(EngineError::fromError(error));
  });
}

void DownloadNotifier::mergeProgress(const std::string& location, float progress) const {
  post("mergeProgressUpdated", [location, progress](DownloadCoordinatorListener& listener) {
    listener.mergeProgressUpdated(location, progress);
  });
}

void DownloadNotifier::mergeCompleted(const std::string& location, const Error& error) const {
  // Hears of a merge that storage has ended and also of a location DownloadMerge turned down
  // before starting, so the host gets its answer through the same listener method in both cases.
  post("mergeCompleted", [location, error](DownloadCoordinatorListener& listener) {
    listener.mergeCompleted(location, EngineError::fromError(error));
  });
}

void DownloadNotifier::redownloadRequired(const std::string& catalogueId,
                                          const Error& error) const {
  // Carries a catalogue id, not the download id that calls such as downloadPaused use.
  post("redownloadRequired", [catalogueId, error](DownloadCoordinatorListener& listener) {
    listener.redownloadRequired(catalogueId, EngineError::fromError(error));
  });
}

}  // namespace plenkor
