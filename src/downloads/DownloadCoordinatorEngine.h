// The download coordinator: the host's DownloadCoordinator, a small engine
// that owns the jobs of downloading and wires them together. Each job is a
// class of its own: the ledger of downloads (on the sequence that owns it),
// the configuration, the scheduler, the DASH and file roads, the
// outcomes, pauses, removal, merge and licence upkeep.
//
// Threads: the download sequence (Dispatcher::kDownloadThread) owns the
// ledger and runs every job step: the host's commands are posted there, in
// order, init runs there once, and network events and storage answers are
// posted there. A host command waits, with an end, until its task has run,
// and not at all once the sequence has stopped. A host query never waits for
// the sequence: it reads what the sequence published. Every listener call is
// posted to the application-callback pool, never made on the sequence. The
// store queries run on the host's thread and reach no job.
#pragma once

#include "core/Clock.h"
#include "downloads/DownloadSequence.h"
#include "downloads/DownloadServices.h"

#include <plenkor/DownloadCoordinator.h>
#include <plenkor/DownloadCoordinatorListener.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {

class DashDownloadRoad;
class DownloadConfiguration;
class DownloadLedger;
class DownloadNotifier;
class DownloadOutcomes;
class DownloadPauses;
class DownloadRemoval;
class DownloadScheduler;
class ProgressiveDownloadRoad;
struct DownloadStorageConfig;

class DownloadCoordinatorEngine : public DownloadCoordinator {
 public:
  // Opens download storage and calls the ready callback once it is open;
  // throws std::runtime_error when it cannot.
  using StorageOpener =
      std::function<void(const DownloadStorageConfig&, const std::function<void()>&)>;

  // Constructs the engine and starts download storage (DownloadStorage's
  // own unless another opener is given); once storage is ready, init runs
  // on the main pool. Throws std::runtime_error "Failed to exclude download
  // directories from backup". When storage fails to open, the engine exists
  // but no download can begin. The clock's monotonic time paces progress
  // reports, bounds the sample window and measures download durations; it
  // must outlive the engine.
  static std::shared_ptr<DownloadCoordinatorEngine> create(
      std::shared_ptr<DownloadCoordinatorListener> listener,
      const DownloadCoordinatorConfig& config, StorageOpener openStorage = {},
      const Clock& clock = systemClock(), DownloadServices services = DownloadServices::live());
  // Use create: the jobs' deferred work needs the engine's own shared pointer.
  DownloadCoordinatorEngine(std::shared_ptr<DownloadCoordinatorListener> listener,
                            const DownloadCoordinatorConfig& config, StorageOpener openStorage,
                            const Clock& clock, DownloadServices services);
  ~DownloadCoordinatorEngine() override;

  // DownloadCoordinator.
  void downloadTracks(const std::vector<DownloadRequest>& requests) override;
  void setBackgroundMode(bool background) override;
  void cancelDownloads(const std::vector<std::string>& downloadIds) override;
  void removeDownload(const std::string& trackId, DownloadReason reason) override;
  void removeAllDownloads(const std::optional<std::vector<std::string>>& locations) override;
  void pauseDownload(const std::vector<std::string>& downloadIds) override;
  void resumeDownload(const std::string& downloadId) override;
  std::vector<TrackQualityEntry> getTracks(bool quickplay, int32_t offset) override;
  std::optional<TrackQualityEntry> isAvailableOffline(const std::string& trackUri) override;
  bool queryOfflineLicenses() override;
  void setDownloadOnWifiOnly(bool wifiOnly) override;
  bool isDownloadOnWifiOnly() override;
  std::vector<StorageInfo> getStorageInfo() override;
  std::vector<StorageInfo> getDownloadFolderInfo() override;
  void updateConfig(const DownloadCoordinatorConfig& config) override;
  void mergeDownloadLocation(const std::string& location) override;
  void clearCache() override;
  int64_t getQuickplaySize() override;
  int64_t getSize() override;
  void onDeviceAuthorized() override;
  void perfTest(const std::string& location, const std::string& testName) override;

  // False for good once removeAllDownloads has started.
  virtual bool isValid();

  // The jobs, each driven through its own interface.
  DownloadLedger& ledger();
  DownloadConfiguration& configuration();
  DownloadScheduler& scheduler();
  DashDownloadRoad& dashRoad();
  ProgressiveDownloadRoad& progressiveRoad();
  DownloadOutcomes& outcomes();
  DownloadRemoval& removal();

 private:
  struct Jobs;

  // Start-up on the download sequence, once storage is ready.
  void init() PLENKOR_REQUIRES(DownloadSequence::current);
  // Runs a host command on the download sequence and waits for it. The
  // call owns the work the command starts, on every pool and for as long as
  // it lasts: an exception escaping any of it is answered to the host once,
  // by `failed` (the command's own listener call), with kInternalError.
  using CommandFailed = std::function<void(const Error&)>;
  void onSequence(download_sequence::Step command, CommandFailed failed);
  // The failure answer of a command naming downloads: each id through the
  // listener call `tell`.
  CommandFailed tellEach(std::vector<std::string> ids,
                         void (DownloadNotifier::*tell)(const std::string&, const Error&) const);

  const std::unique_ptr<Jobs> mJobs;
};

}  // namespace plenkor
