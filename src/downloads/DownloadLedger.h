// Where every download of the coordinator stands: queued, running, paused or
// being cancelled, and which running ones are still being started. The jobs
// of the engine share it, and with it the engine's one lock.
//
// Threads: any. The lock is a plain, non-recursive mutex (an OwnedMutex,
// which can say who holds it): no step takes it twice. The
// …Locked methods need the lock held; a job's …Locked form that other jobs
// call takes the held lock and starts with assertHeld, so the lock-rule
// check follows a hold from one job into another. The few plain ones take it
// themselves, for callers that hold nothing, and say PLENKOR_EXCLUDES, so a
// held step that calls one fails the lock-rule check where the check can
// follow it. Download storage may answer a call at once, on the calling
// thread and under the caller's hold, or later on a thread that holds
// nothing (and a DASH parser reports inside the relay that holds the lock,
// or from such an answer): the step of such an answer goes through runHeld.
// A step that reads and then changes the ledger holds it across with a Guard
// on lock(). A pointer into the ledger is valid only while the lock is held.
// Nothing here calls the host.
#pragma once

#include "core/Mutex.h"
#include "downloads/DownloadItem.h"
#include "downloads/DownloadRequestQueue.h"

#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace plenkor {

struct UriTextHash {
  size_t operator()(const URI& uri) const;
};
struct UriTextLess {
  bool operator()(const URI& a, const URI& b) const { return a.toString() < b.toString(); }
};

class DownloadLedger {
 public:
  using ItemMap = std::unordered_map<URI, DownloadItem, UriTextHash>;

  // The lock's type, as the jobs' …Locked forms name it.
  using Lock = OwnedMutex;
  // Holds the lock for its scope; the guard the lock-rule check follows.
  using Guard = ScopedLock<Lock>;
  // Holds the lock until the guard goes (the check cannot follow it).
  Guard hold() const PLENKOR_NO_THREAD_SAFETY_ANALYSIS { return Guard(mLock); }
  // The lock itself, for a Guard that the lock-rule check follows into the
  // steps below that need it held.
  Lock& lock() const PLENKOR_THREAD_ANNOTATION(lock_returned(mLock)) { return mLock; }
  // Runs step(held) with the lock held, `held` being this ledger's lock: on
  // the hold the calling thread has already (storage answering at once, on
  // the thread of the held step that called it), else on a hold of its own
  // for the length of the step. The step starts with assertHeld(held) and
  // calls only …Locked forms.
  template <typename Step>
  void runHeld(Step&& step) const {
    if (mLock.isHeldByCurrentThread()) {
      step(static_cast<const Lock&>(mLock));
      return;
    }
    Guard held(mLock);
    step(static_cast<const Lock&>(mLock));
  }
  // The first step of a …Locked form that another job calls. Each job reaches
  // the ledger through its own context, so the check cannot tell that the
  // caller's lock is the callee's: the caller passes the lock it holds as
  // `held`, which the form REQUIRES, and this states that `held` is this
  // ledger's lock, held by the calling thread (checked when thread checks are
  // built in), so the check follows it into the form's body.
  void assertHeld(const Lock& held) const PLENKOR_THREAD_ANNOTATION(assert_capability(mLock));

  // The requests waiting for a slot.
  DownloadRequestQueue& queue() PLENKOR_REQUIRES(mLock) { return mQueue; }
  size_t queuedCount() const PLENKOR_EXCLUDES(mLock);
  size_t queuedCountLocked() const PLENKOR_REQUIRES(mLock);

  // Running downloads: those that hold a slot.
  DownloadItem* runningLocked(const URI& uri) PLENKOR_REQUIRES(mLock);
  bool isRunningLocked(const URI& uri) const PLENKOR_REQUIRES(mLock);
  size_t runningCountLocked() const PLENKOR_REQUIRES(mLock);
  std::set<std::string> runningIds() const PLENKOR_EXCLUDES(mLock);
  std::set<std::string> runningIdsLocked() const PLENKOR_REQUIRES(mLock);
  ItemMap runningItemsLocked() const PLENKOR_REQUIRES(mLock);
  // A copy of the running item; the empty item when there is none.
  DownloadItem runningCopy(const URI& uri) const PLENKOR_EXCLUDES(mLock);
  DownloadItem runningCopyLocked(const URI& uri) const PLENKOR_REQUIRES(mLock);
  // Enters the item unless one with its URI runs already.
  void addRunningLocked(const DownloadItem& item) PLENKOR_REQUIRES(mLock);
  // Enters the item in place of the one with its URI.
  void replaceRunning(const DownloadItem& item) PLENKOR_EXCLUDES(mLock);
  void replaceRunningLocked(const DownloadItem& item) PLENKOR_REQUIRES(mLock);
  void eraseRunning(const URI& uri) PLENKOR_EXCLUDES(mLock);
  void eraseRunningLocked(const URI& uri) PLENKOR_REQUIRES(mLock);

  // Paused downloads, by URI and in the order they were paused.
  const DownloadItem* pausedLocked(const URI& uri) const PLENKOR_REQUIRES(mLock);
  bool isPausedLocked(const URI& uri) const PLENKOR_REQUIRES(mLock);
  size_t pausedCountLocked() const PLENKOR_REQUIRES(mLock);
  ItemMap pausedItemsLocked() const PLENKOR_REQUIRES(mLock);
  std::vector<DownloadItem> pausedInOrderLocked() const PLENKOR_REQUIRES(mLock);
  // Enters the item in place of a paused one with its URI, last in order.
  void addPaused(const DownloadItem& item) PLENKOR_EXCLUDES(mLock);
  void addPausedLocked(const DownloadItem& item) PLENKOR_REQUIRES(mLock);
  // Drops the id from both the map and the order.
  void erasePaused(const std::string& downloadId) PLENKOR_EXCLUDES(mLock);
  void erasePausedLocked(const std::string& downloadId) PLENKOR_REQUIRES(mLock);

  // Downloads stopped for good whose transfer has not yet ended.
  const DownloadItem* cancellingLocked(const URI& uri) const PLENKOR_REQUIRES(mLock);
  bool isCancellingLocked(const URI& uri) const PLENKOR_REQUIRES(mLock);
  void addCancellingLocked(const DownloadItem& item) PLENKOR_REQUIRES(mLock);
  void eraseCancellingLocked(const URI& uri) PLENKOR_REQUIRES(mLock);

  // Running downloads whose start steps are under way.
  void noteStartedLocked(const URI& uri) PLENKOR_REQUIRES(mLock);
  void forgetStartedLocked(const URI& uri) PLENKOR_REQUIRES(mLock);
  bool wasStartedLocked(const URI& uri) const PLENKOR_REQUIRES(mLock);

  // Whether any download the ledger knows, in any state, matches.
  bool anyItemLocked(const std::function<bool(const DownloadItem&)>& matches) const
      PLENKOR_REQUIRES(mLock);

  // The running download a transfer callback is for; null, after a log line,
  // for a paused (or cancelled, as `cancelled` says) one, and null after the
  // log line and the cancel of the request for one known nowhere. The
  // pointer is valid while the lock is held.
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
      PLENKOR_REQUIRES(mLock);

 private:
  mutable Lock mLock;
  DownloadRequestQueue mQueue PLENKOR_GUARDED_BY(mLock);
  ItemMap mRunning PLENKOR_GUARDED_BY(mLock);
  ItemMap mCancelling PLENKOR_GUARDED_BY(mLock);
  ItemMap mPaused PLENKOR_GUARDED_BY(mLock);
  std::vector<DownloadItem> mPausedOrder PLENKOR_GUARDED_BY(mLock);
  std::set<URI, UriTextLess> mStarted PLENKOR_GUARDED_BY(mLock);
};

}  // namespace plenkor
