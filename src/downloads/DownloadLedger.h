// Where every download of the coordinator stands: queued, running, paused or
// being cancelled, and which running ones are still being started. The jobs
// of the engine share it.
//
// Threads: the download sequence (Dispatcher::kDownloadThread) owns it, and
// nothing else touches it: every job step, every storage answer, every
// transfer callback and every host command that reaches the ledger runs
// there as a task, in order, so a step is never interrupted by another. The
// sequence is a capability for the thread-safety check: the steps below and
// the jobs' steps on the sequence REQUIRE it, and a step that starts a task on
// the sequence states it with assertOnSequence, which the thread rules check.
// A step that reads and then changes the ledger needs nothing more: nothing
// else runs on the sequence in between. A pointer into the ledger is
// valid until the step that took it ends. Nothing here calls the host.
#pragma once

#include "core/ThreadSafety.h"
#include "downloads/DownloadItem.h"
#include "downloads/DownloadRequestQueue.h"

#include <functional>
#include <map>
#include <memory>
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

  // The download sequence as the thread-safety check knows it.
  class PLENKOR_CAPABILITY("download sequence") Sequence {};
  // The sequence itself, for the steps below and the jobs' steps on it.
  Sequence& sequence() const PLENKOR_THREAD_ANNOTATION(lock_returned(mSequence)) {
    return mSequence;
  }
  // The first step of a task on the sequence: states that it runs there
  // (checked by the thread rules when they are built in), so the check
  // follows the sequence into the steps it calls.
  void assertOnSequence() const PLENKOR_THREAD_ANNOTATION(assert_capability(mSequence));
  // The first step of a job's step on the sequence that another job calls. Each job
  // reaches the ledger through its own context, so the check cannot tell
  // that the caller's sequence is the callee's: the caller passes the one it
  // runs on as `sequence`, which the form REQUIRES, and this states that `sequence`
  // is this ledger's sequence and that the caller runs on it.
  void assertOnSequence(const Sequence& sequence) const
      PLENKOR_THREAD_ANNOTATION(assert_capability(mSequence));

  // Where a step has two forms, the …OnSequence one is for a step on the
  // sequence and the plain one for callers off it: that runs the …OnSequence
  // form as a task on the sequence, after the tasks already waiting, and
  // waits for it (download_sequence::ask).

  // The requests waiting for a slot.
  DownloadRequestQueue& queue() PLENKOR_REQUIRES(mSequence) { return mQueue; }
  size_t queuedCount() const PLENKOR_EXCLUDES(mSequence);
  size_t queuedCountOnSequence() const PLENKOR_REQUIRES(mSequence);

  // Running downloads: those that hold a slot.
  DownloadItem* running(const URI& uri) PLENKOR_REQUIRES(mSequence);
  bool isRunning(const URI& uri) const PLENKOR_REQUIRES(mSequence);
  size_t runningCount() const PLENKOR_REQUIRES(mSequence);
  std::set<std::string> runningIds() const PLENKOR_EXCLUDES(mSequence);
  std::set<std::string> runningIdsOnSequence() const PLENKOR_REQUIRES(mSequence);
  ItemMap runningItems() const PLENKOR_REQUIRES(mSequence);
  // A copy of the running item; the empty item when there is none.
  DownloadItem runningCopy(const URI& uri) const PLENKOR_EXCLUDES(mSequence);
  DownloadItem runningCopyOnSequence(const URI& uri) const PLENKOR_REQUIRES(mSequence);
  // Enters the item unless one with its URI runs already.
  void addRunning(const DownloadItem& item) PLENKOR_REQUIRES(mSequence);
  // Enters the item in place of the one with its URI.
  void replaceRunning(const DownloadItem& item) PLENKOR_EXCLUDES(mSequence);
  void replaceRunningOnSequence(const DownloadItem& item) PLENKOR_REQUIRES(mSequence);
  void eraseRunning(const URI& uri) PLENKOR_EXCLUDES(mSequence);
  void eraseRunningOnSequence(const URI& uri) PLENKOR_REQUIRES(mSequence);

  // Each running download owns the work done for it: a task posted, on any
  // pool, while its owner is current (an OwnerScope of ownerOf) carries it,
  // and an exception escaping such a task is told, once, to `failed`, from
  // the thread where it escaped. The owner goes with the running entry.
  // Set once, before the first download runs.
  using OwnedWorkFailed = std::function<void(const URI& uri, const std::string& what)>;
  void onOwnedWorkFailed(OwnedWorkFailed failed) { mOwnedWorkFailed = std::move(failed); }
  // Empty for a download that does not run.
  std::weak_ptr<TaskOwner> ownerOf(const URI& uri) const PLENKOR_REQUIRES(mSequence);

  // Paused downloads, by URI and in the order they were paused.
  const DownloadItem* paused(const URI& uri) const PLENKOR_REQUIRES(mSequence);
  bool isPaused(const URI& uri) const PLENKOR_REQUIRES(mSequence);
  size_t pausedCount() const PLENKOR_REQUIRES(mSequence);
  ItemMap pausedItems() const PLENKOR_REQUIRES(mSequence);
  std::vector<DownloadItem> pausedInOrder() const PLENKOR_REQUIRES(mSequence);
  // Enters the item in place of a paused one with its URI, last in order.
  void addPaused(const DownloadItem& item) PLENKOR_EXCLUDES(mSequence);
  void addPausedOnSequence(const DownloadItem& item) PLENKOR_REQUIRES(mSequence);
  // Drops the id from both the map and the order.
  void erasePaused(const std::string& downloadId) PLENKOR_EXCLUDES(mSequence);
  void erasePausedOnSequence(const std::string& downloadId) PLENKOR_REQUIRES(mSequence);

  // Downloads stopped for good whose transfer has not yet ended.
  const DownloadItem* cancelling(const URI& uri) const PLENKOR_REQUIRES(mSequence);
  bool isCancelling(const URI& uri) const PLENKOR_REQUIRES(mSequence);
  void addCancelling(const DownloadItem& item) PLENKOR_REQUIRES(mSequence);
  void eraseCancelling(const URI& uri) PLENKOR_REQUIRES(mSequence);

  // Running downloads whose start steps are under way.
  void noteStarted(const URI& uri) PLENKOR_REQUIRES(mSequence);
  void forgetStarted(const URI& uri) PLENKOR_REQUIRES(mSequence);
  bool wasStarted(const URI& uri) const PLENKOR_REQUIRES(mSequence);

  // Whether any download the ledger knows, in any state, matches.
  bool anyItem(const std::function<bool(const DownloadItem&)>& matches) const
      PLENKOR_REQUIRES(mSequence);

  // The running download a transfer callback is for; null, after a log line,
  // for a paused (or cancelled, as `cancelled` says) one, and null after the
  // log line and the cancel of the request for one known nowhere. The
  // pointer is valid until the step ends.
  // The texts relayTarget logs, as both roads pass them.
  static constexpr char kRelayPaused[] = " was paused";
  static constexpr char kRelayTransferMissing[] =
      "When transferring data to downloadItem, could not find pending download for ";
  static constexpr char kRelayCompleteMissing[] =
      "When setting download complete in downloadItem, could not find pending download for ";
  static constexpr char kRelayProgressMissing[] =
      "When trying to set data in downloadItem, could not find pending download for ";
  DownloadItem* relayTarget(const URI& uri, const Http::Request& request, bool cancelled,
                            const char* pausedText, bool warn, const char* missingText)
      PLENKOR_REQUIRES(mSequence);

 private:
  void ensureOwner(const URI& uri) PLENKOR_REQUIRES(mSequence);

  mutable Sequence mSequence;
  DownloadRequestQueue mQueue PLENKOR_GUARDED_BY(mSequence);
  ItemMap mRunning PLENKOR_GUARDED_BY(mSequence);
  std::map<URI, std::shared_ptr<TaskOwner>, UriTextLess> mOwners PLENKOR_GUARDED_BY(mSequence);
  OwnedWorkFailed mOwnedWorkFailed PLENKOR_NOT_GUARDED("set once, before any download runs");
  ItemMap mCancelling PLENKOR_GUARDED_BY(mSequence);
  ItemMap mPaused PLENKOR_GUARDED_BY(mSequence);
  std::vector<DownloadItem> mPausedOrder PLENKOR_GUARDED_BY(mSequence);
  std::set<URI, UriTextLess> mStarted PLENKOR_GUARDED_BY(mSequence);
};

}  // namespace plenkor
