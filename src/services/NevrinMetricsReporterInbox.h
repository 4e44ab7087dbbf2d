// Where reported metrics events wait to be filed into batches: the inbox that
// report fills from any thread and one IO task empties, and the events that
// arrive before the reporter's stored list of batches has been read, which
// wait, in order, until it has (or cannot be).
#pragma once

#include "core/Mutex.h"
#include "core/Sequence.h"
#include "metrics/MetricsEvent.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace plenkor {

class NevrinMetricsReporterInbox {
 public:
  // An event and whether it is a download event (an "MTSBatch" one).
  using Entry = std::pair<MetricsEvent, bool>;

  // Any thread. True when the inbox was empty: the caller posts the task
  // that files it, which then takes every event that came meanwhile.
  bool add(const MetricsEvent& event);
  std::vector<Entry> takeAll();

  bool isListLoaded() const { return mListLoaded; }
  void markListLoaded() { mListLoaded = true; }
  // Until the list is loaded.
  void holdUntilListLoaded(const std::vector<Entry>& events) PLENKOR_REQUIRES(IoSequence::current);
  std::vector<Entry> takeHeld() PLENKOR_REQUIRES(IoSequence::current);

 private:
  // Reported events not yet filed, in order.
  Mutex mMutex;
  std::vector<Entry> mInbox PLENKOR_GUARDED_BY(mMutex);
  // Set once the stored list has been read (or cannot be); events that
  // arrive before wait in mHeld.
  std::atomic<bool> mListLoaded{false};
  std::vector<Entry> mHeld PLENKOR_GUARDED_BY(IoSequence::current);
};

}  // namespace plenkor
