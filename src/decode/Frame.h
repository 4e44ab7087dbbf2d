// One block of decoded, filtered PCM on its way to the audio device.
#pragma once

#include "decode/FFmpegPointers.h"

#include <plenkor/AudioAttributes.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct AVFrame;

namespace plenkor {

// Filled on the main thread, handed to the render thread through the frame
// queue, then returned to the queue's free list and refilled. It carries no
// lock: the queue's hand-over orders the two threads. A Frame that was never
// filled (track id 0, no samples) marks the end of a sequence.
//
// A reference-counted source is not copied: the Frame takes a reference to
// its buffers (FFmpeg's buffer pools hand them out, so steady playback
// allocates no sample memory) and lets it go when it is refilled or
// destroyed, on the thread that refills it. Under FFmpeg's rules nobody
// writes into a buffer another reference shares. A source without
// reference-counted buffers is copied into the Frame's own buffers, which
// keep their capacity from one fill to the next.
class Frame {
 public:
  enum class SampleType : int32_t {
    kU8 = 0,
    kS16 = 1,
    kS32 = 2,
    kFloat = 3,
    kDouble = 4,
  };

  Frame() = default;
  ~Frame();
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  // Fills every field from the producing track's state and the filter's
  // output. Samples stamped before time zero (negative pts, in samples of the
  // frame's rate) are dropped; a frame without a timestamp keeps all of
  // them. Throws std::runtime_error when the sample format has no sample
  // type, or when FFmpeg cannot take a reference (out of memory); the track
  // fields and counts are overwritten by then and the Frame holds no
  // samples.
  void assignFromAVFrame(int32_t trackSequenceId, int64_t playbackPosition, int64_t duration,
                         const AudioAttributes& attributes, const AVFrame& source);

  // Sizes the planes for the current sample count, channel count, type and
  // layout and copies the samples, leaving out `skip` leading samples per
  // channel of the source.
  void copySamples(int32_t skip, const uint8_t* const* sourcePlanes);

  // The sample type of an FFmpeg sample format; throws std::runtime_error
  // for formats without one (none, the 64-bit integer formats).
  static SampleType sampleTypeOf(int sampleFormat);
  static bool hasSampleType(int sampleFormat);
  // 1, 2, 4, 4, 8 for the five types, 0 for anything else.
  static size_t bytesPerSample(SampleType type);

  int32_t getTrackSequenceId() const { return mTrackSequenceId; }
  // ms, the producing track's position when the frame was filled.
  int32_t getPosition() const { return mPosition; }
  // ms, the producing track's duration (0 for a live track).
  int64_t getDuration() const { return mDuration; }
  // Samples per channel.
  int32_t getSampleCount() const { return mSampleCount; }
  int32_t getSampleRate() const { return mSampleRate; }
  int32_t getChannelCount() const { return mChannelCount; }
  SampleType getSampleType() const { return mSampleType; }
  bool isInterleaved() const { return mInterleaved; }
  // One plane when interleaved, else one per channel.
  size_t getPlaneCount() const { return mPlanes.size(); }
  const uint8_t* const* getPlanes() const { return mPlanes.data(); }
  const AudioAttributes& getAudioAttributes() const { return mAudioAttributes; }

  size_t getBytesPerSample() const { return bytesPerSample(mSampleType); }
  // Bytes of n samples of one plane.
  size_t getPlaneSize(size_t samples) const { return samples * getBytesPerSample(); }
  // Bytes of n samples of every channel in one interleaved plane.
  size_t getInterleavedSize(size_t samples) const {
    return samples * getBytesPerSample() * static_cast<size_t>(mChannelCount);
  }

 private:
  int32_t mTrackSequenceId = 0;
  int32_t mPosition = 0;
  int64_t mDuration = 0;
  int32_t mSampleCount = 0;
  int32_t mSampleRate = 0;
  int32_t mChannelCount = 0;
  SampleType mSampleType = SampleType::kS16;
  bool mInterleaved = false;
  // Lets the shared source go (if any) and empties the planes.
  void releaseSamples();

  std::vector<std::vector<uint8_t>> mPlaneBuffers;
  // The source whose buffers the planes point into, when it was shared.
  FFmpegUtil::FramePtr mShared;
  std::vector<uint8_t*> mPlanes;
  AudioAttributes mAudioAttributes;
};

}  // namespace plenkor
