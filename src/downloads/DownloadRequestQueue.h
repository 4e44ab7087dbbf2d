// The downloads waiting to start, by priority and then by age.
#pragma once

#include "downloads/DownloadItem.h"

#include <cstddef>
#include <string>
#include <vector>

namespace plenkor {

// A heap in one array: the smaller mPriority first, then the earlier
// mQueuedTime. A request of priority 2 may not start while the network
// source is "OTA"; the eligibility is asked anew on every call. Not locked:
// it lives in the download ledger, which only the download sequence touches. Track URI texts are
// mTrackUri printed whole.
class DownloadRequestQueue {
 public:
  void push(const DownloadItem& item);
  // The first request, removed; the empty item when there is none or it may
  // not start now.
  DownloadItem pop();
  // The first request in array order with that track URI text, removed
  // whatever the network (a cancel or pause must hold on any network); the
  // empty item when there is none.
  DownloadItem remove(const std::string& trackUri);
  bool contains(const std::string& trackUri) const;
  // Also true when the first request may not start now.
  bool empty() const;
  // Every queued request, whether or not it may start.
  size_t size() const { return mHeap.size(); }
  // Every queued request, in no particular order.
  const std::vector<DownloadItem>& items() const { return mHeap; }

  static bool isEligible(const DownloadItem& item);

 private:
  std::vector<DownloadItem> mHeap;
};

}  // namespace plenkor
