// The inbox of reported metrics events, and the events held until the
// reporter's stored list has been read.
#include "services/NevrinMetricsReporterInbox.h"

namespace plenkor {

bool NevrinMetricsReporterInbox::add(const MetricsEvent& event) {
  // A plain copy: every value an event carries is in its four fields.
  MutexLock lock(mMutex);
  const bool filingPosted = !mInbox.empty();
  mInbox.emplace_back(event, event.isDownloadEvent());
  return !filingPosted;
}

std::vector<NevrinMetricsReporterInbox::Entry> NevrinMetricsReporterInbox::takeAll() {
  std::vector<Entry> events;
  {
    MutexLock lock(mMutex);
    events.swap(mInbox);
  }
  return events;
}

void NevrinMetricsReporterInbox::holdUntilListLoaded(const std::vector<Entry>& events) {
  mHeld.insert(mHeld.end(), events.begin(), events.end());
}

std::vector<NevrinMetricsReporterInbox::Entry> NevrinMetricsReporterInbox::takeHeld() {
  std::vector<Entry> held;
  held.swap(mHeld);
  return held;
}

}  // namespace plenkor
