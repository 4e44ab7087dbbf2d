// The download coordinator: construction, start-up and wiring of the jobs,
// the host's operations handed to the job that does each, and the queries of
// what is stored.
#include "downloads/DownloadCoordinatorEngine.h"

#include "core/Clock.h"
#include "core/Dispatcher.h"
#include "core/Error.h"
#include "core/HeldOwnerScope.h"
#include "core/Log.h"
#include "core/Masked.h"
#include "core/TrackURI.h"
#include "downloads/DashDownloadRoad.h"
#include "downloads/DownloadConfiguration.h"
#include "downloads/DownloadContext.h"
#include "downloads/DownloadLedger.h"
#include "downloads/DownloadLicenceUpkeep.h"
#include "downloads/DownloadLifetime.h"
#include "downloads/DownloadMerge.h"
#include "downloads/DownloadMetricsHandler.h"
#include "downloads/DownloadNotifier.h"
#include "downloads/DownloadOutcomes.h"
#include "downloads/DownloadPauses.h"
#include "downloads/DownloadRemoval.h"
#include "downloads/DownloadScheduler.h"
#include "downloads/DownloadSequence.h"
#include "downloads/ProgressiveDownloadRoad.h"
#include "downloads/ScopedTimer.h"
#include "storage/DownloadCoordinatorConfigSetEvent.h"
#include "storage/DownloadStorage.h"

#include <atomic>
#include <exception>
#include <stdexcept>
#include <utility>

namespace plenkor {

// The jobs in the order they are made. A job may hold a reference to one
// made after it: none calls another while being made.
struct DownloadCoordinatorEngine::Jobs {
  Jobs(std::shared_ptr<DownloadCoordinatorListener> listener,
       const DownloadCoordinatorConfig& config, StorageOpener openStorage, const Clock& steady,
       DownloadServices outside)
      : clock(steady),
        services(std::move(outside)),
        notifier(std::move(listener)),
        context{ledger, notifier, metrics, services, lifetime, clock},
        configuration(context, config, std::move(openStorage), pauses, removal),
        removal(context, configuration, pauses),
        pauses(context, configuration, scheduler, {dash, progressive}, outcomes, removal),
        scheduler(context, configuration, pauses, removal, dash, progressive),
        outcomes(context, configuration, removal, pauses, scheduler),
        dash(context, configuration, outcomes, pauses, removal),
        progressive(context, configuration, outcomes, pauses),
        merge(context),
        upkeep(context) {}

  const Clock& clock;
  const DownloadServices services;
  DownloadLifetime lifetime;
  const DownloadNotifier notifier;
  const DownloadMetricsHandler metrics;
  DownloadLedger ledger;
  const DownloadContext context;
  DownloadConfiguration configuration;
  DownloadRemoval removal;
  DownloadPauses pauses;
  DownloadScheduler scheduler;
  DownloadOutcomes outcomes;
  DashDownloadRoad dash;
  ProgressiveDownloadRoad progressive;
  DownloadMerge merge;
  DownloadLicenceUpkeep upkeep;
};

// ---------------------------------------------------------------------------
// Construction and start-up

std::shared_ptr<DownloadCoordinatorEngine> DownloadCoordinatorEngine::create(
    std::shared_ptr<DownloadCoordinatorListener> listener, const DownloadCoordinatorConfig& config,
    StorageOpener openStorage, const Clock& clock, DownloadServices services) {
  auto engine = std::make_shared<DownloadCoordinatorEngine>(
      std::move(listener), config, std::move(openStorage), clock, std::move(services));
  engine->mJobs->lifetime.bind(engine);
  engine->mJobs->outcomes.watchOwnedWork();
  // Holds the engine weakly: a host that drops the coordinator before the
  // download sequence runs init must not leave init a dangling engine.
  const Task ready = OnSequence<DownloadSequence>::bind(
      [weak = std::weak_ptr<DownloadCoordinatorEngine>(engine)](const DownloadTurn&)
          PLENKOR_REQUIRES(DownloadSequence::current) {
            if (const auto alive = weak.lock()) alive->init();
          });
  engine->mJobs->configuration.openStorage([ready] { ready(); });
  return engine;
}

DownloadCoordinatorEngine::DownloadCoordinatorEngine(
    std::shared_ptr<DownloadCoordinatorListener> listener, const DownloadCoordinatorConfig& config,
    StorageOpener openStorage, const Clock& clock, DownloadServices services)
    : mJobs(std::make_unique<Jobs>(std::move(listener), config, std::move(openStorage), clock,
                                   std::move(services))) {
  if (!DownloadConfiguration::excludeDownloadDirectoriesFromBackup(
          mJobs->configuration.initial())) {
    throw std::runtime_error("Failed to exclude download directories from backup");
  }
}

DownloadCoordinatorEngine::~DownloadCoordinatorEngine() = default;

void DownloadCoordinatorEngine::init() {
  ENGINE_LOG(info) << "The download engine has been initialized with:";
  mJobs->configuration.logOnSequence();
  mJobs->pauses.watchNetwork();
  mJobs->upkeep.checkPersistentLicense();
  mJobs->lifetime.postKeepingAlive([this](const DownloadTurn&)
                                       PLENKOR_REQUIRES(DownloadSequence::current) {
                                         mJobs->configuration.reportStoredTrackCounts();
                                       });
  mJobs->lifetime.postKeepingAlive(
      [this](const DownloadTurn&)
          PLENKOR_REQUIRES(DownloadSequence::current) { mJobs->upkeep.startEligibilityFetcher(); });
  DownloadCoordinatorConfigSetEvent::publish(
      mJobs->configuration.currentOnSequence().minimumFreeSpaceMB);
}

// ---------------------------------------------------------------------------
// The host's operations

// Every host command that reaches the ledger is a task on the download
// sequence, in the order the host gave them, so none falls between the steps
// of another. The host's call returns once it has run, as a call that did
// the work itself would (a purge at shutdown is done before the pools stop),
// and waits with an end: the sequence never waits for the host. Once the
// sequence has stopped (the player has shut down) the task is dropped unrun
// and the call returns at once. The task keeps the engine alive, for a
// command that runs after the wait gave up.
//
// The call is the owner of its work: a throw in the command, or in work it
// handed to another pool, is answered once through the command's listener
// call, never thrown to the host and never left to a wait. A download the
// command starts owns its own work from there on.
void DownloadCoordinatorEngine::onSequence(download_sequence::Step command, CommandFailed failed) {
  auto threw = std::make_shared<std::atomic<bool>>(false);
  auto owner = std::make_shared<TaskOwner>(
      [threw, failed = std::move(failed), weak = mJobs->lifetime.weak()](const std::string&) {
        threw->store(true);
        if (weak.lock()) failed(Error(Error::kInternalError));
      });
  bool ran = false;
  {
    const HeldOwnerScope scope(std::move(owner));
    ran = download_sequence::run([alive = mJobs->lifetime.hold(), command = std::move(command)](
                                     const DownloadTurn& turn) { command(turn); });
  }
  // A command that threw has been answered already.
  if (!ran && !threw->load()) {
    ENGINE_LOG(error) << "A download command has not run: the download sequence has stopped or "
                         "is stalled";
  }
}

DownloadCoordinatorEngine::CommandFailed DownloadCoordinatorEngine::tellEach(
    std::vector<std::string> ids,
    void (DownloadNotifier::*tell)(const std::string&, const Error&) const) {
  // Called while the engine lives (onSequence checks).
  return [this, ids = std::move(ids), tell](const Error& error) {
    for (const std::string& id : ids) (mJobs->notifier.*tell)(id, error);
  };
}

void DownloadCoordinatorEngine::downloadTracks(const std::vector<DownloadRequest>& requests) {
  onSequence([this, requests](const DownloadTurn&) PLENKOR_REQUIRES(
                 DownloadSequence::current) { mJobs->scheduler.downloadTracks(requests); },
             [this, requests](const Error& error) {
               // A request that runs, waits for a slot or waits paused ends
               // through its own outcome; the others are told here.
               mJobs->lifetime.postWhileAlive(
                   [this, requests, error](const DownloadTurn&)
                       PLENKOR_REQUIRES(DownloadSequence::current) {
                         for (const DownloadRequest& request : requests) {
                           const URI uri(request.trackUri);
                           if (mJobs->ledger.isRunning(uri) || mJobs->ledger.isPaused(uri) ||
                               mJobs->ledger.queue().contains(request.trackUri)) {
                             continue;
                           }
                           mJobs->notifier.completed(request.trackUri, error);
                         }
                       });
             });
}

void DownloadCoordinatorEngine::setBackgroundMode(bool background) {
  // Posts its own step to the sequence.
  mJobs->pauses.setBackgroundMode(background);
}

void DownloadCoordinatorEngine::cancelDownloads(const std::vector<std::string>& downloadIds) {
  onSequence([this, downloadIds](const DownloadTurn&) PLENKOR_REQUIRES(
                 DownloadSequence::current) { mJobs->pauses.cancelDownloads(downloadIds); },
             tellEach(downloadIds, &DownloadNotifier::completed));
}

void DownloadCoordinatorEngine::removeDownload(const std::string& trackId, DownloadReason reason) {
  onSequence([this, trackId, reason](const DownloadTurn&) PLENKOR_REQUIRES(
                 DownloadSequence::current) { mJobs->removal.removeDownload(trackId, reason); },
             tellEach({trackId}, &DownloadNotifier::removed));
}

void DownloadCoordinatorEngine::removeAllDownloads(
    const std::optional<std::vector<std::string>>& locations) {
  onSequence([this, locations](const DownloadTurn&) PLENKOR_REQUIRES(
                 DownloadSequence::current) { mJobs->removal.removeAllDownloads(locations); },
             tellEach(locations.value_or(std::vector<std::string>{std::string()}),
                      &DownloadNotifier::removed));
}

void DownloadCoordinatorEngine::pauseDownload(const std::vector<std::string>& downloadIds) {
  onSequence([this, downloadIds](const DownloadTurn&) PLENKOR_REQUIRES(
                 DownloadSequence::current) { mJobs->pauses.pauseDownload(downloadIds); },
             tellEach(downloadIds, &DownloadNotifier::paused));
}

void DownloadCoordinatorEngine::resumeDownload(const std::string& downloadId) {
  onSequence([this, downloadId](const DownloadTurn&) PLENKOR_REQUIRES(
                 DownloadSequence::current) { mJobs->pauses.resumeDownload(downloadId); },
             tellEach({downloadId}, &DownloadNotifier::resumed));
}

void DownloadCoordinatorEngine::setDownloadOnWifiOnly(bool wifiOnly) {
  onSequence([this, wifiOnly](const DownloadTurn&) PLENKOR_REQUIRES(
                 DownloadSequence::current) { mJobs->pauses.setDownloadOnWifiOnly(wifiOnly); },
             [this](const Error& error) { mJobs->notifier.configUpdated(error); });
}

// Answered from what the sequence published: a query never waits for it.
bool DownloadCoordinatorEngine::isDownloadOnWifiOnly() {
  return mJobs->pauses.isDownloadOnWifiOnly();
}

void DownloadCoordinatorEngine::updateConfig(const DownloadCoordinatorConfig& config) {
  onSequence([this, config](const DownloadTurn&) PLENKOR_REQUIRES(
                 DownloadSequence::current) { mJobs->configuration.update(config); },
             [this](const Error& error) { mJobs->notifier.configUpdated(error); });
}

void DownloadCoordinatorEngine::mergeDownloadLocation(const std::string& location) {
  mJobs->merge.mergeDownloadLocation(location);
}

void DownloadCoordinatorEngine::onDeviceAuthorized() {
  // The stall it was to lift stays.
  onSequence([this](const DownloadTurn&) PLENKOR_REQUIRES(
                 DownloadSequence::current) { mJobs->pauses.onDeviceAuthorized(); },
             [this](const Error& error) { mJobs->notifier.stalled(true, error); });
}

// The host's earlier commands (a removeAllDownloads it has made) have run
// when they returned, so what removal holds now is the answer.
bool DownloadCoordinatorEngine::isValid() { return mJobs->removal.isValid(); }

void DownloadCoordinatorEngine::clearCache() {
  ENGINE_LOG(warning) << "DownloadCoordinatorEngine::clearCache is not implemented";
}

// ---------------------------------------------------------------------------
// Queries of what is stored

std::vector<TrackQualityEntry> DownloadCoordinatorEngine::getTracks(bool quickplay,
                                                                    int32_t offset) {
  return quickplay ? DownloadStorage::getQuickplayTracks(offset)
                   : DownloadStorage::getTracks(offset);
}

std::optional<TrackQualityEntry> DownloadCoordinatorEngine::isAvailableOffline(
    const std::string& trackUri) {
  ScopedTimer timer("isAvailableOffline", "DownloadCoordinatorEngine::isAvailableOffline");
  try {
    const TrackURI uri(trackUri);
    if (!DownloadStorage::findTrack(uri, PlayerAudioQuality::Unknown)) return std::nullopt;
    // A copy with a fragment file missing or cut cannot play offline: the
    // host hears so here, not from a play that fails part-way. A fragment
    // changed at its length is found as it is read, fails the play as a
    // storage failure and is marked in its seal, so that from then on the
    // copy is not offered here either. Only the files' sizes and the seals
    // are looked at, not the bytes.
    if (!DownloadStorage::hasWholeFragments(uri)) return std::nullopt;
    return TrackQualityEntry(static_cast<int32_t>(DownloadStorage::getTrackQuality(uri)), trackUri);
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "isAvailableOffline failed for " << Masked::url(trackUri) << ": "
                      << e.what();
    return std::nullopt;
  }
}

// Asked on the host's thread: a licence store that cannot be read answers
// false with an error record, never an exception into the host.
bool DownloadCoordinatorEngine::queryOfflineLicenses() {
  const auto& query = mJobs->services.queryOfflineLicenses;
  if (!query) return false;
  try {
    return query();
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "The offline licences cannot be read: " << e.what();
  } catch (...) {
    ENGINE_LOG(error) << "The offline licences cannot be read: unknown error";
  }
  return false;
}

std::vector<StorageInfo> DownloadCoordinatorEngine::getStorageInfo() {
  return DownloadStorage::getStorageInfo();
}

std::vector<StorageInfo> DownloadCoordinatorEngine::getDownloadFolderInfo() {
  return DownloadStorage::getDownloadFolderInfo();
}

int64_t DownloadCoordinatorEngine::getQuickplaySize() {
  return static_cast<int64_t>(DownloadStorage::getQuickplaySize());
}

int64_t DownloadCoordinatorEngine::getSize() {
  return static_cast<int64_t>(DownloadStorage::getSize());
}

void DownloadCoordinatorEngine::perfTest(const std::string& location, const std::string& testName) {
  DownloadStorage::perfTest(location, testName);
}

// ---------------------------------------------------------------------------
// The jobs

DownloadLedger& DownloadCoordinatorEngine::ledger() { return mJobs->ledger; }
DownloadConfiguration& DownloadCoordinatorEngine::configuration() { return mJobs->configuration; }
DownloadScheduler& DownloadCoordinatorEngine::scheduler() { return mJobs->scheduler; }
DashDownloadRoad& DownloadCoordinatorEngine::dashRoad() { return mJobs->dash; }
ProgressiveDownloadRoad& DownloadCoordinatorEngine::progressiveRoad() { return mJobs->progressive; }
DownloadOutcomes& DownloadCoordinatorEngine::outcomes() { return mJobs->outcomes; }
DownloadRemoval& DownloadCoordinatorEngine::removal() { return mJobs->removal; }

}  // namespace plenkor
