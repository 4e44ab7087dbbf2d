#include "streaming/NextFragmentNotice.h"

namespace plenkor {

void NextFragmentNotice::fragmentBuffered() {
  if (!mRequested) return;
  // Cleared before the signal, so that a listener can request again from inside it.
  mRequested = false;
  mSignal();
}

}  // namespace plenkor
