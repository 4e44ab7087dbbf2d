/*
 * Routes static calls about downloaded tracks to the store manager held by one process-wide
 * instance. initialize publishes that instance and shutdown takes it out again; a forwarding call
 * fetches the manager once and holds its shared_ptr until it returns, so a swap on another thread
 * cannot destroy it midway. Without an instance, queries answer an empty value and note it once,
 * while callback operations log an error and answer kEngineNotInitialized. Reads and writes of a
 * track's entries go through the manager's entries(), removals through its removal(). The timing
 * test needs an instance to exist but works on stores of its own.
 */
#include "storage/DownloadStorage.h"

#include "config/SettingsKeys.h"
#include "core/Clock.h"
#include "core/Log.h"
#include "core/Masked.h"
#include "core/Mutex.h"
#include "storage/CompletedIdentifier.h"
#include "storage/DownloadStorageConfig.h"
#include "storage/DownloadStoreEntries.h"
#include "storage/DownloadStoreManager.h"
#include "storage/DownloadStoreRemoval.h"
#include "storage/Filesystem.h"
#include "storage/InitSegmentIdentifier.h"
#include "storage/LocalStorage.h"
#include "storage/ManifestIdentifier.h"
#include "storage/SegmentIdentifier.h"
#include "storage/SubstituteIdentifier.h"
#include "storage/TrackAudioIdentifier.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace plenkor {

namespace {

namespace fs = std::filesystem;

// A pass writes this many values and then reads them back, so three passes come to 90000 writes
// and 90000 reads.
constexpr int32_t kPerfTestOperations = 30000;
constexpr int kPerfTestPasses = 3;
// Used when the resource file exists but cannot be opened: the timing test then still runs, with
// values of 29 bytes.
constexpr char kResourceFallback[] = "small amount of data to write";
// Shared by getTracks and getQuickplayTracks. Notes are remembered by their text, so the first of
// the two to ask without an instance uses up the line for both.
constexpr char kUninitialisedTrackQuery[] =
    "Attempted to get tracks in DownloadStorage on an uninitialized instance.";
constexpr char kUninitialisedMerge[] = "Attempted to merge on an uninitialized primary";

// The process-wide instance; read and replaced only with the atomic
// shared_ptr functions.
std::shared_ptr<DownloadStorage>& instanceSlot() {
  // A function-local static is made on first use, under the language's own lock, so there is no
  // order of static initialisation to depend on.
  static std::shared_ptr<DownloadStorage> instance;
  return instance;
}

int32_t toInt(PlayerAudioQuality quality) { return static_cast<int32_t>(quality); }

// The manager, or the uninitialised log line and an empty pointer.
template <typename Message>
std::shared_ptr<DownloadStoreManager> managerOrLog(
    const std::shared_ptr<DownloadStoreManager>& manager, const Message& message) {
  if (!manager) ENGINE_LOG(error) << message;
  return manager;
}

// The uninitialised lines of the queries already said since the storage was
// last made or shut down.
struct NotedQueries {
  Mutex mutex;
  std::set<std::string> messages PLENKOR_GUARDED_BY(mutex);
};

NotedQueries& notedQueries() {
  static NotedQueries noted;
  return noted;
}

void forgetNotedQueries() {
  NotedQueries& noted = notedQueries();
  MutexLock lock(noted.mutex);
  noted.messages.clear();
}

// A query's manager, or its uninitialised line and an empty pointer. A host
// that makes no download storage asks these on every track it plays: the
// answer (nothing stored) is right, so the line is a note said once, not an
// error.
std::shared_ptr<DownloadStoreManager> managerOrNote(
    const std::shared_ptr<DownloadStoreManager>& manager, const char* message) {
  if (manager) return manager;
  NotedQueries& noted = notedQueries();
  {
    // The lock covers the lookup and the insert together, so when two threads ask the same thing
    // at once just one of them logs it. The block ends before the logging, which keeps the log
    // call outside the lock.
    MutexLock lock(noted.mutex);
    // insert reports false when the text was there already. The manager is empty on this path, and
    // returning it gives the caller the null it tests for.
    if (!noted.messages.insert(message).second) return manager;
  }
  ENGINE_LOG(info) << message;
  return manager;
}

// A callback operation: the manager, or the uninitialised line and answer.
template <typename Message>
std::shared_ptr<DownloadStoreManager> managerOrAnswer(
    const std::shared_ptr<DownloadStoreManager>& manager, const Message& message,
    const DownloadStorage::Callback& callback) {
  // The callback runs on the calling thread before this returns, and it is called without a test,
  // so an empty std::function would throw std::bad_function_call. The empty pointer returned
  // afterwards tells the caller that the answer has been given and that it must not answer again.
  if (!managerOrLog(manager, message)) callback(std::string(), Error::kEngineNotInitialized);
  return manager;
}

// Synchronous queries made while playing: a URI that is no valid track URI
// is stored nowhere rather than an exception in the player's threads.
template <typename Result, typename Query>
Result askSafely(const TrackURI& uri, Result neutral, Query&& query) {
  // Result is deduced from the neutral value, and the query's answer is converted to it. What does
  // not derive from std::exception still passes through to the caller.
  try {
    return query();
  } catch (const std::exception& exception) {
    ENGINE_LOG(error) << "Download stores not searched for " << uri << ": " << exception.what();
    return neutral;
  }
}

// A folder under `parent` that did not exist before; empty when none can be
// made.
fs::path makeScratchFolder(const fs::path& parent) {
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path candidate = parent / ("perfTest-" + std::to_string(random()));
    std::error_code error;
    // create_directories answers true only if it made the folder. A name already taken and a
    // failed attempt both answer false and lead to another random name, up to 16 in all, so a path
    // returned here is new and the caller may delete it whole. Missing parent folders are made
    // along the way.
    if (fs::create_directories(candidate, error)) return candidate;
  }
  return fs::path();
}

void logElapsed(std::chrono::steady_clock::time_point start) {
  // The start must come from the same monotonic clock, which a change of the wall clock does not
  // move. The same span is logged twice in different units: 1500000000 nanoseconds also appears as
  // 1.5 seconds.
  const auto elapsed = systemClock().monotonic() - start;
  const std::chrono::duration<double> seconds = elapsed;
  ENGINE_LOG(info) << "Total time after test finishes: "
                   << std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()
                   << " nanoseconds, seconds: " << seconds.count() << " seconds";
}

void runPerfPass(const fs::path& folder, const fs::path& resource) {
  auto storage = std::make_shared<LocalStorage>(folder);
  storage->open();
  // Loaded before the clock starts, so reading the resource file is not part of the measured time.
  const std::string payload = DownloadStorage::loadResourceFile(resource);
  // The answers are dropped, so a write or read that fails counts in the timing like one that
  // succeeds.
  const auto ignore = [](const std::string&, const Error&) {};

  ENGINE_LOG(info) << "============ Write Test with " << kPerfTestOperations << " writes of "
                   << payload.size() << " byte size ================== ";
  auto start = systemClock().monotonic();
  // The keys are the numbers "0" to "29999" as text. The read loop below asks for the same keys in
  // the same order, so it depends on this loop having run first.
  for (int32_t i = 0; i < kPerfTestOperations; ++i)
    storage->set(std::to_string(i), payload, ignore);
  logElapsed(start);

  ENGINE_LOG(info) << "============ Read Test with " << kPerfTestOperations << " reads of "
                   << payload.size() << " byte size ================== ";
  start = systemClock().monotonic();
  for (int32_t i = 0; i < kPerfTestOperations; ++i) storage->readValue(std::to_string(i), ignore);
  logElapsed(start);

  ENGINE_LOG(info) << "File count: " << Filesystem::countFiles(folder);
  // The order matters: the store is closed and its last reference here is dropped before the
  // folder is deleted, so that its files are not removed under an open database.
  storage->close();
  storage.reset();
  fs::remove_all(folder);
}

}  // namespace

// initialize is the one caller and passes a manager it has just made, so mManager is not null.
// currentManager can therefore use a null answer to mean that there is no instance, and shutdown
// can use the manager without a test.
DownloadStorage::DownloadStorage(std::shared_ptr<DownloadStoreManager> manager)
    : mManager(std::move(manager)) {}

std::shared_ptr<DownloadStoreManager> DownloadStorage::currentManager() {
  // The atomic load takes a reference of its own, so the instance cannot be destroyed between the
  // test and the copy of its manager. The caller's copy then outlives a shutdown that happens
  // during its call.
  const std::shared_ptr<DownloadStorage> instance = std::atomic_load(&instanceSlot());
  return instance ? instance->mManager : nullptr;
}

// ---------------------------------------------------------------------------
// Lifecycle

void DownloadStorage::initialize(const DownloadStorageConfig& config,
                                 const std::function<void()>& completion,
                                 const VolumeSpace& volume) {
  // The old stores are closed before the new manager is made because both may name the same
  // folders, and RocksDB refuses to open a database for writing a second time while it is still
  // open.
  if (isInitialized()) shutdown();
  const int32_t setting = settings::kDatabasePageSizeThreshold.get();
  // With a setting of 100, a configured maximum of 40 gives 40, while 0, a negative number or 250
  // gives 100: the configuration can lower the page size but not raise it.
  const int32_t pageSize = config.maximumPageSize > 0 && config.maximumPageSize <= setting
                               ? config.maximumPageSize
                               : setting;
  // The manager is complete before the store below publishes it, so other threads see either no
  // instance or a usable one. If making it throws, no instance is left, since the old one is
  // already gone.
  auto manager = std::make_shared<DownloadStoreManager>(
      config.primaryDownloadStoragePath, config.quickplayStoragePath,
      config.additionalDownloadStoragePaths, pageSize, volume);
  // Uses new because the constructor is private and std::make_shared could not call it.
  std::atomic_store(&instanceSlot(),
                    std::shared_ptr<DownloadStorage>(new DownloadStorage(std::move(manager))));
  forgetNotedQueries();
  // Runs on the calling thread after the instance is published, so the completion may already use
  // the storage.
  if (completion) completion();
}

void DownloadStorage::shutdown() {
  // Taking the instance out in one step means that calls starting from now find none, and that of
  // two shutdowns running together just one gets it and closes its stores. Calls that fetched the
  // manager earlier still hold it and meet closed stores; the last holder destroys it.
  const std::shared_ptr<DownloadStorage> instance =
      std::atomic_exchange(&instanceSlot(), std::shared_ptr<DownloadStorage>());
  forgetNotedQueries();
  if (instance) instance->mManager->closeStores();
}

// The answer can be out of date as soon as it is given, which is why the operations fetch and test
// the manager themselves instead of relying on an earlier call of this.
bool DownloadStorage::isInitialized() { return currentManager() != nullptr; }

void DownloadStorage::clear(const fs::path& path, const Callback& callback) {
  const auto manager = currentManager();
  // Does not go through managerOrAnswer because that answers with an empty text; here the callback
  // gets the path back as UTF-8, so a caller clearing several locations can tell which one failed.
  if (!manager) {
    ENGINE_LOG(error) << "Attempted to clear a download location of uninitialized Download "
                         "storage";
    callback(Filesystem::toUtf8(path), Error::kEngineNotInitialized);
    return;
  }
  manager->clear(path, callback);
}

// ---------------------------------------------------------------------------
// Queries

uint64_t DownloadStorage::getDatabaseSizes() {
  const auto manager = managerOrNote(
      currentManager(),
      "Attempted to get primary db and the quickplay db sizes on uninitialized Download storage");
  return manager ? manager->getDatabaseSizes() : 0;
}

uint64_t DownloadStorage::getSize() {
  const auto manager =
      managerOrNote(currentManager(), "Attempted to get size of uninitialized Download storage");
  return manager ? manager->getSize() : 0;
}

uint64_t DownloadStorage::getQuickplaySize() {
  const auto manager = managerOrNote(
      currentManager(), "Attempted to get quickplay size of uninitialized Download storage");
  return manager ? manager->getQuickplaySize() : 0;
}

std::vector<StorageInfo> DownloadStorage::getDownloadFolderInfo() {
  const auto manager =
      managerOrNote(currentManager(),
                    "Attempted to get download folder info from uninitialized Download storage");
  return manager ? manager->getDownloadFolderInfo() : std::vector<StorageInfo>();
}

std::vector<StorageInfo> DownloadStorage::getStorageInfo() {
  const auto manager = managerOrNote(
      currentManager(), "Attempted to get storage info from uninitialized Download storage");
  return manager ? manager->getStorageInfo() : std::vector<StorageInfo>();
}

std::string DownloadStorage::getCompletedTracks() {
  // The note has the same text as the one in getStorageInfo, so without an instance only the first
  // of the two to ask is logged.
  const auto manager = managerOrNote(
      currentManager(), "Attempted to get storage info from uninitialized Download storage");
  return manager ? manager->getAnyCompletedTrack() : std::string();
}

PlayerAudioQuality DownloadStorage::getTrackQuality(const TrackURI& uri) {
  const auto manager = managerOrNote(
      currentManager(),
      "Attempted to get track quality in DownloadStorage on an uninitialized instance.");
  if (!manager) return PlayerAudioQuality::Unknown;
  // The manager deals in int32 codes, and the cast back to the enum does not check the value.
  // Unknown is the answer both for a missing instance and for a query that threw.
  return askSafely(uri, PlayerAudioQuality::Unknown,
                   [&] { return static_cast<PlayerAudioQuality>(manager->getTrackQuality(uri)); });
}

bool DownloadStorage::findTrack(const TrackURI& uri, PlayerAudioQuality quality) {
  const auto manager = managerOrNote(
      currentManager(), "Attempted to find track in DownloadStorage on an uninitialized instance.");
  if (!manager) return false;
  // The lambda captures by reference, which holds because askSafely runs it before returning and
  // does not keep it.
  return askSafely(uri, false, [&] { return manager->findTrack(uri, toInt(quality)); });
}

bool DownloadStorage::hasWholeFragments(const TrackURI& uri, PlayerAudioQuality quality,
                                        bool readBytes) {
  const auto manager =
      managerOrNote(currentManager(),
                    "Attempted to check a track in DownloadStorage on an uninitialized instance.");
  // false says less than that the copy is damaged: it is also the answer without an instance and
  // when the check throws. A caller must not take it as proof that a copy exists.
  if (!manager) return false;
  return askSafely(uri, false,
                   [&] { return manager->hasWholeFragments(uri, toInt(quality), readBytes); });
}

bool DownloadStorage::isTrackInQuickplayStore(const TrackURI& uri, PlayerAudioQuality quality) {
  const auto manager = managerOrNote(
      currentManager(),
      "Attempting to see if a track exists in the quickplay store on an uninitialized instance");
  if (!manager) return false;
  return askSafely(uri, false, [&] { return manager->isInQuickplayStore(uri, toInt(quality)); });
}

int32_t DownloadStorage::getTrackCount(PlayerAudioQuality quality) {
  // Tested before the manager is fetched and outside askSafely, so the exception reaches the
  // caller, unlike a failure inside the track queries above.
  if (quality == PlayerAudioQuality::Unknown) {
    ENGINE_LOG(error) << "Attempted to get track number count for quality auto.";
    throw std::runtime_error("Could not get track number count for quality auto");
  }
  const auto manager =
      managerOrNote(currentManager(), "Trying to get the track count of an uninitialized instance");
  return manager ? manager->getTrackCountByQuality(toInt(quality)) : 0;
}

uint64_t DownloadStorage::countCompletedTracks() {
  const auto manager =
      managerOrNote(currentManager(),
                    "Attempted to count track in DownloadStorage on an uninitialized instance.");
  // 0 is also the answer without an instance; isInitialized tells that apart from stores with no
  // completed track.
  return manager ? manager->countCompletedTracks() : 0;
}

std::vector<TrackQualityEntry> DownloadStorage::getTracks(int32_t offset) {
  const auto manager = managerOrNote(currentManager(), kUninitialisedTrackQuery);
  if (!manager) return {};
  // The offset is looked at after the manager, so without an instance a negative one leads to the
  // note and not to this error. The error is logged on every such call; 0 is the lowest offset
  // passed on.
  if (offset < 0) {
    ENGINE_LOG(error) << "Attempted to get an invalid page # to getTracks";
    return {};
  }
  return manager->getTracks(offset);
}

std::vector<TrackQualityEntry> DownloadStorage::getQuickplayTracks(int32_t offset) {
  const auto manager = managerOrNote(currentManager(), kUninitialisedTrackQuery);
  if (!manager) return {};
  if (offset < 0) {
    ENGINE_LOG(error) << "Attempted to get an invalid page # to getQuickplayTracks";
    return {};
  }
  return manager->getQuickplayTracks(offset);
}

std::map<std::string, std::string> DownloadStorage::getAllSubstituteZelns() {
  const auto manager = managerOrNote(
      currentManager(), "Trying to get all substitute zelns on an uninitialized instance.");
  return manager ? manager->getAllSubstituteZelns() : std::map<std::string, std::string>();
}

bool DownloadStorage::isMergeInProgress() {
  const auto manager = managerOrNote(
      currentManager(), "Attempting to check the merge status of an uninitialized instance");
  return manager ? manager->isMergeInProgress() : false;
}

Error DownloadStorage::primaryStoreError() {
  // Fetches the manager without a note because the error returned already says that there is no
  // instance.
  const auto manager = currentManager();
  return manager ? manager->primaryStoreError() : Error(Error::kEngineNotInitialized);
}

// ---------------------------------------------------------------------------
// Entries of one track

void DownloadStorage::getManifest(const ManifestIdentifier& identifier, const Callback& callback) {
  // The pointer declared in the condition lives to the end of the if, which keeps the manager
  // alive while the request is made. No else is needed, as managerOrAnswer has called the callback
  // already. The other entry and removal operations below follow the same pattern.
  if (auto manager = managerOrAnswer(
          currentManager(),
          "Attempted to get manifest in DownloadStorage on an uninitialized instance.", callback)) {
    manager->entries().getManifest(identifier, callback);
  }
}

void DownloadStorage::getInitSegment(const InitSegmentIdentifier& identifier,
                                     const Callback& callback) {
  if (auto manager = managerOrAnswer(
          currentManager(),
          "Attempted to get init segment in DownloadStorage on an uninitialized instance.",
          callback)) {
    manager->entries().getInitSegment(identifier, callback);
  }
}

void DownloadStorage::getSegment(const SegmentIdentifier& identifier, const Callback& callback,
                                 uint64_t expectedLength) {
  if (auto manager = managerOrAnswer(
          currentManager(),
          "Attempted to get segment in DownloadStorage on an uninitialized instance.", callback)) {
    // The expected length is passed on unchecked. Its default of 0 means that the length is not
    // known, so it cannot be used to ask for an empty segment.
    manager->entries().getSegment(identifier, callback, expectedLength);
  }
}

void DownloadStorage::getSubstituteZeln(const SubstituteIdentifier& identifier,
                                        const Callback& callback) {
  if (auto manager = managerOrAnswer(
          currentManager(),
          "Attempted to get substitute ZELN from an uninitialized DownloadStorage object.",
          callback)) {
    manager->entries().getSubstituteZeln(identifier, callback);
  }
}

void DownloadStorage::setCompletedTracks(const CompletedIdentifier& identifier, int32_t reason,
                                         const Callback& callback) {
  if (auto manager = managerOrAnswer(currentManager(),
                                     "Attempted to set the completed list of tracks on an "
                                     "uninitialized DownloadStorage instance",
                                     callback)) {
    // The reason is the int32 code of a DownloadReason and goes on without a check, here and in
    // setManifest and setSegment.
    manager->entries().setCompleted(identifier, reason, callback);
  }
}

void DownloadStorage::setManifest(const ManifestIdentifier& identifier, int32_t reason,
                                  const std::string& manifest, const Callback& callback) {
  if (auto manager = managerOrAnswer(
          currentManager(),
          "Attempted to set manifest in DownloadStorage on an uninitialized instance.", callback)) {
    manager->entries().setManifest(identifier, reason, manifest, callback);
  }
}

void DownloadStorage::setSegment(const TrackAudioIdentifier& identifier, int32_t reason,
                                 const std::string& segment, const Callback& callback) {
  if (auto manager = managerOrAnswer(
          currentManager(),
          "Attempted to set segment in DownloadStorage on an uninitialized instance.", callback)) {
    manager->entries().setSegment(identifier, reason, segment, callback);
  }
}

void DownloadStorage::replaceSegment(const SegmentIdentifier& identifier,
                                     const std::string& segment, const Callback& callback) {
  if (auto manager = managerOrAnswer(
          currentManager(),
          "Attempted to set segment in DownloadStorage on an uninitialized instance.", callback)) {
    // Passes no reason, unlike setSegment, because the target is the store that already holds the
    // track at this quality.
    manager->entries().replaceSegment(identifier, segment, callback);
  }
}

void DownloadStorage::setSubstituteZeln(const SubstituteIdentifier& identifier,
                                        const std::string& substitute, const Callback& callback) {
  if (auto manager = managerOrAnswer(
          currentManager(),
          "Attempted to set the substitute ZELN before DownloadStorage is initialized.",
          callback)) {
    manager->entries().setSubstituteZeln(identifier, substitute, callback);
  }
}

void DownloadStorage::removeTrack(const TrackURI& uri, const Callback& callback,
                                  bool quickplayTrack) {
  // The message is an ordinary argument, so it is put together on every call, even when there is
  // an instance. The URI enters the log line through Masked::url and not as it stands.
  if (auto manager = managerOrAnswer(currentManager(),
                                     "Attempted to remove track " + Masked::url(uri).str() +
                                         " in DownloadStorage on an uninitialized instance.",
                                     callback)) {
    manager->removal().removeTrack(uri, callback, quickplayTrack);
  }
}

void DownloadStorage::removeTrackQuality(const TrackURI& uri, PlayerAudioQuality quality,
                                         const Callback& callback) {
  if (auto manager = managerOrAnswer(currentManager(),
                                     "Attempted to remove track quality " + Masked::url(uri).str() +
                                         " in DownloadStorage on an uninitialized instance.",
                                     callback)) {
    // Unlike getTrackCount, this does not turn Unknown away; it is handed to the removal as its
    // int32 code.
    manager->removal().removeTrackQuality(uri, toInt(quality), callback);
  }
}

void DownloadStorage::removeOtherCopies(const TrackURI& uri, PlayerAudioQuality quality,
                                        const Callback& callback, bool quickplay) {
  if (auto manager = managerOrAnswer(currentManager(),
                                     "Attempted to remove track quality " + Masked::url(uri).str() +
                                         " in DownloadStorage on an uninitialized instance.",
                                     callback)) {
    // The flag names the store that the download wrote into, and that store is the one spared
    // here. removeEndedDownload takes the same flag but removes from the store it names, so the
    // two must not be confused.
    manager->removal().removeOtherCopies(uri, toInt(quality), callback, quickplay);
  }
}

void DownloadStorage::removeEndedDownload(const TrackURI& uri, PlayerAudioQuality quality,
                                          const Callback& callback, bool quickplay) {
  if (auto manager = managerOrAnswer(currentManager(),
                                     "Attempted to remove track quality " + Masked::url(uri).str() +
                                         " in DownloadStorage on an uninitialized instance.",
                                     callback)) {
    manager->removal().removeEndedDownload(uri, toInt(quality), callback, quickplay);
  }
}

// ---------------------------------------------------------------------------
// Merge

void DownloadStorage::merge(const fs::path& path, const MergeProgressCallback& onProgress,
                            const MergeCompleteCallback& onComplete) {
  // The completion takes a path where the other callbacks take a text, so managerOrAnswer does not
  // fit and the error is answered by hand. Progress is not reported in that case.
  const auto manager = managerOrLog(currentManager(), kUninitialisedMerge);
  if (!manager) {
    onComplete(path, Error::kEngineNotInitialized);
    return;
  }
  manager->merge(path, onProgress, onComplete);
}

void DownloadStorage::mergeSecondaryStore(const std::string& trackId, int32_t quality,
                                          const MergeProgressCallback& onProgress,
                                          const MergeCompleteCallback& onComplete) {
  const auto manager = managerOrLog(currentManager(), kUninitialisedMerge);
  if (!manager) {
    // The caller names a track and no folder, so the path in this answer is empty, whereas merge
    // gives back the path it was asked for.
    onComplete(fs::path(), Error::kEngineNotInitialized);
    return;
  }
  manager->mergeSecondaryStore(trackId, quality, onProgress, onComplete, fs::path(), 1);
}

// ---------------------------------------------------------------------------
// Timing test

void DownloadStorage::perfTest(const std::string& folder, const std::string& resourceFile) {
  // Only the existence of an instance is asked for; the passes open separate LocalStorage objects
  // and leave the instance's stores alone.
  if (!isInitialized()) {
    ENGINE_LOG(error) << "Cannot run perfTest on an uninitialized Download storage";
    return;
  }
  const fs::path resource = Filesystem::toPath(resourceFile);
  std::error_code error;
  // The error_code form keeps a failed lookup from throwing, and such a failure ends the test like
  // a missing file, without a log line. Without this test a missing file would be timed with the
  // fallback text.
  if (!fs::exists(resource, error)) return;
  const fs::path parent = Filesystem::toPath(folder);
  for (int pass = 0; pass < kPerfTestPasses; ++pass) {
    // A folder of its own: the test removes what it made, never the
    // caller's folder or anything else in it.
    const fs::path scratch = makeScratchFolder(parent);
    try {
      // Thrown to reach the handler below, so that having no folder is logged like a pass that
      // failed. Either one also cancels the passes still to come.
      if (scratch.empty()) throw std::runtime_error("no scratch folder");
      runPerfPass(scratch, resource);
    } catch (const std::exception&) {
      ENGINE_LOG(error) << "LocalStorage at " << folder << " got an exception";
      return;
    }
  }
}

std::string DownloadStorage::loadResourceFile(const fs::path& file) {
  // Opened in text mode, so on Windows line ends are converted and the text can be shorter than
  // the file.
  std::ifstream in(file);
  // Covers a file that cannot be opened. One that opens but is empty gives an empty text, not the
  // fallback.
  if (!in) {
    ENGINE_LOG(error) << "Could not load resource file";
    return kResourceFallback;
  }
  // The extra parentheses around the first argument are needed: without them the line would
  // declare a function named text instead of reading the file.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ENGINE_LOG(info) << "Loaded resource file " << text;
  return text;
}

}  // namespace plenkor
