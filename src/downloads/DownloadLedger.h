// Where every download of the coordinator stands: queued, running, paused or
// being cancelled, and which running ones are still being started. The jobs
// of the engine share it.
//
// Threads: the download sequence (Dispatcher::kDownloadThread) owns it, and
// nothing else touches it: every job step, every storage answer, every
// transfer callback and every host command that reaches the ledger runs
// there as a task, in order, so a step is never interrupted by another. The
// sequence is a capability for the thread-safety check (core/Sequence.h):
// the steps below and the jobs' steps on the sequence REQUIRE it, and only a
// task the sequence runs holds it. A step that reads and then changes the
// ledger needs nothing more: nothing else runs on the sequence in between.
// No pointer into the ledger leaves it: a query answers a copy, and a change
// to an entry in place is a step the ledger runs on the entry. Nothing here
// calls the host.
#pragma once

#include "core/Sequence.h"
#include "core/ThreadSafety.h"
#include "downloads/DownloadItem.h"
#include "downloads/DownloadRequestQueue.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace plenkor {

class TaskOwner;

struct UriTextHash {
  size_t operator()(const URI& uri) const;
};
struct UriTextLess {
  bool operator()(const URI& a, const URI& b) const { return a.toString() < b.toString(); }
};

class DownloadLedger {
 public:
  using ItemMap = std::unordered_map<URI, DownloadItem, UriTextHash>;

  // Where a step has two forms, the …OnSequence one is for a step on the
  // sequence and the plain one for callers off it: that runs the …OnSequence
  // form as a task on the sequence, after the tasks already waiting, and
  // waits for it (download_sequence::ask).

  // The requests waiting for a slot.
  DownloadRequestQueue& queue() PLENKOR_REQUIRES(DownloadSequence::current) { return mQueue; }
  size_t queuedCount() const PLENKOR_EXCLUDES(DownloadSequence::current);
  size_t queuedCountOnSequence() const PLENKOR_REQUIRES(DownloadSequence::current);

  // Running downloads: those that hold a slot.
  // A copy of the running item; none when it does not run.
  std::optional<DownloadItem> running(const URI& uri) const
      PLENKOR_REQUIRES(DownloadSequence::current);
  // Runs `change` on the running item in place; false, with nothing run,
  // when it does not run. The item is the ledger's for the call only.
  bool changeRunning(const URI& uri, const std::function<void(DownloadItem&)>& change)
      PLENKOR_REQUIRES(DownloadSequence::current);
  bool isRunning(const URI& uri) const PLENKOR_REQUIRES(DownloadSequence::current);
  size_t runningCount() const PLENKOR_REQUIRES(DownloadSequence::current);
  std::set<std::string> runningIds() const PLENKOR_EXCLUDES(DownloadSequence::current);
  std::set<std::string> runningIdsOnSequence() const PLENKOR_REQUIRES(DownloadSequence::current);
  ItemMap runningItems() const PLENKOR_REQUIRES(DownloadSequence::current);
  // A copy of the running item; the empty item when there is none.
  DownloadItem runningCopy(const URI& uri) const PLENKOR_EXCLUDES(DownloadSequence::current);
  DownloadItem runningCopyOnSequence(const URI& uri) const
      PLENKOR_REQUIRES(DownloadSequence::current);
  // Enters the item unless one with its URI runs already.
  void addRunning(const DownloadItem& item) PLENKOR_REQUIRES(DownloadSequence::current);
  // Enters the item in place of the one with its URI.
  void replaceRunning(const DownloadItem& item) PLENKOR_EXCLUDES(DownloadSequence::current);
  void replaceRunningOnSequence(const DownloadItem& item)
      PLENKOR_REQUIRES(DownloadSequence::current);
  void eraseRunning(const URI& uri) PLENKOR_EXCLUDES(DownloadSequence::current);
  void eraseRunningOnSequence(const URI& uri) PLENKOR_REQUIRES(DownloadSequence::current);

  // Each running download owns the work done for it: a task posted, on any
  // pool, while its owner is current (an OwnerScope of ownerOf) carries it,
  // and an exception escaping such a task is told, once, to `failed`, from
  // the thread where it escaped. The owner goes with the running entry.
  // Set once, before the first download runs.
  using OwnedWorkFailed = std::function<void(const URI& uri, const std::string& what)>;
  void onOwnedWorkFailed(OwnedWorkFailed failed) { mOwnedWorkFailed = std::move(failed); }
  // Empty for a download that does not run.
  std::weak_ptr<TaskOwner> ownerOf(const URI& uri) const
      PLENKOR_REQUIRES(DownloadSequence::current);

  // Paused downloads, by URI and in the order they were paused.
  std::optional<DownloadItem> paused(const URI& uri) const
      PLENKOR_REQUIRES(DownloadSequence::current);
  bool isPaused(const URI& uri) const PLENKOR_REQUIRES(DownloadSequence::current);
  size_t pausedCount() const PLENKOR_REQUIRES(DownloadSequence::current);
  ItemMap pausedItems() const PLENKOR_REQUIRES(DownloadSequence::current);
  std::vector<DownloadItem> pausedInOrder() const PLENKOR_REQUIRES(DownloadSequence::current);
  // Enters the item in place of a paused one with its URI, last in order.
  void addPaused(const DownloadItem& item) PLENKOR_EXCLUDES(DownloadSequence::current);
  void addPausedOnSequence(const DownloadItem& item) PLENKOR_REQUIRES(DownloadSequence::current);
  // Drops the id from both the map and the order.
  void erasePaused(const std::string& downloadId) PLENKOR_EXCLUDES(DownloadSequence::current);
  void erasePausedOnSequence(const std::string& downloadId)
      PLENKOR_REQUIRES(DownloadSequence::current);

  // Downloads stopped for good whose transfer has not yet ended.
  std::optional<DownloadItem> cancelling(const URI& uri) const
      PLENKOR_REQUIRES(DownloadSequence::current);
  bool isCancelling(const URI& uri) const PLENKOR_REQUIRES(DownloadSequence::current);
  void addCancelling(const DownloadItem& item) PLENKOR_REQUIRES(DownloadSequence::current);
  void eraseCancelling(const URI& uri) PLENKOR_REQUIRES(DownloadSequence::current);

  // Running downloads whose start steps are under way.
  void noteStarted(const URI& uri) PLENKOR_REQUIRES(DownloadSequence::current);
  void forgetStarted(const URI& uri) PLENKOR_REQUIRES(DownloadSequence::current);
  bool wasStarted(const URI& uri) const PLENKOR_REQUIRES(DownloadSequence::current);

  // Whether any download the ledger knows, in any state, matches.
  bool anyItem(const std::function<bool(const DownloadItem&)>& matches) const
      PLENKOR_REQUIRES(DownloadSequence::current);

  // A copy of the running download a transfer callback is for; none, after a
  // log line, for a paused (or cancelled, as `cancelled` says) one, and none
  // after the log line and the cancel of the request for one known nowhere.
  // The texts relayTarget logs, as both roads pass them.
  static constexpr char kRelayPaused[] = " was paused";
  static constexpr char kRelayTransferMissing[] =
      "When transferring data to downloadItem, could not find pending download for ";
  static constexpr char kRelayCompleteMissing[] =
      "When setting download complete in downloadItem, could not find pending download for ";
  static constexpr char kRelayProgressMissing[] =
      "When trying to set data in downloadItem, could not find pending download for ";
  std::optional<DownloadItem> relayTarget(const URI& uri, const Http::Request& request,
                                          bool cancelled, const char* pausedText, bool warn,
                                          const char* missingText)
      PLENKOR_REQUIRES(DownloadSequence::current);

 private:
  void ensureOwner(const URI& uri) PLENKOR_REQUIRES(DownloadSequence::current);

  DownloadRequestQueue mQueue PLENKOR_GUARDED_BY(DownloadSequence::current);
  ItemMap mRunning PLENKOR_GUARDED_BY(DownloadSequence::current);
  std::map<URI, std::shared_ptr<TaskOwner>, UriTextLess> mOwners
      PLENKOR_GUARDED_BY(DownloadSequence::current);
  OwnedWorkFailed mOwnedWorkFailed PLENKOR_NOT_GUARDED("set once, before any download runs");
  ItemMap mCancelling PLENKOR_GUARDED_BY(DownloadSequence::current);
  ItemMap mPaused PLENKOR_GUARDED_BY(DownloadSequence::current);
  std::vector<DownloadItem> mPausedOrder PLENKOR_GUARDED_BY(DownloadSequence::current);
  std::set<URI, UriTextLess> mStarted PLENKOR_GUARDED_BY(DownloadSequence::current);
};

}  // namespace plenkor
