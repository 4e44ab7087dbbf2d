// A reader that found too little buffered to go on asks to be told when the
// next fragment is buffered: the notice is given once per request, to
// whoever listens. Main thread only, as its controller.
#pragma once

#include <boost/signals2/signal.hpp>

namespace plenkor {

class NextFragmentNotice {
 public:
  // Raised once after request(), when a fragment is buffered.
  boost::signals2::signal<void()> mSignal;

  void request() { mRequested = true; }
  // A fragment was buffered: tells the listeners when it was asked for.
  void fragmentBuffered();

 private:
  bool mRequested = false;
};

}  // namespace plenkor
