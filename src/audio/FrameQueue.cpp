#include "audio/FrameQueue.h"

#include "audio/FrameQueueEvents.h"
#include "config/SettingsKeys.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace plenkor {
namespace {

// Frames this close to a reference position (ms) belong to the same stretch of playback.
constexpr int64_t kNearPositionMs = 100;

int64_t distance(int32_t a, int32_t b) { return std::llabs(static_cast<int64_t>(a) - b); }

int64_t toNanos(FrameQueue::TimePoint time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

}  // namespace

FrameQueue::FrameQueue(uint32_t maxSize, uint32_t notifySize, uint32_t transitionBufferSize)
    : mFrames(static_cast<size_t>(maxSize) + transitionBufferSize),
      mFreeFrames(2 * static_cast<size_t>(maxSize)),
      mNotifySize(notifySize),
      mTransitionBufferSize(transitionBufferSize),
      mMinThresholdPostSeek(static_cast<int32_t>(settings::kFrameQueueMinThresholdPostSeek.get())),
      mSeekRequestTime(toNanos(TimePoint::min())),
      mPushedLog(mFrames.capacity()) {}

FrameQueue::~FrameQueue() = default;

uint32_t FrameQueue::writableCount(bool useTransitionReserve) const {
  const auto free = static_cast<uint32_t>(mFrames.freeSlots());
  if (useTransitionReserve) return free;
  return free > mTransitionBufferSize ? free - mTransitionBufferSize : 0;
}

bool FrameQueue::push(const FramePtr& frame) {
  if (!mFrames.push(frame)) return false;
  const uint64_t pushed = mPushedCount.fetch_add(1, std::memory_order_relaxed);
  mPushedLog[pushed % mPushedLog.size()] = frame;
  return true;
}

bool FrameQueue::pushFrames(const std::vector<FramePtr>& frames) {
  for (const FramePtr& frame : frames) {
    if (!push(frame)) return false;
  }
  return true;
}

bool FrameQueue::takeFreeFrame(FramePtr& frame) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, "Free queue can only be consumed on main thread.");
  return mFreeFrames.pop(frame);
}

void FrameQueue::clear(int32_t nextTrackId) {
  // Requested first: a read that starts from here on drops the old frames
  // before it consumes anything, so it cannot report a change back to them.
  requestFlush();
  const int32_t currentTrackId = mCurrentTrackId.load(std::memory_order_acquire);
  if (currentTrackId != 0 && nextTrackId == 0) {
    trackChanged(systemClock().monotonic(), currentTrackId,
                 mCurrentPosition.load(std::memory_order_relaxed),
                 mHighestPosition.load(std::memory_order_relaxed),
                 static_cast<int32_t>(mCurrentDuration.load(std::memory_order_relaxed)), 0, 0,
                 AudioAttributes());
    mCurrentTrackId.store(0, std::memory_order_release);
    mHighestPosition.store(0, std::memory_order_relaxed);
  }
  mLastProgressPosition.store(0, std::memory_order_relaxed);
  mCurrentPosition.store(0, std::memory_order_relaxed);
}

void FrameQueue::flushTo(int32_t position) {
  requestFlush();
  mCurrentPosition.store(position, std::memory_order_relaxed);
  mHighestPosition.store(std::max(mHighestPosition.load(std::memory_order_relaxed), position),
                         std::memory_order_relaxed);
  mLastProgressPosition.store(position, std::memory_order_relaxed);
}

void FrameQueue::seekTo(int32_t position, TimePoint requestTime) {
  flushTo(position);
  mSeekRequestTime.store(toNanos(requestTime), std::memory_order_relaxed);
  mSeekPending.store(true, std::memory_order_release);
}

std::vector<FrameQueue::FramePtr> FrameQueue::takeBackUnplayed(uint32_t* playedOfFirst) {
  // As in requestFlush: either a read under way is waited for, or the next
  // one sees the hold and touches nothing. Until the hold drops, this
  // thread stands in for the render side and empties the ring itself, so
  // the room is there at once, even while the device does not run.
  mHeld.store(true, std::memory_order_seq_cst);
  while (mReading.load(std::memory_order_seq_cst)) std::this_thread::yield();
  const uint64_t pushed = mPushedCount.load(std::memory_order_relaxed);
  const uint64_t removed = mRemovedCount.load(std::memory_order_relaxed);
  const uint64_t taken = std::max(mFlushBoundary.load(std::memory_order_relaxed), removed);
  // A partly heard front frame is the oldest one left only when no flush
  // waits to drop it.
  *playedOfFirst = taken == removed ? mReadOffset : 0;
  std::vector<FramePtr> unplayed;
  for (uint64_t index = taken; index < pushed; ++index) {
    unplayed.push_back(mPushedLog[index % mPushedLog.size()]);
  }
  while (mFrames.front() != nullptr) {
    FramePtr frame;
    mFrames.pop(frame);
    mRemovedCount.fetch_add(1, std::memory_order_relaxed);
  }
  mReadOffset = 0;
  // A flush still waiting has nothing left to drop.
  mFlushBoundary.store(pushed, std::memory_order_relaxed);
  ++mFlushGeneration;
  mHeld.store(false, std::memory_order_seq_cst);
  return unplayed;
}

void FrameQueue::requestFlush() {
  ++mFlushGeneration;
  mFlushBoundary.store(mPushedCount.load(std::memory_order_relaxed), std::memory_order_relaxed);
  // Raised before mReading is looked at, and read() raises mReading before
  // it looks at the flag (both sequentially consistent): either this sees
  // the read under way and waits for it, or that read sees the flag and
  // takes nothing old. A new read finds no frame to consume until the main
  // thread, which is here, pushes again. The wait is one render cycle at
  // most; read() itself never waits for the main thread.
  mFlushRequested.store(true, std::memory_order_seq_cst);
  while (mReading.load(std::memory_order_seq_cst)) std::this_thread::yield();
}

void FrameQueue::setResumePending() { mResumePending.store(true, std::memory_order_release); }

void FrameQueue::setStallOnNetwork(bool stalled) {
  mStallOnNetwork.store(stalled, std::memory_order_relaxed);
}

void FrameQueue::setProgressInterval(int64_t milliseconds) {
  if (milliseconds != 0) {
    mProgressInterval.store(static_cast<int32_t>(milliseconds), std::memory_order_relaxed);
    return;
  }
  progress.disconnect_all_slots();
  mProgressInterval.store(0, std::memory_order_relaxed);
}

int64_t FrameQueue::getProgressInterval() const {
  return mProgressInterval.load(std::memory_order_relaxed);
}

int32_t FrameQueue::getCurrentTrackId() const {
  return mCurrentTrackId.load(std::memory_order_acquire);
}

int32_t FrameQueue::getCurrentPosition() const {
  return mCurrentPosition.load(std::memory_order_relaxed);
}

bool FrameQueue::isSeekPending() const { return mSeekPending.load(std::memory_order_acquire); }

bool FrameQueue::hasFramesToPlay() const {
  const uint64_t pushed = mPushedCount.load(std::memory_order_relaxed);
  const uint64_t taken = std::max(mFlushBoundary.load(std::memory_order_relaxed),
                                  mRemovedCount.load(std::memory_order_relaxed));
  return pushed > taken;
}

double FrameQueue::getFillRatio() const {
  return static_cast<double>(mFrames.size()) / static_cast<double>(mFrames.capacity());
}

uint32_t FrameQueue::read(uint32_t frameCount, bool* stallOnNetwork, uint8_t** buffer,
                          int32_t channelCount, uint32_t sampleRate, int32_t sampleFormat) {
  mReading.store(true, std::memory_order_seq_cst);
  if (stallOnNetwork != nullptr) *stallOnNetwork = mStallOnNetwork.load(std::memory_order_relaxed);
  if (mHeld.load(std::memory_order_seq_cst)) {
    mReading.store(false, std::memory_order_release);
    return 0;
  }
  if (mFlushRequested.exchange(false, std::memory_order_seq_cst)) carryOutFlush();
  const uint32_t written =
      buffer == nullptr || *buffer == nullptr
          ? 0
          : readFrames(frameCount, buffer, channelCount, sampleRate, sampleFormat);
  mReading.store(false, std::memory_order_release);
  return written;
}

uint32_t FrameQueue::readFrames(uint32_t frameCount, uint8_t** buffer, int32_t channelCount,
                                uint32_t sampleRate, int32_t sampleFormat) {
  const bool formatKnown = sampleRate != 0 && Frame::hasSampleType(sampleFormat);
  const Frame::SampleType deviceType =
      formatKnown ? Frame::sampleTypeOf(sampleFormat) : Frame::SampleType::kFloat;
  uint32_t written = 0;
  while (written < frameCount) {
    // A flush requested meanwhile is carried out by the next read; nothing
    // stale is played or reported before it.
    if (mFlushRequested.load(std::memory_order_seq_cst)) break;
    FramePtr* front = mFrames.front();
    if (front == nullptr) break;
    const Frame& frame = **front;
    if (frame.getTrackSequenceId() == 0) {
      // The end of the sequence: the rest of the device buffer stays unwritten.
      consumeFront();
      break;
    }
    // Made for the device before a format change: it waits to be made again.
    if (formatKnown &&
        ((frame.getSampleRate() != 0 &&
          static_cast<uint32_t>(frame.getSampleRate()) != sampleRate) ||
         frame.getSampleType() != deviceType || frame.getChannelCount() != channelCount)) {
      break;
    }
    if (frame.getChannelCount() != channelCount) {
      ENGINE_LOG(info) << "skip the frame with mismatch channel count. Channel count in the frame: "
                       << frame.getChannelCount()
                       << " Channel count in the current output format:" << channelCount;
      consumeFront();
      continue;
    }
    const auto sampleCount = static_cast<uint32_t>(std::max(frame.getSampleCount(), 0));
    const uint32_t available = sampleCount > mReadOffset ? sampleCount - mReadOffset : 0;
    const uint32_t count = std::min(frameCount - written, available);
    if (count > 0) announceTrackOf(frame);
    copyFrames(frame, *buffer + static_cast<size_t>(written) * frame.getInterleavedSize(1), count);
    mReadOffset += count;
    written += count;

    if (mResumePending.exchange(false, std::memory_order_acq_rel)) {
      FrameQueuePlaybackResumedEvent::publish(systemClock().monotonic(),
                                              frame.getTrackSequenceId());
    }
    if (confirmsSeek(frame)) {
      const TimePoint requested =
          MonotonicClock::toTimePoint(mSeekRequestTime.load(std::memory_order_relaxed));
      FrameQueueSeekFinishedEvent::publish(requested, systemClock().monotonic(),
                                           frame.getTrackSequenceId(), frame.getPosition());
      mSeekPending.store(false, std::memory_order_release);
      mSeekRequestTime.store(toNanos(TimePoint::min()), std::memory_order_relaxed);
    }
    if (mReadOffset >= sampleCount) consumeFront();
  }
  return written;
}

void FrameQueue::carryOutFlush() {
  mReadOffset = 0;
  const uint64_t boundary = mFlushBoundary.load(std::memory_order_relaxed);
  // Frame positions are only as fine as the codec's packets (a FLAC packet
  // may span more than 100 ms), so they cannot tell old from new: the count
  // of frames pushed before the request does.
  while (mRemovedCount.load(std::memory_order_relaxed) < boundary && mFrames.front() != nullptr) {
    removeFront();
  }
}

bool FrameQueue::confirmsSeek(const Frame& frame) const {
  return mSeekPending.load(std::memory_order_acquire) &&
         static_cast<int64_t>(mFrames.size()) > mMinThresholdPostSeek &&
         distance(frame.getPosition(), mCurrentPosition.load(std::memory_order_relaxed)) <=
             kNearPositionMs;
}

void FrameQueue::copyFrames(const Frame& frame, uint8_t* destination, uint32_t frames) {
  if (frames == 0) return;
  const size_t bytesPerSample = frame.getBytesPerSample();
  const auto channels = static_cast<size_t>(frame.getChannelCount());
  const uint8_t* const* planes = frame.getPlanes();
  if (frame.isInterleaved()) {
    if (frame.getPlaneCount() < 1) return;
    std::memcpy(destination, planes[0] + frame.getInterleavedSize(mReadOffset),
                frame.getInterleavedSize(frames));
    return;
  }
  // Planar blocks are interleaved on the way into the device buffer.
  if (frame.getPlaneCount() < channels) return;
  for (size_t sample = 0; sample < frames; ++sample) {
    for (size_t channel = 0; channel < channels; ++channel) {
      std::memcpy(destination + (sample * channels + channel) * bytesPerSample,
                  planes[channel] + (mReadOffset + sample) * bytesPerSample, bytesPerSample);
    }
  }
}

void FrameQueue::announceTrackOf(const Frame& frame) {
  const int32_t trackId = frame.getTrackSequenceId();
  if (trackId == mCurrentTrackId.load(std::memory_order_relaxed)) return;
  const int32_t position = frame.getPosition();
  trackChanged(systemClock().monotonic(), mCurrentTrackId.load(std::memory_order_relaxed),
               mCurrentPosition.load(std::memory_order_relaxed),
               mHighestPosition.load(std::memory_order_relaxed),
               static_cast<int32_t>(mCurrentDuration.load(std::memory_order_relaxed)), trackId,
               position, frame.getAudioAttributes());
  mCurrentTrackId.store(trackId, std::memory_order_release);
  mLastProgressPosition.store(position, std::memory_order_relaxed);
  mHighestPosition.store(0, std::memory_order_relaxed);
  mCurrentDuration.store(frame.getDuration(), std::memory_order_relaxed);
}

void FrameQueue::consumeFront() {
  const Frame& frame = **mFrames.front();
  const int32_t trackId = frame.getTrackSequenceId();
  const int32_t position = frame.getPosition();
  announceTrackOf(frame);
  mCurrentPosition.store(position, std::memory_order_relaxed);
  mHighestPosition.store(std::max(mHighestPosition.load(std::memory_order_relaxed), position),
                         std::memory_order_relaxed);
  const int32_t lastProgress = mLastProgressPosition.load(std::memory_order_relaxed);
  if (static_cast<int64_t>(position) >
      static_cast<int64_t>(mProgressInterval.load(std::memory_order_relaxed)) + lastProgress) {
    progress(trackId, static_cast<int64_t>(position));
    mLastProgressPosition.store(position, std::memory_order_relaxed);
  }
  removeFront();
}

void FrameQueue::removeFront() {
  const size_t count = mFrames.size();
  FramePtr frame;
  mFrames.pop(frame);
  mRemovedCount.fetch_add(1, std::memory_order_relaxed);
  mReadOffset = 0;
  // A full free ring lets the frame go instead.
  mFreeFrames.push(std::move(frame));
  if (count == mNotifySize) framesNeeded();
}

}  // namespace plenkor
