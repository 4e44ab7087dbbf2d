/*
 * Wraps one swresample context with fixed input and output formats. Each convert makes room in the
 * output frame, converts, rescales the time stamp and notes where the next frame would start;
 * drain, called after the last input, uses that note to stamp the samples still delayed in the
 * filter.
 */
#include "decode/Resampler.h"

#include "core/Log.h"
#include "decode/ChannelLayoutMask.h"
#include "decode/FFmpegUtil.h"

#include <cerrno>
#include <cstdint>
#include <new>
#include <stdexcept>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace plenkor {
namespace {

AVChannelLayout layoutOf(const AudioDriver::AudioFormat& format) {
  return FFmpegUtil::channelLayoutOf(format.channelLayout, static_cast<int>(format.channelCount));
}

}  // namespace

Resampler::Resampler(const AudioDriver::AudioFormat& input, const AudioDriver::AudioFormat& output)
    : mInputRate(static_cast<int>(input.sampleRate)),
      mOutputRate(static_cast<int>(output.sampleRate)) {
  AVChannelLayout inputLayout = layoutOf(input);
  AVChannelLayout outputLayout = layoutOf(output);
  SwrContext* context = nullptr;
  const int allocated =
      swr_alloc_set_opts2(&context, &outputLayout, static_cast<AVSampleFormat>(output.sampleFormat),
                          static_cast<int>(output.sampleRate), &inputLayout,
                          static_cast<AVSampleFormat>(input.sampleFormat),
                          static_cast<int>(input.sampleRate), 0, nullptr);
  // swresample keeps its own copies of the layouts, so these are released before the result is
  // checked, on the failing path too.
  av_channel_layout_uninit(&inputLayout);
  av_channel_layout_uninit(&outputLayout);
  mContext.reset(context);
  if (allocated < 0 || !mContext) {
    ENGINE_LOG(error) << "Could not allocate resample context";
    throw std::bad_alloc();
  }
  const int result = swr_init(mContext.get());
  if (result < 0) {
    ENGINE_LOG(error) << "Could not open resample context: " << FFmpegUtil::errorString(result);
    throw std::runtime_error("Could not open resample context");
  }
}

Resampler::~Resampler() = default;

void Resampler::stamp(AVFrame& frame, const AudioDriver::AudioFormat& format) {
  av_channel_layout_uninit(&frame.ch_layout);
  frame.ch_layout =
      FFmpegUtil::channelLayoutOf(format.channelLayout, static_cast<int>(format.channelCount));
  frame.sample_rate = static_cast<int>(format.sampleRate);
  frame.format = format.sampleFormat;
}

bool Resampler::allocateOutput(AVFrame& output, int samples) {
  // Sized in steps, so that the small swings of the delay line do not make
  // a new pool every few frames.
  constexpr int kStep = 1024;
  // 1,025 samples get room for 2,048, while exactly 1,024 stay at 1,024.
  return mPool.allocate(output, samples, (samples + kStep - 1) / kStep * kStep);
}

bool Resampler::convert(const AVFrame* input, AVFrame* output) {
  if (input == nullptr || output == nullptr) return false;
  // The room the converter itself would allocate: what its delay line holds
  // plus the input at the output rate, and a little more.
  const int64_t converted = mInputRate > 0
                                ? static_cast<int64_t>(input->nb_samples) * mOutputRate / mInputRate
                                : input->nb_samples;
  // For 1,024 samples from 44,100 to 48,000 Hz, converted is 1,114; with a delay of 16 the room is
  // 1,133, which allocateOutput rounds up to 2,048.
  const int64_t room = swr_get_delay(mContext.get(), mOutputRate) + 3 + converted;
  // A frame that already has room is converted into as it is.
  const bool needsRoom = output->buf[0] == nullptr && output->linesize[0] == 0;
  // The upper limit keeps both the cast to int and the rounding up to a step in range.
  if (needsRoom &&
      (room <= 0 || room > INT32_MAX / 2 || !allocateOutput(*output, static_cast<int>(room)))) {
    ENGINE_LOG(error) << "Error converting frame format: "
                      << FFmpegUtil::errorString(AVERROR(ENOMEM));
    return false;
  }
  const int result = swr_convert_frame(mContext.get(), output, input);
  if (result < 0) {
    ENGINE_LOG(error) << "Error converting frame format: " << FFmpegUtil::errorString(result);
    return false;
  }
  // AV_NOPTS_VALUE is a marker, not a time, so it is passed on unscaled. Otherwise a pts of 44,100
  // at 44,100 Hz becomes 48,000 at 48,000 Hz.
  if (input->pts == AV_NOPTS_VALUE || input->sample_rate <= 0) {
    output->pts = input->pts;
  } else {
    output->pts = input->pts * static_cast<int64_t>(output->sample_rate) / input->sample_rate;
  }
  noteOutput(*output);
  return true;
}

bool Resampler::drain(AVFrame* output) {
  if (output == nullptr) return false;
  // A null input flushes the delay line. The pool is not used here: the converter allocates the
  // room itself for a frame that has none.
  const int result = swr_convert_frame(mContext.get(), output, nullptr);
  if (result < 0) {
    ENGINE_LOG(error) << "Error converting frame format: " << FFmpegUtil::errorString(result);
    av_frame_unref(output);
    return false;
  }
  if (output->nb_samples <= 0) {
    av_frame_unref(output);
    return false;
  }
  // No input frame brings a pts here, so the end of the last output serves: pts 48,000 with 1,114
  // samples gives 49,114.
  output->pts = mHasNextPts ? mNextPts : AV_NOPTS_VALUE;
  noteOutput(*output);
  return true;
}

void Resampler::noteOutput(const AVFrame& output) {
  mHasNextPts = output.pts != AV_NOPTS_VALUE;
  if (mHasNextPts) mNextPts = output.pts + output.nb_samples;
}

}  // namespace plenkor
