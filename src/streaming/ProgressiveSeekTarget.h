// A packet reader's seek on a progressive track to a time its manifest does
// not map yet: the controller is sent there with its buffer emptied, and the
// fragments it buffered before the seek reached it are passed by until one
// holds the time. Main thread only, as its reader.
#pragma once

#include "core/TrackURI.h"
#include "decode/Fragment.h"

#include <cstdint>
#include <optional>

namespace plenkor {

class PrebufferController;

class ProgressiveSeekTarget {
 public:
  // The controller outlives this.
  explicit ProgressiveSeekTarget(PrebufferController* controller);

  // Remembers `offsetMs` and sends the controller there.
  void remember(int64_t offsetMs);
  void forget() { mTarget.reset(); }
  // True when `fragment` is to be played: nothing is remembered, or it holds
  // the remembered time, which is then forgotten. False for one buffered
  // before the seek reached the controller.
  bool accepts(const Fragment& fragment);

 private:
  struct Target {
    TrackURI track;
    int64_t offsetMs = 0;
  };

  PrebufferController* mController;
  std::optional<Target> mTarget;
};

}  // namespace plenkor
