// The frames made again for a new device format: what the frame queue had
// not yet played, the frames made again before and not yet queued, and what
// the current track's decoder and filter still held, all in the new format.
// They go to the queue before anything new, and are dropped as stale once
// the queue has been flushed after they were made.
//
// Threads: main pool only, as the hand-off that owns them.
#pragma once

#include "decode/AudioDriver.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

struct AVFrame;

namespace plenkor {

class Frame;
class FrameQueue;
class FrameRemaker;
class PacketDecoder;
class Track;

class RemadeFrames {
 public:
  enum class Outcome {
    kRemade,
    // The current track's decoder and filter were drained to their end.
    kRemadeAndDrained,
    // Nothing could be made again (logged): what was taken back is lost.
    kFailed,
  };
  // Adds what the current track still holds to the remaker; true when its
  // filter was drained to its end for that.
  using DrainCurrent = std::function<bool(FrameRemaker&)>;

  // Takes back what the queue has not played and makes it again, followed
  // by the frames waiting here and then what drainCurrent adds, for
  // `format`; madeFormat is the format they were made in, when known.
  Outcome remake(FrameQueue& queue, const AudioDriver::AudioFormat& format,
                 const std::optional<AudioDriver::AudioFormat>& madeFormat,
                 const DrainCurrent& drainCurrent);
  // Adds the end of the sequence after what waits.
  void appendEnd();

  // Whether frames wait to be queued; stale ones are dropped first.
  bool pending(const FrameQueue& queue);
  // Queues what fits; true when nothing is left waiting.
  bool queueInto(FrameQueue& queue, bool useReserve);

  // Gives what the track's decoder and filter hold to the remaker, through
  // the work frame; false when there was nothing to drain.
  static bool drainTrack(Track& track, PacketDecoder& decoder, AVFrame& work,
                         FrameRemaker& remaker);

 private:
  using FramePtr = std::shared_ptr<Frame>;

  std::deque<FramePtr> mFrames;
  // The queue's flush generation when they were made.
  uint64_t mGeneration = 0;
};

}  // namespace plenkor
