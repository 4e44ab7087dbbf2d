// The hand-over of decoded frames from the main thread to the audio
// driver's render thread, and the place where the playback position is
// observed at the moment it is heard.
//
// Two lock-free single-producer single-consumer rings: frames go from the
// main thread to the render thread, played frames come back for reuse. The
// render thread, as it consumes frames, reports track changes, progress,
// resumed playback and finished seeks, and asks for more frames when the
// queue runs low. A flush (after a seek, a skip or a clear) is only
// requested by the main thread; the render thread drops the stale frames
// itself, so read() never waits for the main thread. A flush is exact:
// every frame queued before it is dropped, whatever its position, and
// nothing queued after it.
//
// Threads: every operation but read() belongs to the main thread; read()
// to the render thread. The signals are emitted on the render thread
// (trackChanged also on the main thread by clear); their slots must post
// their work elsewhere and never block.
#pragma once

#include "audio/SpscRing.h"
#include "core/MonotonicClock.h"
#include "decode/Frame.h"

#include <plenkor/AudioAttributes.h>

#include <boost/signals2/signal.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace plenkor {

class FrameQueue {
 public:
  using FramePtr = std::shared_ptr<Frame>;
  using TimePoint = MonotonicClock::Clock::time_point;

  // Emitted when the queue has drained to the notify size.
  boost::signals2::signal<void()> framesNeeded;
  // (now, old track id, old position, old highest position, old duration,
  // new track id, new position, new attributes).
  boost::signals2::signal<void(TimePoint, int32_t, int32_t, int64_t, int32_t, int32_t, int32_t,
                               const AudioAttributes&)>
      trackChanged;
  // (track id, position in ms).
  boost::signals2::signal<void(int32_t, int64_t)> progress;

  // The frames ring holds maxSize + transitionBufferSize frames, the free
  // ring 2 x maxSize.
  FrameQueue(uint32_t maxSize, uint32_t notifySize, uint32_t transitionBufferSize);
  ~FrameQueue();
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // --- Main thread ---
  // Free slots; without the transition reserve its slots stay free.
  uint32_t writableCount(bool useTransitionReserve) const;
  bool push(const FramePtr& frame);
  // Appends as many frames from the front as fit; true when all did.
  bool pushFrames(const std::vector<FramePtr>& frames);
  // A played frame to refill; false when none is free.
  bool takeFreeFrame(FramePtr& frame);
  // Flushes; with nextTrackId 0 the current track ends at once.
  void clear(int32_t nextTrackId);
  // Flushes and places the position there.
  void flushTo(int32_t position);
  void seekTo(int32_t position, TimePoint requestTime);
  void setResumePending();
  void setStallOnNetwork(bool stalled);
  // 0 disconnects every progress slot; other values are the interval in ms.
  void setProgressInterval(int64_t milliseconds);
  int64_t getProgressInterval() const;

  int32_t getCurrentTrackId() const;
  int32_t getCurrentPosition() const;
  bool isSeekPending() const;
  // Frames queued since the last flush that the render side has yet to
  // take: what is still to be heard.
  bool hasFramesToPlay() const;
  // Frames queued over the whole frames ring, transition reserve included.
  double getFillRatio() const;
  // Takes back every frame still to be heard, in order, and flushes the
  // queue as flushTo does, without moving the position: the frames can be
  // made again for another device format. *playedOfFirst receives the
  // samples per channel of the first frame already heard. The render side
  // takes nothing meanwhile, so no frame is both heard and taken back.
  std::vector<FramePtr> takeBackUnplayed(uint32_t* playedOfFirst);
  // Counts every flush and take-back: frames made for the queue before a
  // later one are stale.
  uint64_t flushGeneration() const { return mFlushGeneration; }

  // --- Render thread ---
  // Copies at most frameCount interleaved frames of channelCount channels
  // to *buffer and returns how many it copied. *stallOnNetwork receives the
  // stall-on-network flag. With a device sample rate and FFmpeg sample
  // format given, a frame made for another rate or sample type stops the
  // read and stays queued: it was made for the device before a format
  // change and waits for the main thread to make it again (takeBackUnplayed).
  uint32_t read(uint32_t frameCount, bool* stallOnNetwork, uint8_t** buffer, int32_t channelCount,
                uint32_t sampleRate = 0, int32_t sampleFormat = -1);

 private:
  void carryOutFlush();
  uint32_t readFrames(uint32_t frameCount, uint8_t** buffer, int32_t channelCount,
                      uint32_t sampleRate, int32_t sampleFormat);
  bool confirmsSeek(const Frame& frame) const;
  void copyFrames(const Frame& frame, uint8_t* destination, uint32_t frames);
  void consumeFront();
  // The front frame is another track's than the one playing: the change is
  // told as its first samples go to the device, not once it has all gone.
  void announceTrackOf(const Frame& frame);
  void removeFront();
  void requestFlush();

  SpscRing<FramePtr> mFrames;
  SpscRing<FramePtr> mFreeFrames;
  const uint32_t mNotifySize;
  const uint32_t mTransitionBufferSize;
  const int32_t mMinThresholdPostSeek;

  // Render thread only.
  uint32_t mReadOffset = 0;  // samples per channel of the front frame already copied

  // Written by one thread and read by the other.
  std::atomic<int32_t> mProgressInterval{0};
  std::atomic<int32_t> mCurrentTrackId{0};
  std::atomic<int32_t> mCurrentPosition{0};
  std::atomic<int32_t> mHighestPosition{0};
  std::atomic<int64_t> mCurrentDuration{0};
  std::atomic<int32_t> mLastProgressPosition{0};
  std::atomic<bool> mFlushRequested{false};
  std::atomic<bool> mStallOnNetwork{true};
  std::atomic<bool> mResumePending{false};
  std::atomic<bool> mSeekPending{false};
  std::atomic<int64_t> mSeekRequestTime;  // nanoseconds since the clock's epoch
  // Frames pushed so far (main thread) and removed so far (render thread).
  // A flush drops exactly the frames pushed before it was requested: those
  // queued after the request are what the main thread wants played, even
  // when their positions resemble what played before, and those queued
  // before it are stale, even when they jump as far as a new stretch would.
  std::atomic<uint64_t> mPushedCount{0};
  std::atomic<uint64_t> mRemovedCount{0};
  std::atomic<uint64_t> mFlushBoundary{0};
  // True while read() runs. A flush request waits for a read already under
  // way, so that nothing that read takes from the old frames (a position, a
  // track change) lands after what the flush writes.
  std::atomic<bool> mReading{false};
  // Raised by takeBackUnplayed: a read takes nothing while it is up.
  std::atomic<bool> mHeld{false};
  // Main thread: the frames last pushed, by push count modulo the ring's
  // size, so that those still queued can be taken back.
  std::vector<FramePtr> mPushedLog;
  // Main thread.
  uint64_t mFlushGeneration = 0;
};

}  // namespace plenkor
