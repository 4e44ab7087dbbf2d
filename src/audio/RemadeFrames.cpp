/*
 * Rebuilds audio for a changed output format and feeds it back to the frame queue in playing
 * order. remake() replaces the waiting list with new frames and notes the queue's flush
 * generation; queueInto() then moves them over as room appears, across several calls if need be.
 * pending() has to be asked first, because it alone compares generations and drops stale frames.
 */
#include "audio/RemadeFrames.h"

#include "audio/FrameQueue.h"
#include "audio/FrameRemaker.h"
#include "core/Log.h"
#include "decode/Filter.h"
#include "decode/Frame.h"
#include "tracks/PacketDecoder.h"
#include "tracks/Track.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <exception>
#include <utility>
#include <vector>

namespace plenkor {

RemadeFrames::Outcome RemadeFrames::remake(
    FrameQueue& queue, const AudioDriver::AudioFormat& format,
    const std::optional<AudioDriver::AudioFormat>& madeFormat, const DrainCurrent& drainCurrent) {
  uint32_t playedOfFirst = 0;
  const std::vector<FramePtr> unplayed = queue.takeBackUnplayed(&playedOfFirst);
  // Read after the take-back, so only a flush later than this point makes the new frames stale.
  mGeneration = queue.flushGeneration();
  // Frames made again earlier and not yet queued come after those queued.
  std::deque<FramePtr> waiting = std::move(mFrames);
  // A moved-from deque has unspecified contents; clearing it also leaves nothing old behind if the
  // remake throws.
  mFrames.clear();
  try {
    FrameRemaker remaker(format, madeFormat);
    for (size_t index = 0; index < unplayed.size(); ++index) {
      // Only the oldest frame can be partly played: with playedOfFirst at 300, frame 0 is passed
      // 300 and the others 0.
      remaker.addQueued(*unplayed[index], index == 0 ? playedOfFirst : 0);
    }
    for (const FramePtr& frame : waiting) remaker.addQueued(*frame, 0);
    const bool drained = drainCurrent(remaker);
    for (FramePtr& frame : remaker.finish()) mFrames.push_back(std::move(frame));
    return drained ? Outcome::kRemadeAndDrained : Outcome::kRemade;
  } catch (const std::exception& exception) {
    ENGINE_LOG(error) << "Cannot make the queued audio again for the new output format: "
                      << exception.what();
    return Outcome::kFailed;
  }
}

void RemadeFrames::appendEnd() { mFrames.push_back(std::make_shared<Frame>()); }

bool RemadeFrames::pending(const FrameQueue& queue) {
  if (mFrames.empty()) return false;
  // A flush since they were made: they are stale.
  if (mGeneration != queue.flushGeneration()) {
    mFrames.clear();
    return false;
  }
  return true;
}

bool RemadeFrames::queueInto(FrameQueue& queue, bool useReserve) {
  // A frame leaves the list only after push() accepted it, so a refused one stays first for the
  // next call.
  while (!mFrames.empty() && queue.writableCount(useReserve) > 0 && queue.push(mFrames.front())) {
    mFrames.pop_front();
  }
  return mFrames.empty();
}

bool RemadeFrames::drainTrack(Track& track, PacketDecoder& decoder, AVFrame& work,
                              FrameRemaker& remaker) {
  Filter& filter = track.sound().getFilter();
  if (!filter.isReady() || filter.reachedEndOfStream()) return false;
  // The resampler's delay line goes into the graph, then the graph gives
  // out what it holds; both are rebuilt for the new format afterwards.
  if (decoder.drain(&work)) filter.addFrame(&work);
  av_frame_unref(&work);
  if (!filter.flush()) return false;
  while (filter.getFrame(&work)) {
    try {
      remaker.addPcm(work, track.getSequenceId(), track.getPlaybackPosition(), track.getDuration(),
                     track.getAudioAttributes());
    } catch (...) {
      // The work frame belongs to the caller and is reused, so its buffers are released before the
      // exception goes on.
      av_frame_unref(&work);
      throw;
    }
    av_frame_unref(&work);
  }
  return true;
}

}  // namespace plenkor
