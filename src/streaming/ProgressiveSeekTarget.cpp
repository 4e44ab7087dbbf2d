#include "streaming/ProgressiveSeekTarget.h"

#include "streaming/PrebufferController.h"

namespace plenkor {

ProgressiveSeekTarget::ProgressiveSeekTarget(PrebufferController* controller)
    : mController(controller) {}

void ProgressiveSeekTarget::remember(int64_t offsetMs) {
  mTarget = Target{mController->getTrackURI(), offsetMs};
  mController->setSeekTarget(offsetMs);
  mController->clearBuffer();
  // The download may have paused with the buffer full: it goes on towards
  // the target, as a drained buffer would have it go on.
  mController->loadMoreIfNeeded();
}

bool ProgressiveSeekTarget::accepts(const Fragment& fragment) {
  if (!mTarget) return true;
  const int64_t offset = mTarget->offsetMs;
  if (offset >= fragment.getStartTimeMs() && offset <= fragment.getEndTimeMs()) {
    mTarget.reset();
    return true;
  }
  return false;
}

}  // namespace plenkor
