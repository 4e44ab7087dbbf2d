/*
 * Keeps the waiting downloads in a heap ordered by startsLater, so that push and pop need not
 * sort, while lookups by track URI scan the array. Both pop and empty judge only the front
 * request's eligibility.
 */
#include "downloads/DownloadRequestQueue.h"

#include "network/NetworkStatus.h"

#include <algorithm>

namespace plenkor {

namespace {

constexpr int32_t kMobileOnlyPriority = 2;

// The heap's "less": true when b starts before a, so that the front of a
// standard max-heap is the request that starts first.
bool startsLater(const DownloadItem& a, const DownloadItem& b) {
  // Time decides only between equal priorities: priority 1 queued at 50 starts before priority 2
  // queued at 10.
  if (a.mPriority != b.mPriority) return a.mPriority > b.mPriority;
  return a.mQueuedTime > b.mQueuedTime;
}

}  // namespace

bool DownloadRequestQueue::isEligible(const DownloadItem& item) {
  return item.mPriority != kMobileOnlyPriority || NetworkStatus::getNetworkSource() != "OTA";
}

void DownloadRequestQueue::push(const DownloadItem& item) {
  mHeap.push_back(item);
  std::push_heap(mHeap.begin(), mHeap.end(), startsLater);
}

DownloadItem DownloadRequestQueue::pop() {
  // An ineligible front holds back the requests behind it too: priority 3 waits behind priority 2
  // while the source is "OTA".
  if (mHeap.empty() || !isEligible(mHeap.front())) return DownloadItem();
  std::pop_heap(mHeap.begin(), mHeap.end(), startsLater);
  DownloadItem first = std::move(mHeap.back());
  mHeap.pop_back();
  return first;
}

DownloadItem DownloadRequestQueue::remove(const std::string& trackUri) {
  auto found = std::find_if(mHeap.begin(), mHeap.end(), [&](const DownloadItem& item) {
    return item.mTrackUri.toString() == trackUri;
  });
  if (found == mHeap.end()) return DownloadItem();
  DownloadItem removed = std::move(*found);
  mHeap.erase(found);
  // Erasing from the middle shifts the later elements and can break the heap order that push_heap
  // and pop_heap require.
  std::make_heap(mHeap.begin(), mHeap.end(), startsLater);
  return removed;
}

bool DownloadRequestQueue::contains(const std::string& trackUri) const {
  return std::any_of(mHeap.begin(), mHeap.end(), [&](const DownloadItem& item) {
    return item.mTrackUri.toString() == trackUri;
  });
}

bool DownloadRequestQueue::empty() const { return mHeap.empty() || !isEligible(mHeap.front()); }

}  // namespace plenkor
