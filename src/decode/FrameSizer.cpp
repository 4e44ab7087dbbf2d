/*
 * Regroups queued audio frames into frames of a fixed size. Input goes in through add, and get
 * takes from the front of the queue in the cheapest way that fits: moving a whole frame, sharing
 * part of one, or copying across several. mQueuedSamples must match the samples in the queue,
 * since get uses it to decide whether enough are waiting. A null passed to add lets the short
 * remainder out.
 */
#include "decode/FrameSizer.h"

#include <algorithm>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace plenkor {

FrameSizer::FrameSizer(int samplesPerFrame) : mSamplesPerFrame(std::max(1, samplesPerFrame)) {}

FrameSizer::~FrameSizer() = default;

int FrameSizer::add(AVFrame* frame) {
  if (frame == nullptr) {
    mEnded = true;
    return 0;
  }
  if (mEnded) {
    av_frame_unref(frame);
    return AVERROR_EOF;
  }
  if (frame->nb_samples <= 0) {
    av_frame_unref(frame);
    return 0;
  }
  FFmpegUtil::FramePtr kept;
  if (!mSpare.empty()) {
    kept = std::move(mSpare.back());
    mSpare.pop_back();
  } else {
    kept.reset(av_frame_alloc());
    if (!kept) return AVERROR(ENOMEM);
  }
  av_frame_move_ref(kept.get(), frame);
  mQueuedSamples += kept->nb_samples;
  // A full circular_buffer overwrites its oldest element on push_back, which would lose audio, so
  // the ring has to grow first.
  if (mQueue.full()) mQueue.set_capacity(2 * mQueue.capacity());
  mQueue.push_back(std::move(kept));
  return 0;
}

// Leaves mQueuedSamples alone: the caller subtracts the frame's samples beforehand. The next frame
// in line is uncut, hence the reset flag.
void FrameSizer::popFront() {
  FFmpegUtil::FramePtr shell = std::move(mQueue.front());
  mQueue.pop_front();
  mFrontCut = false;
  av_frame_unref(shell.get());
  if (mSpare.size() < kSpareFrames) mSpare.push_back(std::move(shell));
}

// Moves pointers only, no samples: skipping 100 samples of planar float adds 400 bytes to each
// plane. Callers skip fewer samples than the front frame holds, so it never becomes empty.
void FrameSizer::skipFront(int samples) {
  AVFrame& front = *mQueue.front();
  const auto format = static_cast<AVSampleFormat>(front.format);
  const int channels = front.ch_layout.nb_channels;
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  const int planes = planar ? channels : 1;
  const int bytes = av_get_bytes_per_sample(format) * samples * (planar ? 1 : channels);
  for (int plane = 0; plane < planes; ++plane) {
    front.extended_data[plane] += bytes;
    if (plane < AV_NUM_DATA_POINTERS) front.data[plane] = front.extended_data[plane];
  }
  front.nb_samples -= samples;
  front.linesize[0] -= bytes;
  if (front.pts != AV_NOPTS_VALUE) front.pts += samples;
  mQueuedSamples -= samples;
  mFrontCut = true;
}

int FrameSizer::get(AVFrame* out) {
  av_frame_unref(out);
  if (mQueue.empty()) return mEnded ? AVERROR_EOF : AVERROR(EAGAIN);
  const int most = mSamplesPerFrame;
  int least = mSamplesPerFrame;
  if (mQueuedSamples < least) {
    if (!mEnded) return AVERROR(EAGAIN);
    // After the end of the input, the last frame is content with what is left.
    least = static_cast<int>(mQueuedSamples);
  }
  AVFrame& first = *mQueue.front();
  if (!mFrontCut && first.nb_samples >= least && first.nb_samples <= most) {
    av_frame_move_ref(out, &first);
    // The count is read from out, because the move has emptied the queued frame.
    mQueuedSamples -= out->nb_samples;
    popFront();
    return 0;
  }
  // The whole frames that fit, then part of the next one.
  int samples = 0;
  size_t wholeFrames = 0;
  while (wholeFrames < mQueue.size()) {
    const int next = mQueue[wholeFrames]->nb_samples;
    if (samples + next > most) break;
    samples += next;
    ++wholeFrames;
  }
  // With a size of 1024 and two frames of 600 waiting, the first fits whole and 424 samples come
  // from the second, which keeps 176.
  if (wholeFrames < mQueue.size() && samples < least) samples = most;

  if (wholeFrames == 0) {
    // Inside the front frame: the new frame shares its samples.
    const int result = av_frame_ref(out, &first);
    if (result < 0) return result;
    out->nb_samples = samples;
    skipFront(samples);
    return 0;
  }
  out->format = first.format;
  out->sample_rate = first.sample_rate;
  int result = av_channel_layout_copy(&out->ch_layout, &first.ch_layout);
  // The capacity is the full frame size even for a short last frame, so one pool serves them all.
  if (result >= 0 && !mPool.allocate(*out, samples, mSamplesPerFrame)) result = AVERROR(ENOMEM);
  // Brings over the front frame's time stamp, which skipFront has already moved on if the frame
  // was cut.
  if (result >= 0) result = av_frame_copy_props(out, &first);
  // Nothing has been taken from the queue yet, so a failure loses no samples.
  if (result < 0) {
    av_frame_unref(out);
    return result;
  }
  const auto format = static_cast<AVSampleFormat>(first.format);
  const int channels = first.ch_layout.nb_channels;
  int written = 0;
  for (size_t taken = 0; taken < wholeFrames; ++taken) {
    const AVFrame& frame = *mQueue.front();
    av_samples_copy(out->extended_data, frame.extended_data, written, 0, frame.nb_samples, channels,
                    format);
    written += frame.nb_samples;
    mQueuedSamples -= frame.nb_samples;
    popFront();
  }
  if (written < samples) {
    const int rest = samples - written;
    av_samples_copy(out->extended_data, mQueue.front()->extended_data, written, 0, rest, channels,
                    format);
    skipFront(rest);
  }
  return 0;
}

}  // namespace plenkor
