// A packet reader's pass over bad segments: ones that never arrived whole,
// arrived but could not be made into packets, or were made into packets the
// decoder refuses. The ones after such a segment may well play, so it is
// passed over (told in a warning and a metric) and the controller loads on;
// of a segment the decoder refuses, only the packets it refuses are passed
// over, as a plain file's fragment is far longer than a bad stretch of it.
// The run of audio passed over since audio was last decoded is kept: once it
// would hold 10 s, the track fails instead. A bad segment at either end of
// the track is passed over as one in the middle is: the track then starts
// at the segment after it, or ends before it. Main thread only, as its
// reader.
#pragma once

#include "core/Error.h"
#include "core/TrackURI.h"
#include "decode/Fragment.h"
#include "decode/FragmentLocator.h"

#include <cstddef>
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
  // A first fragment that cannot be built, passed over as a later one would
  // be, while another follows it: true when the track starts at the next.
  bool passOverFirst(Fragment::Ptr& failed, const Error& error, const TrackManifest* manifest);
  // The track's first fragment was passed over: it starts at a later one.
  bool passedOverFirst() const { return mPassedOverFirst; }
  // `fragment` was built, but the decoder refuses a packet of it, starting
  // at `startMs` and holding `lostUs` microseconds of audio, with `error`: true when the packet is
  // passed over, false when it must fail the track (`last`: it is the track's last packet, which
  // tells them at once). The refused packets of one fragment are told
  // together, as one bad segment.
  bool passOverUndecodable(const Fragment& fragment, int64_t startMs, int64_t lostUs, bool last,
                           const Error& error, const TrackManifest* manifest);
  // Tells that the fragment at `index` of `manifest` (the one `track` plays)
  // was passed over, `why`, `spanMs` of audio with `error`: one warning and
  // one metric. For loaders that pass over segments of their own accord.
  static void tellSkipped(const TrackURI& track, const TrackManifest* manifest, int32_t index,
                          int32_t qualityIndex, int64_t spanMs, const Error& error,
                          const char* why);
  // Audio of the fragment at `decodedIndex`, which ends at `decodedEndMs`,
  // was decoded: the run ends (`atEnd`: at the track's last packet).
  void endRun(int32_t decodedIndex, bool atEnd, int64_t decodedEndMs);

 private:
  // Tells and counts the pass over `fragment`; false when the track fails.
  bool admit(const Fragment& fragment, const Error& error, const TrackManifest* manifest,
             const char* why);
  // Tells the pass over `spanMs` of audio of the fragment at `index`, found
  // at `locator`, in a warning and a metric.
  void tell(int32_t index, const FragmentLocator& locator, int64_t spanMs, const Error& error,
            const char* why) const;
  static void tell(const TrackURI& track, int32_t index, const FragmentLocator& locator,
                   int64_t spanMs, const Error& error, const char* why);
  // Tells the refused packets of one fragment not told yet.
  void tellUndecodable();

  PrebufferController* mController;
  // Where the fragment `index` of `manifest` lies: the last fragment's start
  // moves as far as the audio decoded last was found from the manifest's
  // times, which may be rounder than the segments' own. Throws
  // std::out_of_range for an index the manifest does not hold.
  FragmentLocator locate(const TrackManifest& manifest, int32_t index, int32_t qualityIndex) const;

  // Audio passed over since audio was last decoded, in microseconds.
  int64_t mRunUs = 0;
  // The fragment whose audio was decoded last (-1: none yet), and where that
  // audio ends.
  int32_t mDecodedIndex = -1;
  int64_t mDecodedEndMs = 0;
  // The fragment whose refused packets are not told yet (-1: none), where
  // it lies, their audio and the decoder's error.
  int32_t mUndecodableIndex = -1;
  FragmentLocator mUndecodableLocator;
  int64_t mUndecodableUs = 0;
  // How many packets it holds, and how many of them were refused.
  size_t mUndecodablePackets = 0;
  size_t mUndecodableRefused = 0;
  // The time from the first refused packet's start to the last one's end.
  int64_t mUndecodableFromUs = 0;
  int64_t mUndecodableToUs = 0;
  Error mUndecodableError{Error::kNoError};
  bool mPassedOverFirst = false;
};

}  // namespace plenkor
