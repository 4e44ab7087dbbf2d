/*
 * Keeps at most one slot on the controller's signal by disconnecting the old one before connecting
 * the next; a null controller gets none.
 */
#include "streaming/BufferReadyStep.h"

#include "streaming/PrebufferController.h"

namespace plenkor {

BufferReadyStep::BufferReadyStep(PrebufferController* controller) : mController(controller) {}

void BufferReadyStep::set(std::function<void()> step) {
  mConnection.disconnect();
  if (mController) mConnection = mController->mBufferReadySignal.connect(step);
}

void BufferReadyStep::clear() { mConnection.disconnect(); }

}  // namespace plenkor
