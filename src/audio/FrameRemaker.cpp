/*
 * Each queued frame is wrapped, without a copy, as an FFmpeg frame and passed with its track,
 * position and duration to one shared converter, whose output is collected in order. Decoder PCM
 * skips the wrapping and takes the same path. The converter lives across calls until the input
 * format changes, an end marker arrives or finish is called; each of these first drains what it
 * still holds. Call order is therefore playing order, and finish must come last to get the tail.
 */
#include "audio/FrameRemaker.h"

#include "core/Log.h"
#include "decode/Resampler.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <new>
#include <utility>

namespace plenkor {
namespace {

// Decides whether the running converter can take the next input. One differing field is enough to
// end its run, the layout included, even when the channel counts match.
bool sameFormat(const AudioDriver::AudioFormat& lhs, const AudioDriver::AudioFormat& rhs) {
  return lhs.sampleRate == rhs.sampleRate && lhs.channelLayout == rhs.channelLayout &&
         lhs.sampleFormat == rhs.sampleFormat && lhs.channelCount == rhs.channelCount;
}

}  // namespace

FrameRemaker::FrameRemaker(const AudioDriver::AudioFormat& target,
                           const std::optional<AudioDriver::AudioFormat>& previous)
    : mTarget(target), mPrevious(previous), mInput(av_frame_alloc()), mOutput(av_frame_alloc()) {
  if (!mInput || !mOutput) throw std::bad_alloc();
}

FrameRemaker::~FrameRemaker() = default;

void FrameRemaker::addQueued(const Frame& frame, uint32_t skip) {
  // Track id 0 is the end marker. The converter is drained first so that the last track's held
  // samples land before the marker; a default Frame then stands for it in the list.
  if (frame.getTrackSequenceId() == 0) {
    drain();
    mMade.push_back(std::make_shared<Frame>());
    return;
  }
  const auto samples = static_cast<uint32_t>(std::max(frame.getSampleCount(), 0));
  // Also keeps samples - skip below from wrapping round, as both are unsigned. An empty frame
  // leaves here too, even with skip 0.
  if (skip >= samples) return;
  const auto channels = static_cast<uint32_t>(std::max(frame.getChannelCount(), 0));
  AudioDriver::AudioFormat format;
  format.sampleRate = static_cast<uint64_t>(std::max(frame.getSampleRate(), 0));
  format.channelCount = channels;
  // The frame supplies only a channel count, so the layout is borrowed from the previous format
  // when the counts agree; otherwise 0 marks it as unknown.
  format.channelLayout =
      mPrevious && mPrevious->channelCount == channels ? mPrevious->channelLayout : 0;
  // Frame::SampleType holds FFmpeg's packed codes; the planar ones follow.
  const auto packed = static_cast<int32_t>(frame.getSampleType());
  format.sampleFormat =
      frame.isInterleaved()
          ? packed
          : static_cast<int32_t>(av_get_planar_sample_fmt(static_cast<AVSampleFormat>(packed)));
  av_frame_unref(mInput.get());
  Resampler::stamp(*mInput, format);
  mInput->nb_samples = static_cast<int>(samples - skip);
  mInput->pts = AV_NOPTS_VALUE;
  // Interleaved data has all channels in one plane, so the offset spans them all; planar data
  // moves each plane by one channel's share. Skipping 100 samples of 16-bit stereo is 400 bytes
  // interleaved, or 200 in each of two planes.
  const size_t skipBytes =
      frame.isInterleaved() ? frame.getInterleavedSize(skip) : frame.getPlaneSize(skip);
  mPlanes.clear();
  for (size_t plane = 0; plane < frame.getPlaneCount(); ++plane) {
    // Read only: the converter does not write into its input.
    mPlanes.push_back(const_cast<uint8_t*>(frame.getPlanes()[plane]) + skipBytes);
  }
  if (mPlanes.empty()) return;
  // The data array has a fixed size, so planes beyond it are reachable only through extended_data,
  // which points at the full list. mPlanes must stay unchanged until the conversion returns.
  for (size_t plane = 0; plane < mPlanes.size() && plane < AV_NUM_DATA_POINTERS; ++plane) {
    mInput->data[plane] = mPlanes[plane];
  }
  mInput->extended_data = mPlanes.data();
  mInput->linesize[0] =
      static_cast<int>(frame.isInterleaved() ? frame.getInterleavedSize(samples - skip)
                                             : frame.getPlaneSize(samples - skip));
  convert(*mInput, Origin{frame.getTrackSequenceId(), frame.getPosition(), frame.getDuration(),
                          frame.getAudioAttributes()});
  // The view borrowed the queued frame's memory; it must not be freed here.
  for (auto& pointer : mInput->data) pointer = nullptr;
  mInput->extended_data = mInput->data;
  av_frame_unref(mInput.get());
}

void FrameRemaker::addPcm(const AVFrame& pcm, int32_t trackId, int64_t position, int64_t duration,
                          const AudioAttributes& attributes) {
  convert(pcm, Origin{trackId, position, duration, attributes});
}

void FrameRemaker::convert(const AVFrame& input, const Origin& origin) {
  AudioDriver::AudioFormat format;
  format.sampleRate = static_cast<uint64_t>(std::max(input.sample_rate, 0));
  format.channelCount = static_cast<uint32_t>(std::max(input.ch_layout.nb_channels, 0));
  format.channelLayout =
      input.ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? input.ch_layout.u.mask : 0;
  format.sampleFormat = input.format;
  // Fills the layout by the same rule as addQueued, so that decoder PCM without a native layout
  // compares equal to queued frames and does not break the run.
  if (format.channelLayout == 0 && mPrevious && mPrevious->channelCount == format.channelCount) {
    format.channelLayout = mPrevious->channelLayout;
  }
  // Must come before mLast is overwritten: the drained samples belong to the earlier input and are
  // labelled with its origin.
  if (mResampler && !sameFormat(format, mInputFormat)) drain();
  if (!mResampler) {
    mResampler = std::make_unique<Resampler>(format, mTarget);
    mInputFormat = format;
  }
  mLast = origin;
  av_frame_unref(mOutput.get());
  Resampler::stamp(*mOutput, mTarget);
  if (!mResampler->convert(&input, mOutput.get())) {
    av_frame_unref(mOutput.get());
    return;
  }
  emit(origin);
}

void FrameRemaker::drain() {
  if (!mResampler) return;
  for (;;) {
    av_frame_unref(mOutput.get());
    Resampler::stamp(*mOutput, mTarget);
    if (!mResampler->drain(mOutput.get())) break;
    emit(mLast);
  }
  // A drained converter is not fed again; the next input builds a new one for its own format.
  mResampler.reset();
}

void FrameRemaker::emit(const Origin& origin) {
  if (mOutput->nb_samples <= 0) {
    av_frame_unref(mOutput.get());
    return;
  }
  // New frames: the free ones may still be the queued frames being made again.
  auto frame = std::make_shared<Frame>();
  // Samples stamped before time zero (a track's priming) are left out as
  // production leaves them out; otherwise, without a time stamp, every
  // sample is kept.
  if (mOutput->pts == AV_NOPTS_VALUE || mOutput->pts >= 0) mOutput->pts = AV_NOPTS_VALUE;
  frame->assignFromAVFrame(origin.trackId, origin.position, origin.duration, origin.attributes,
                           *mOutput);
  av_frame_unref(mOutput.get());
  mMade.push_back(std::move(frame));
}

// The list is moved out, so the frames are handed over once and a second call returns none of
// them.
std::vector<FrameRemaker::FramePtr> FrameRemaker::finish() {
  drain();
  return std::move(mMade);
}

}  // namespace plenkor
