// Warms the decoder up for a fragment the reader moved into that starts in
// the middle of the stream (one that follows a warm-up): the last packet of
// the fragment before it, at the same quality, is decoded first, so that the
// entered fragment's first frame sounds as in a decode from the start. The
// packets come from the prebuffer controller. Main thread only, as its reader.
#pragma once

#include "decode/Fragment.h"

#include <cstdint>

namespace plenkor {

class PrebufferController;

class CodecWarmUp {
 public:
  // The controller outlives this.
  explicit CodecWarmUp(PrebufferController* controller);

  // `entered` is fragment `index`; `seeking` only words the log record when
  // the fragment before cannot be had. False when the decoder was not warmed
  // (no fragment before, or it did not decode).
  bool warmUpBefore(const Fragment& entered, uint32_t index, bool seeking) const;
  // The fragment before `entered` (fragment `index`) that warmUpBefore
  // decodes, taken from the controller; empty (logged) when there is none.
  Fragment::Ptr takeFragmentBefore(const Fragment& entered, uint32_t index, bool seeking) const;

 private:
  PrebufferController* mController;
};

}  // namespace plenkor
