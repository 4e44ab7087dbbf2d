/*
 * Turns one decoded AVFrame into a block that the player can hand on, either by taking a reference
 * to its buffers or, when it has none, by copying the samples. Both ways end with mPlanes pointing
 * at the first sample to keep, so readers need not know which was used. The counts, sample type
 * and layout are set before the planes, because the plane sizes and offsets are worked out from
 * them.
 */
#include "decode/Frame.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace plenkor {
namespace {

// Samples that lie before time zero (codec priming). The decoder stamps
// frames in samples of their rate. A frame without a timestamp has no known
// place on the time line, so nothing is dropped: AV_NOPTS_VALUE is not a
// sample count.
int64_t leadingSamplesToDrop(const AVFrame& source) {
  // The missing-timestamp value is the lowest int64_t, which cannot be negated, so it must be
  // ruled out before the next line.
  if (source.pts == AV_NOPTS_VALUE || source.pts >= 0) return 0;
  // With 1536 samples, a pts of -1024 drops 1024 and keeps 512, while a pts of -4000 drops all
  // 1536.
  return std::min<int64_t>(source.nb_samples, -source.pts);
}

// Packed and planar variants share one type, since the layout is kept apart in mInterleaved.
std::optional<Frame::SampleType> findSampleType(int sampleFormat) {
  switch (sampleFormat) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P:
      return Frame::SampleType::kU8;
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P:
      return Frame::SampleType::kS16;
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P:
      return Frame::SampleType::kS32;
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP:
      return Frame::SampleType::kFloat;
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_DBLP:
      return Frame::SampleType::kDouble;
    default:
      return std::nullopt;
  }
}

}  // namespace

Frame::~Frame() = default;

// The AVFrame itself stays allocated, so that the next fill can reuse it.
void Frame::releaseSamples() {
  if (mShared != nullptr) av_frame_unref(mShared.get());
  mPlanes.clear();
}

void Frame::assignFromAVFrame(int32_t trackSequenceId, int64_t playbackPosition, int64_t duration,
                              const AudioAttributes& attributes, const AVFrame& source) {
  mTrackSequenceId = trackSequenceId;
  // Positions travel as 32 bits of milliseconds: about 24 days.
  mPosition = static_cast<int32_t>(playbackPosition);
  mDuration = duration;
  mAudioAttributes = attributes;

  const int64_t skip = leadingSamplesToDrop(source);
  mSampleCount = static_cast<int32_t>(std::max<int64_t>(0, source.nb_samples - skip));
  mSampleRate = source.sample_rate;
  mChannelCount = source.ch_layout.nb_channels;
  // Comes before the format check, which can throw: a failed refill then leaves no planes from the
  // previous fill.
  releaseSamples();
  mSampleType = sampleTypeOf(source.format);
  mInterleaved = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(source.format)) == 0;
  if (source.buf[0] == nullptr) {
    copySamples(static_cast<int32_t>(skip), source.extended_data);
    return;
  }
  if (mShared == nullptr) mShared.reset(av_frame_alloc());
  // FFmpeg wants an unreferenced destination here, which releaseSamples has seen to.
  if (mShared == nullptr || av_frame_ref(mShared.get(), &source) < 0) {
    throw std::runtime_error("Could not take a reference to the decoded samples");
  }
  const size_t channels = static_cast<size_t>(std::max(0, mChannelCount));
  const size_t planeCount = mInterleaved ? 1 : channels;
  // Skipping 100 samples of 16-bit stereo moves the single interleaved plane on by 400 bytes, but
  // each of two planar planes by 200.
  const size_t skipBytes =
      static_cast<size_t>(skip) * getBytesPerSample() * (mInterleaved ? channels : 1);
  mPlanes.resize(planeCount);
  for (size_t plane = 0; plane < planeCount; ++plane) {
    // extended_data reaches every channel, whereas data stops at AV_NUM_DATA_POINTERS. The
    // pointers hold until releaseSamples drops the reference.
    mPlanes[plane] = mShared->extended_data[plane] + skipBytes;
  }
}

// Reads count, type and layout from the fields, so these must describe the new block already;
// mSampleCount is the number left after the skip.
void Frame::copySamples(int32_t skip, const uint8_t* const* sourcePlanes) {
  const size_t sampleBytes = getBytesPerSample();
  const size_t channels = static_cast<size_t>(std::max(0, mChannelCount));
  const size_t samples = static_cast<size_t>(std::max(0, mSampleCount));
  const size_t skipped = static_cast<size_t>(std::max(0, skip));
  const size_t planeCount = mInterleaved ? 1 : channels;
  const size_t samplesPerPlane = mInterleaved ? samples * channels : samples;
  const size_t skipPerPlane = mInterleaved ? skipped * channels : skipped;

  // resize keeps capacity: a refill of a block no larger than before
  // allocates nothing.
  mPlaneBuffers.resize(planeCount);
  mPlanes.resize(planeCount);
  for (size_t plane = 0; plane < planeCount; ++plane) {
    std::vector<uint8_t>& buffer = mPlaneBuffers[plane];
    buffer.resize(samplesPerPlane * sampleBytes);
    mPlanes[plane] = buffer.data();
    // An empty block may have no storage at all, and memcpy must not be given a null pointer.
    if (!buffer.empty()) {
      std::memcpy(buffer.data(), sourcePlanes[plane] + skipPerPlane * sampleBytes, buffer.size());
    }
  }
}

bool Frame::hasSampleType(int sampleFormat) { return findSampleType(sampleFormat).has_value(); }

Frame::SampleType Frame::sampleTypeOf(int sampleFormat) {
  const std::optional<SampleType> type = findSampleType(sampleFormat);
  if (!type) throw std::runtime_error("Invalid sample type; frame should have failed construction");
  return *type;
}

size_t Frame::bytesPerSample(SampleType type) {
  switch (type) {
    case SampleType::kU8:
      return 1;
    case SampleType::kS16:
      return 2;
    case SampleType::kS32:
    case SampleType::kFloat:
      return 4;
    case SampleType::kDouble:
      return 8;
  }
  // Reached only by a value cast from outside the enum.
  return 0;
}

}  // namespace plenkor
