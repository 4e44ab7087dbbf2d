// The coordinator's downloads by state, owned by the download sequence.
#include "downloads/DownloadLedger.h"

#include "core/Dispatcher.h"
#include "core/Log.h"
#include "downloads/DownloadSequence.h"
#include "network/Client.h"

#include <algorithm>

namespace plenkor {

namespace {

// A copy of the item of the map with that URI; none when there is none.
std::optional<DownloadItem> itemIn(const DownloadLedger::ItemMap& items, const URI& uri) {
  const auto found = items.find(uri);
  if (found == items.end()) return std::nullopt;
  return found->second;
}

}  // namespace

// Hashes the whole text, so URIs that compare equal must also have equal text, or a look-up could
// miss its entry.
size_t UriTextHash::operator()(const URI& uri) const {
  return std::hash<std::string>()(uri.toString());
}

// The queue belongs to the download sequence, so the question is put there through ask. The twin
// ending in OnSequence does the reading and is for code that already runs there; the other pairs
// below work the same way.
size_t DownloadLedger::queuedCount() const {
  return download_sequence::ask([this](const DownloadTurn&) PLENKOR_REQUIRES(
                                    DownloadSequence::current) { return queuedCountOnSequence(); });
}

size_t DownloadLedger::queuedCountOnSequence() const { return mQueue.size(); }

// The result is a copy: changes made to it do not reach the ledger. changeRunning edits the stored
// item.
std::optional<DownloadItem> DownloadLedger::running(const URI& uri) const {
  return itemIn(mRunning, uri);
}

// `change` gets the stored item by reference and is not called when the URI is not running. It
// must leave mTrackUri alone, because the map key would not follow.
bool DownloadLedger::changeRunning(const URI& uri,
                                   const std::function<void(DownloadItem&)>& change) {
  const auto found = mRunning.find(uri);
  if (found == mRunning.end()) return false;
  change(found->second);
  return true;
}

bool DownloadLedger::isRunning(const URI& uri) const { return mRunning.count(uri) != 0; }

size_t DownloadLedger::runningCount() const { return mRunning.size(); }

std::set<std::string> DownloadLedger::runningIds() const {
  return download_sequence::ask([this](const DownloadTurn&) PLENKOR_REQUIRES(
                                    DownloadSequence::current) { return runningIdsOnSequence(); });
}

std::set<std::string> DownloadLedger::runningIdsOnSequence() const {
  std::set<std::string> ids;
  for (const auto& entry : mRunning) ids.insert(entry.first.toString());
  return ids;
}

DownloadLedger::ItemMap DownloadLedger::runningItems() const { return mRunning; }

DownloadItem DownloadLedger::runningCopy(const URI& uri) const {
  // The URI is captured by value, so the task does not depend on the caller's reference.
  return download_sequence::ask(
      [this, uri](const DownloadTurn&)
          PLENKOR_REQUIRES(DownloadSequence::current) { return runningCopyOnSequence(uri); });
}

DownloadItem DownloadLedger::runningCopyOnSequence(const URI& uri) const {
  // A URI that is not running gives the empty item, recognisable by its empty mTrackUri.
  return itemIn(mRunning, uri).value_or(DownloadItem());
}

// emplace does not overwrite: an item already running under this URI stays as it is, and its owner
// is left alone. Use replaceRunning to put in a new state.
void DownloadLedger::addRunning(const DownloadItem& item) {
  if (mRunning.emplace(item.mTrackUri, item).second) ensureOwner(item.mTrackUri);
}

// Keeps an existing owner, so weak references given out by ownerOf stay valid when the item is
// replaced.
void DownloadLedger::ensureOwner(const URI& uri) {
  if (mOwners.count(uri) != 0) return;
  // Copied into the owner's callback, which therefore does not refer back to the ledger.
  const OwnedWorkFailed failed = mOwnedWorkFailed;
  mOwners.emplace(uri, std::make_shared<TaskOwner>([failed, uri](const std::string& what) {
                    if (failed) failed(uri, what);
                  }));
}

// Tasks get only a weak reference, so they do not keep the owner alive after
// eraseRunningOnSequence drops it. For an unknown URI the result is empty and lock() gives null.
std::weak_ptr<TaskOwner> DownloadLedger::ownerOf(const URI& uri) const {
  const auto found = mOwners.find(uri);
  return found != mOwners.end() ? std::weak_ptr<TaskOwner>(found->second)
                                : std::weak_ptr<TaskOwner>();
}

void DownloadLedger::replaceRunning(const DownloadItem& item) {
  download_sequence::ask([this, item](const DownloadTurn&) PLENKOR_REQUIRES(
                             DownloadSequence::current) { replaceRunningOnSequence(item); });
}

void DownloadLedger::replaceRunningOnSequence(const DownloadItem& item) {
  // Without the erase, emplace would keep the old item. A URI that was not running is simply
  // added.
  mRunning.erase(item.mTrackUri);
  mRunning.emplace(item.mTrackUri, item);
  ensureOwner(item.mTrackUri);
}

void DownloadLedger::eraseRunning(const URI& uri) {
  download_sequence::ask([this, uri](const DownloadTurn&) PLENKOR_REQUIRES(
                             DownloadSequence::current) { eraseRunningOnSequence(uri); });
}

void DownloadLedger::eraseRunningOnSequence(const URI& uri) {
  mRunning.erase(uri);
  // Its late tasks belong to no one: a failure of theirs ends nothing.
  mOwners.erase(uri);
}

std::optional<DownloadItem> DownloadLedger::paused(const URI& uri) const {
  return itemIn(mPaused, uri);
}

bool DownloadLedger::isPaused(const URI& uri) const { return mPaused.count(uri) != 0; }

size_t DownloadLedger::pausedCount() const { return mPaused.size(); }

DownloadLedger::ItemMap DownloadLedger::pausedItems() const { return mPaused; }

std::vector<DownloadItem> DownloadLedger::pausedInOrder() const { return mPausedOrder; }

void DownloadLedger::addPaused(const DownloadItem& item) {
  download_sequence::ask([this, item](const DownloadTurn&) PLENKOR_REQUIRES(
                             DownloadSequence::current) { addPausedOnSequence(item); });
}

// Paused items are kept twice: in the map for look-up by URI and in the list for pausedInOrder. A
// change to one has to be made to the other as well.
void DownloadLedger::addPausedOnSequence(const DownloadItem& item) {
  mPaused.erase(item.mTrackUri);
  mPaused.emplace(item.mTrackUri, item);
  mPausedOrder.push_back(item);
}

void DownloadLedger::erasePaused(const std::string& downloadId) {
  download_sequence::ask([this, downloadId](const DownloadTurn&) PLENKOR_REQUIRES(
                             DownloadSequence::current) { erasePausedOnSequence(downloadId); });
}

void DownloadLedger::erasePausedOnSequence(const std::string& downloadId) {
  // Compares by URI text and removes every entry that matches, keeping the order of the rest.
  mPausedOrder.erase(std::remove_if(mPausedOrder.begin(), mPausedOrder.end(),
                                    [&](const DownloadItem& each) {
                                      return each.mTrackUri.toString() == downloadId;
                                    }),
                     mPausedOrder.end());
  mPaused.erase(URI(downloadId));
}

std::optional<DownloadItem> DownloadLedger::cancelling(const URI& uri) const {
  return itemIn(mCancelling, uri);
}

bool DownloadLedger::isCancelling(const URI& uri) const { return mCancelling.count(uri) != 0; }

void DownloadLedger::addCancelling(const DownloadItem& item) {
  // The newer copy takes the place of an earlier one, which emplace alone would keep.
  mCancelling.erase(item.mTrackUri);
  mCancelling.emplace(item.mTrackUri, item);
}

void DownloadLedger::eraseCancelling(const URI& uri) { mCancelling.erase(uri); }

// This mark is separate from the item maps: erasing a running item does not clear it, only
// forgetStarted does. Noting the same URI twice has no further effect.
void DownloadLedger::noteStarted(const URI& uri) { mStarted.insert(uri); }

void DownloadLedger::forgetStarted(const URI& uri) { mStarted.erase(uri); }

bool DownloadLedger::wasStarted(const URI& uri) const { return mStarted.count(uri) != 0; }

// Asks about running, paused, cancelling and queued items in that order and stops at the first
// match, so `matches` must not count on seeing every item.
bool DownloadLedger::anyItem(const std::function<bool(const DownloadItem&)>& matches) const {
  const auto inMap = [&](const ItemMap& items) {
    return std::any_of(items.begin(), items.end(),
                       [&](const auto& entry) { return matches(entry.second); });
  };
  const std::vector<DownloadItem>& queued = mQueue.items();
  return inMap(mRunning) || inMap(mPaused) || inMap(mCancelling) ||
         std::any_of(queued.begin(), queued.end(), matches);
}

// Finds the running item that an answer of `request` is meant for. A paused URI is tested before
// the running map, so it gets nothing even if it is also listed as running. `warn` only chooses
// the log level for a missing item.
std::optional<DownloadItem> DownloadLedger::relayTarget(const URI& uri,
                                                        const Http::Request& request,
                                                        bool cancelled, const char* pausedText,
                                                        bool warn, const char* missingText) {
  // The engine's own stop (pause or cancel) has already moved the item.
  if (cancelled || mPaused.count(uri) != 0) {
    ENGINE_LOG(info) << "Download for " << uri << pausedText;
    return std::nullopt;
  }
  const auto found = mRunning.find(uri);
  if (found != mRunning.end()) return found->second;
  if (warn) {
    ENGINE_LOG(warning) << missingText << uri;
  } else {
    ENGINE_LOG(error) << missingText << uri;
  }
  // No item is left to use the answer, so the transfer is stopped. The branch for a pause or
  // cancel above does not need this, as the engine has made that stop itself.
  Http::Client::cancel(request);
  return std::nullopt;
}

}  // namespace plenkor
