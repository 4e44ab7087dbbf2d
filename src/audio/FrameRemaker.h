// Makes PCM already made for one device format again for another: the
// frames still queued when the device's format changes, and what the
// current track's decoder and filter still hold in the old format. One
// converter runs over consecutive frames, so that tracks joined without a
// gap stay joined.
//
// Threads: main pool only.
#pragma once

#include "decode/AudioDriver.h"
#include "decode/FFmpegPointers.h"
#include "decode/Frame.h"

#include <plenkor/AudioAttributes.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

struct AVFrame;

namespace plenkor {

class Resampler;

class FrameRemaker {
 public:
  using FramePtr = std::shared_ptr<Frame>;

  // previous is the format the frames were made in, when known (its layout
  // is used for frames of its channel count). Throws std::bad_alloc without
  // memory; addQueued and addPcm throw as Resampler's constructor does.
  FrameRemaker(const AudioDriver::AudioFormat& target,
               const std::optional<AudioDriver::AudioFormat>& previous);
  ~FrameRemaker();
  FrameRemaker(const FrameRemaker&) = delete;
  FrameRemaker& operator=(const FrameRemaker&) = delete;

  // A queued frame, without its first `skip` samples per channel (already
  // heard). An end marker stays an end marker.
  void addQueued(const Frame& frame, uint32_t skip);
  // PCM in the previous format for the given track.
  void addPcm(const AVFrame& pcm, int32_t trackId, int64_t position, int64_t duration,
              const AudioAttributes& attributes);
  // Ends the run: what the converter still holds goes out as the last
  // track's. Returns every frame made, in order.
  std::vector<FramePtr> finish();

 private:
  struct Origin {
    int32_t trackId = 0;
    int64_t position = 0;
    int64_t duration = 0;
    AudioAttributes attributes;
  };

  void convert(const AVFrame& input, const Origin& origin);
  void drain();
  void emit(const Origin& origin);

  const AudioDriver::AudioFormat mTarget;
  const std::optional<AudioDriver::AudioFormat> mPrevious;
  std::unique_ptr<Resampler> mResampler;
  AudioDriver::AudioFormat mInputFormat;
  Origin mLast;
  FFmpegUtil::FramePtr mInput;
  FFmpegUtil::FramePtr mOutput;
  std::vector<FramePtr> mMade;
  // The planes of the queued frame being made again.
  std::vector<uint8_t*> mPlanes;
};

}  // namespace plenkor
