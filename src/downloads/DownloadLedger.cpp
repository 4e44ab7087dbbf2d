// The coordinator's downloads by state, owned by the download sequence.
#include "downloads/DownloadLedger.h"

#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "downloads/DownloadSequence.h"
#include "network/Client.h"

#include <algorithm>
#include <cstdlib>

namespace plenkor {

namespace {

// The item of the map with that URI; null when there is none.
template <typename Map>
auto itemIn(Map& items, const URI& uri) -> decltype(&items.begin()->second) {
  const auto found = items.find(uri);
  return found == items.end() ? nullptr : &found->second;
}

}  // namespace

size_t UriTextHash::operator()(const URI& uri) const {
  return std::hash<std::string>()(uri.toString());
}

void DownloadLedger::assertOnSequence() const {
  PLENKOR_ASSERT_THREAD(Dispatcher::kDownloadThread,
                        "The download ledger is touched only on the download sequence");
}

void DownloadLedger::assertOnSequence(const Sequence& sequence) const {
#ifdef PLENKOR_CHECK_THREADS
  // A step handed another ledger's sequence would change that one's
  // downloads: stop where it happens rather than corrupt either ledger.
  if (&sequence != &mSequence) {
    ENGINE_LOG(error) << "Sequence check failed: a download ledger step was handed another ledger";
    std::abort();
  }
#else
  static_cast<void>(sequence);
#endif
  assertOnSequence();
}

size_t DownloadLedger::queuedCount() const {
  return download_sequence::ask([this] {
    assertOnSequence();
    return queuedCountOnSequence();
  });
}

size_t DownloadLedger::queuedCountOnSequence() const { return mQueue.size(); }

DownloadItem* DownloadLedger::running(const URI& uri) { return itemIn(mRunning, uri); }

bool DownloadLedger::isRunning(const URI& uri) const { return mRunning.count(uri) != 0; }

size_t DownloadLedger::runningCount() const { return mRunning.size(); }

std::set<std::string> DownloadLedger::runningIds() const {
  return download_sequence::ask([this] {
    assertOnSequence();
    return runningIdsOnSequence();
  });
}

std::set<std::string> DownloadLedger::runningIdsOnSequence() const {
  std::set<std::string> ids;
  for (const auto& entry : mRunning) ids.insert(entry.first.toString());
  return ids;
}

DownloadLedger::ItemMap DownloadLedger::runningItems() const { return mRunning; }

DownloadItem DownloadLedger::runningCopy(const URI& uri) const {
  return download_sequence::ask([this, uri] {
    assertOnSequence();
    return runningCopyOnSequence(uri);
  });
}

DownloadItem DownloadLedger::runningCopyOnSequence(const URI& uri) const {
  const DownloadItem* item = itemIn(mRunning, uri);
  return item ? *item : DownloadItem();
}

void DownloadLedger::addRunning(const DownloadItem& item) {
  if (mRunning.emplace(item.mTrackUri, item).second) ensureOwner(item.mTrackUri);
}

void DownloadLedger::ensureOwner(const URI& uri) {
  if (mOwners.count(uri) != 0) return;
  const OwnedWorkFailed failed = mOwnedWorkFailed;
  mOwners.emplace(uri, std::make_shared<TaskOwner>([failed, uri](const std::string& what) {
                    if (failed) failed(uri, what);
                  }));
}

std::weak_ptr<TaskOwner> DownloadLedger::ownerOf(const URI& uri) const {
  const auto found = mOwners.find(uri);
  return found != mOwners.end() ? std::weak_ptr<TaskOwner>(found->second)
                                : std::weak_ptr<TaskOwner>();
}

void DownloadLedger::replaceRunning(const DownloadItem& item) {
  download_sequence::ask([this, item] {
    assertOnSequence();
    replaceRunningOnSequence(item);
  });
}

void DownloadLedger::replaceRunningOnSequence(const DownloadItem& item) {
  mRunning.erase(item.mTrackUri);
  mRunning.emplace(item.mTrackUri, item);
  ensureOwner(item.mTrackUri);
}

void DownloadLedger::eraseRunning(const URI& uri) {
  download_sequence::ask([this, uri] {
    assertOnSequence();
    eraseRunningOnSequence(uri);
  });
}

void DownloadLedger::eraseRunningOnSequence(const URI& uri) {
  mRunning.erase(uri);
  // Its late tasks belong to no one: a failure of theirs ends nothing.
  mOwners.erase(uri);
}

const DownloadItem* DownloadLedger::paused(const URI& uri) const { return itemIn(mPaused, uri); }

bool DownloadLedger::isPaused(const URI& uri) const { return mPaused.count(uri) != 0; }

size_t DownloadLedger::pausedCount() const { return mPaused.size(); }

DownloadLedger::ItemMap DownloadLedger::pausedItems() const { return mPaused; }

std::vector<DownloadItem> DownloadLedger::pausedInOrder() const { return mPausedOrder; }

void DownloadLedger::addPaused(const DownloadItem& item) {
  download_sequence::ask([this, item] {
    assertOnSequence();
    addPausedOnSequence(item);
  });
}

void DownloadLedger::addPausedOnSequence(const DownloadItem& item) {
  mPaused.erase(item.mTrackUri);
  mPaused.emplace(item.mTrackUri, item);
  mPausedOrder.push_back(item);
}

void DownloadLedger::erasePaused(const std::string& downloadId) {
  download_sequence::ask([this, downloadId] {
    assertOnSequence();
    erasePausedOnSequence(downloadId);
  });
}

void DownloadLedger::erasePausedOnSequence(const std::string& downloadId) {
  mPausedOrder.erase(std::remove_if(mPausedOrder.begin(), mPausedOrder.end(),
                                    [&](const DownloadItem& each) {
                                      return each.mTrackUri.toString() == downloadId;
                                    }),
                     mPausedOrder.end());
  mPaused.erase(URI(downloadId));
}

const DownloadItem* DownloadLedger::cancelling(const URI& uri) const {
  return itemIn(mCancelling, uri);
}

bool DownloadLedger::isCancelling(const URI& uri) const { return mCancelling.count(uri) != 0; }

void DownloadLedger::addCancelling(const DownloadItem& item) {
  mCancelling.erase(item.mTrackUri);
  mCancelling.emplace(item.mTrackUri, item);
}

void DownloadLedger::eraseCancelling(const URI& uri) { mCancelling.erase(uri); }

void DownloadLedger::noteStarted(const URI& uri) { mStarted.insert(uri); }

void DownloadLedger::forgetStarted(const URI& uri) { mStarted.erase(uri); }

bool DownloadLedger::wasStarted(const URI& uri) const { return mStarted.count(uri) != 0; }

bool DownloadLedger::anyItem(const std::function<bool(const DownloadItem&)>& matches) const {
  const auto inMap = [&](const ItemMap& items) {
    return std::any_of(items.begin(), items.end(),
                       [&](const auto& entry) { return matches(entry.second); });
  };
  const std::vector<DownloadItem>& queued = mQueue.items();
  return inMap(mRunning) || inMap(mPaused) || inMap(mCancelling) ||
         std::any_of(queued.begin(), queued.end(), matches);
}

DownloadItem* DownloadLedger::relayTarget(const URI& uri, const Http::Request& request,
                                          bool cancelled, const char* pausedText, bool warn,
                                          const char* missingText) {
  // The engine's own stop (pause or cancel) has already moved the item.
  if (cancelled || mPaused.count(uri) != 0) {
    ENGINE_LOG(info) << "Download for " << uri << pausedText;
    return nullptr;
  }
  const auto found = mRunning.find(uri);
  if (found != mRunning.end()) return &found->second;
  if (warn) {
    ENGINE_LOG(warning) << missingText << uri;
  } else {
    ENGINE_LOG(error) << missingText << uri;
  }
  Http::Client::cancel(request);
  return nullptr;
}

}  // namespace plenkor
