// A packet reader's pass over bad segments: ones that never arrived whole,
// arrived but could not be made into packets, or were made into packets the
// decoder refuses. The ones after such a segment may well play, so it is
// passed over (told in a warning and a metric) and the controller loads on.
// The run of such segments since audio was last decoded is kept: once it
// would hold 10 s of audio, or at the manifest's last fragment, the segment
// fails the track instead. Main thread only, as its reader.
#pragma once

#include "decode/Fragment.h"

#include <cstdint>

namespace plenkor {

class Error;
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
  // `fragment` was built, but the decoder refuses its audio (`error`): true
  // when the rest of it is to be passed over, false when it must fail the
  // track. The same rules as for a segment that cannot be built.
  bool passOverUndecodable(const Fragment& fragment, const Error& error,
                           const TrackManifest* manifest);
  // Audio was decoded: the run ends.
  void endRun() { mRunMs = 0; }

 private:
  // Tells and counts the pass over `fragment`; false when the track fails.
  bool admit(const Fragment& fragment, const Error& error, const TrackManifest* manifest,
             const char* why);

  PrebufferController* mController;
  // Audio of the segments passed over since the last one that was built.
  int64_t mRunMs = 0;
};

}  // namespace plenkor
