// The coordinator's downloads by state, under the engine's lock.
#include "downloads/DownloadLedger.h"

#include "core/Log.h"
#include "network/Client.h"

#include <algorithm>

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

size_t DownloadLedger::queuedCount() const {
  BaseLock::Guard held(mLock);
  return mQueue.size();
}

DownloadItem* DownloadLedger::running(const URI& uri) {
  BaseLock::Guard held(mLock);
  return itemIn(mRunning, uri);
}

bool DownloadLedger::isRunning(const URI& uri) const {
  BaseLock::Guard held(mLock);
  return mRunning.count(uri) != 0;
}

size_t DownloadLedger::runningCount() const {
  BaseLock::Guard held(mLock);
  return mRunning.size();
}

std::set<std::string> DownloadLedger::runningIds() const {
  BaseLock::Guard held(mLock);
  std::set<std::string> ids;
  for (const auto& entry : mRunning) ids.insert(entry.first.toString());
  return ids;
}

DownloadLedger::ItemMap DownloadLedger::runningItems() const {
  BaseLock::Guard held(mLock);
  return mRunning;
}

DownloadItem DownloadLedger::runningCopy(const URI& uri) const {
  BaseLock::Guard held(mLock);
  const DownloadItem* item = itemIn(mRunning, uri);
  return item ? *item : DownloadItem();
}

void DownloadLedger::addRunning(const DownloadItem& item) {
  BaseLock::Guard held(mLock);
  mRunning.emplace(item.mTrackUri, item);
}

void DownloadLedger::replaceRunning(const DownloadItem& item) {
  BaseLock::Guard held(mLock);
  mRunning.erase(item.mTrackUri);
  mRunning.emplace(item.mTrackUri, item);
}

void DownloadLedger::eraseRunning(const URI& uri) {
  BaseLock::Guard held(mLock);
  mRunning.erase(uri);
}

const DownloadItem* DownloadLedger::paused(const URI& uri) const {
  BaseLock::Guard held(mLock);
  return itemIn(mPaused, uri);
}

bool DownloadLedger::isPaused(const URI& uri) const {
  BaseLock::Guard held(mLock);
  return mPaused.count(uri) != 0;
}

size_t DownloadLedger::pausedCount() const {
  BaseLock::Guard held(mLock);
  return mPaused.size();
}

DownloadLedger::ItemMap DownloadLedger::pausedItems() const {
  BaseLock::Guard held(mLock);
  return mPaused;
}

std::vector<DownloadItem> DownloadLedger::pausedInOrder() const {
  BaseLock::Guard held(mLock);
  return mPausedOrder;
}

void DownloadLedger::addPaused(const DownloadItem& item) {
  BaseLock::Guard held(mLock);
  mPaused.erase(item.mTrackUri);
  mPaused.emplace(item.mTrackUri, item);
  mPausedOrder.push_back(item);
}

void DownloadLedger::erasePaused(const std::string& downloadId) {
  BaseLock::Guard held(mLock);
  mPausedOrder.erase(std::remove_if(mPausedOrder.begin(), mPausedOrder.end(),
                                    [&](const DownloadItem& each) {
                                      return each.mTrackUri.toString() == downloadId;
                                    }),
                     mPausedOrder.end());
  mPaused.erase(URI(downloadId));
}

const DownloadItem* DownloadLedger::cancelling(const URI& uri) const {
  BaseLock::Guard held(mLock);
  return itemIn(mCancelling, uri);
}

bool DownloadLedger::isCancelling(const URI& uri) const {
  BaseLock::Guard held(mLock);
  return mCancelling.count(uri) != 0;
}

void DownloadLedger::addCancelling(const DownloadItem& item) {
  BaseLock::Guard held(mLock);
  mCancelling.erase(item.mTrackUri);
  mCancelling.emplace(item.mTrackUri, item);
}

void DownloadLedger::eraseCancelling(const URI& uri) {
  BaseLock::Guard held(mLock);
  mCancelling.erase(uri);
}

void DownloadLedger::noteStarted(const URI& uri) {
  BaseLock::Guard held(mLock);
  mStarted.insert(uri);
}

void DownloadLedger::forgetStarted(const URI& uri) {
  BaseLock::Guard held(mLock);
  mStarted.erase(uri);
}

bool DownloadLedger::wasStarted(const URI& uri) const {
  BaseLock::Guard held(mLock);
  return mStarted.count(uri) != 0;
}

bool DownloadLedger::anyItem(const std::function<bool(const DownloadItem&)>& matches) const {
  BaseLock::Guard held(mLock);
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
    ENGINE_LOG(info) << "Download for " << uri.toString() << pausedText;
    return nullptr;
  }
  const auto found = mRunning.find(uri);
  if (found != mRunning.end()) return &found->second;
  if (warn) {
    ENGINE_LOG(warning) << missingText << uri.toString();
  } else {
    ENGINE_LOG(error) << missingText << uri.toString();
  }
  Http::Client::cancel(request);
  return nullptr;
}

}  // namespace plenkor
