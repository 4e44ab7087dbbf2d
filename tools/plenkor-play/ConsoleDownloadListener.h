// Prints each call of the download coordinator's listener, and counts the
// downloads that ended, and those that failed, for plenkor-play's download
// mode.
#pragma once

#include "Console.h"

#include <plenkor/DownloadCoordinatorListener.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace plenkor {
namespace play {

class ConsoleDownloadListener : public DownloadCoordinatorListener {
 public:
  explicit ConsoleDownloadListener(std::shared_ptr<Console> console);

  void downloadCompleted(const std::string& id, const EngineError& error,
                         const std::optional<std::string>& text) override;
  void downloadProgressUpdated(const std::string& id, float percent) override;
  void downloadRemoved(const std::string& id, const EngineError& error) override;
  void downloadPaused(const std::string& id, const EngineError& error) override;
  void downloadResumed(const std::string& id, const EngineError& error) override;
  void downloadsStalled(bool stalled, const EngineError& error) override;
  void configUpdated(const EngineError& error) override;
  void mergeProgressUpdated(const std::string& location, float progress) override;
  void mergeCompleted(const std::string& location, const EngineError& error) override;
  void redownloadRequired(const std::string& id, const EngineError& error) override;

  // Waits up to `timeout` for a change; true when every id has ended.
  bool waitUntilEnded(const std::set<std::string>& ids, std::chrono::milliseconds timeout);
  // How many of the downloads that ended failed.
  int failures() const;

 private:
  std::shared_ptr<Console> mConsole;
  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  std::set<std::string> mEnded;
  int mFailures = 0;
};

}  // namespace play
}  // namespace plenkor
