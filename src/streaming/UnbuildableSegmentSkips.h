// A packet reader's pass over bad segments: ones that never arrived whole,
// arrived but could not be made into packets, or were made into packets the
// decoder refuses. The ones after such a segment may well play, so it is
// passed over (told in a warning and a metric) and the controller loads on;
// of a segment the decoder refuses, only the packets it refuses are passed
// over, as a plain file's fragment is far longer than a bad stretch of it.
// The run of audio passed over since audio was last decoded is kept: once it
// would hold 10 s, or at the manifest's last fragment (of refused packets:
// at the track's last packet), the track fails instead. Main thread only, as
// its reader.
#pragma once

#include "core/Error.h"
#include "decode/Fragment.h"
#include "decode/FragmentLocator.h"

#include <cstdint>

namespace plenkor {

class PrebufferController;
class TrackManifest;

class UnbuildableSegmentSkips {
 public:
  // The controller loads on after a pass and names the track; it outlives
  // this.
  explicit UnbuildableSegmentSkips(PrebufferController* controller);

  // `failed` is the error fragment just taken, with `error`. True when it is
  // passed over: `failed` is then emptied and the controller asked to load
  // more. False when it must fail the track.
  bool passOver(Fragment::Ptr& failed, const Error& error, const TrackManifest* manifest);
  // `fragment` was built, but the decoder refuses a packet of it, `lostMs`
  // of audio, with `error`: true when the packet is passed over, false when
  // it must fail the track (`last`: it is the track's last packet). The
  // refused packets of one fragment are told together, as one bad segment.
  bool passOverUndecodable(const Fragment& fragment, int64_t lostMs, bool last, const Error& error,
                           const TrackManifest* manifest);
  // Audio was decoded: the run ends.
  void endRun();

 private:
  // Tells and counts the pass over `fragment`; false when the track fails.
  bool admit(const Fragment& fragment, const Error& error, const TrackManifest* manifest,
             const char* why);
  // Tells the pass over `spanMs` of audio of the fragment at `index`, found
  // at `locator`, in a warning and a metric.
  void tell(int32_t index, const FragmentLocator& locator, int64_t spanMs, const Error& error,
            const char* why) const;
  // Tells the refused packets of one fragment not told yet.
  void tellUndecodable();

  PrebufferController* mController;
  // Audio passed over since audio was last decoded.
  int64_t mRunMs = 0;
  // The fragment whose refused packets are not told yet (-1: none), where
  // it lies, their audio and the decoder's error.
  int32_t mUndecodableIndex = -1;
  FragmentLocator mUndecodableLocator;
  int64_t mUndecodableMs = 0;
  Error mUndecodableError{Error::kNoError};
};

}  // namespace plenkor
