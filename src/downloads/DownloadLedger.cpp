// The coordinator's downloads by state, owned by the download sequence.
#include "downloads/DownloadLedger.h"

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

void DownloadLedger::assertOnSequence(const Sequence& held) const {
#ifdef PLENKOR_CHECK_THREADS
  // A …Locked form handed another ledger's sequence would change that one's
  // downloads: stop where it happens rather than corrupt either ledger.
  if (&held != &mSequence) {
    ENGINE_LOG(error) << "Sequence check failed: a download ledger step was handed another ledger";
    std::abort();
  }
#else
  static_cast<void>(held);
#endif
  assertOnSequence();
}

size_t DownloadLedger::queuedCount() const {
  return download_sequence::ask([this] {
    assertOnSequence();
    return queuedCountLocked();
  });
}

size_t DownloadLedger::queuedCountLocked() const { return mQueue.size(); }

DownloadItem* DownloadLedger::runningLocked(const URI& uri) { return itemIn(mRunning, uri); }

bool DownloadLedger::isRunningLocked(const URI& uri) const { return mRunning.count(uri) != 0; }

size_t DownloadLedger::runningCountLocked() const { return mRunning.size(); }

std::set<std::string> DownloadLedger::runningIds() const {
  return download_sequence::ask([this] {
    assertOnSequence();
    return runningIdsLocked();
  });
}

std::set<std::string> DownloadLedger::runningIdsLocked() const {
  std::set<std::string> ids;
  for (const auto& entry : mRunning) ids.insert(entry.first.toString());
  return ids;
}

DownloadLedger::ItemMap DownloadLedger::runningItemsLocked() const { return mRunning; }

DownloadItem DownloadLedger::runningCopy(const URI& uri) const {
  return download_sequence::ask([this, uri] {
    assertOnSequence();
    return runningCopyLocked(uri);
  });
}

DownloadItem DownloadLedger::runningCopyLocked(const URI& uri) const {
  const DownloadItem* item = itemIn(mRunning, uri);
  return item ? *item : DownloadItem();
}

void DownloadLedger::addRunningLocked(const DownloadItem& item) {
  mRunning.emplace(item.mTrackUri, item);
}

void DownloadLedger::replaceRunning(const DownloadItem& item) {
  download_sequence::ask([this, item] {
    assertOnSequence();
    replaceRunningLocked(item);
  });
}

void DownloadLedger::replaceRunningLocked(const DownloadItem& item) {
  mRunning.erase(item.mTrackUri);
  mRunning.emplace(item.mTrackUri, item);
}

void DownloadLedger::eraseRunning(const URI& uri) {
  download_sequence::ask([this, uri] {
    assertOnSequence();
    eraseRunningLocked(uri);
  });
}

void DownloadLedger::eraseRunningLocked(const URI& uri) { mRunning.erase(uri); }

const DownloadItem* DownloadLedger::pausedLocked(const URI& uri) const {
  return itemIn(mPaused, uri);
}

bool DownloadLedger::isPausedLocked(const URI& uri) const { return mPaused.count(uri) != 0; }

size_t DownloadLedger::pausedCountLocked() const { return mPaused.size(); }

DownloadLedger::ItemMap DownloadLedger::pausedItemsLocked() const { return mPaused; }

std::vector<DownloadItem> DownloadLedger::pausedInOrderLocked() const { return mPausedOrder; }

void DownloadLedger::addPaused(const DownloadItem& item) {
  download_sequence::ask([this, item] {
    assertOnSequence();
    addPausedLocked(item);
  });
}

void DownloadLedger::addPausedLocked(const DownloadItem& item) {
  mPaused.erase(item.mTrackUri);
  mPaused.emplace(item.mTrackUri, item);
  mPausedOrder.push_back(item);
}

void DownloadLedger::erasePaused(const std::string& downloadId) {
  download_sequence::ask([this, downloadId] {
    assertOnSequence();
    erasePausedLocked(downloadId);
  });
}

void DownloadLedger::erasePausedLocked(const std::string& downloadId) {
  mPausedOrder.erase(std::remove_if(mPausedOrder.begin(), mPausedOrder.end(),
                                    [&](const DownloadItem& each) {
                                      return each.mTrackUri.toString() == downloadId;
                                    }),
                     mPausedOrder.end());
  mPaused.erase(URI(downloadId));
}

const DownloadItem* DownloadLedger::cancellingLocked(const URI& uri) const {
  return itemIn(mCancelling, uri);
}

bool DownloadLedger::isCancellingLocked(const URI& uri) const {
  return mCancelling.count(uri) != 0;
}

void DownloadLedger::addCancellingLocked(const DownloadItem& item) {
  mCancelling.erase(item.mTrackUri);
  mCancelling.emplace(item.mTrackUri, item);
}

void DownloadLedger::eraseCancellingLocked(const URI& uri) { mCancelling.erase(uri); }

void DownloadLedger::noteStartedLocked(const URI& uri) { mStarted.insert(uri); }

void DownloadLedger::forgetStartedLocked(const URI& uri) { mStarted.erase(uri); }

bool DownloadLedger::wasStartedLocked(const URI& uri) const { return mStarted.count(uri) != 0; }

bool DownloadLedger::anyItemLocked(const std::function<bool(const DownloadItem&)>& matches) const {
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
