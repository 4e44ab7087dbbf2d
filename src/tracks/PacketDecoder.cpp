#include "tracks/PacketDecoder.h"

#include "core/Log.h"
#include "decode/Packet.h"
#include "decode/Resampler.h"
#include "streaming/PacketReader.h"

#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
}

namespace plenkor {
namespace {

constexpr int32_t kMinHighResolutionQuality = 8;
constexpr int32_t kMaxHighResolutionQuality = 11;
constexpr const char* kDownloadedScheme = "zeln_downloaded";

// A time in the codec's packet time base as samples of the frame's rate.
int64_t toSamples(int64_t time, const AVCodecContext& context, int sampleRate) {
  if (context.pkt_timebase.num <= 0 || context.pkt_timebase.den <= 0 || sampleRate <= 0) {
    return time;
  }
  return av_rescale_q(time, context.pkt_timebase, AVRational{1, sampleRate});
}

// The audio a packet holds, in microseconds: its duration in the packet
// time base, else one frame of the codec.
int64_t packetUs(const AVPacket& packet, AVCodecContext& context) {
  if (packet.duration > 0 && context.pkt_timebase.num > 0 && context.pkt_timebase.den > 0) {
    return av_rescale_q(packet.duration, context.pkt_timebase, AVRational{1, 1000000});
  }
  if (context.sample_rate <= 0) return 0;
  // A decoder that has not made a frame yet knows its frame size from the
  // codec alone.
  const int samples = context.frame_size > 0 ? context.frame_size
                                             : av_get_audio_frame_duration(&context, packet.size);
  return samples > 0 ? av_rescale(samples, 1000000, context.sample_rate) : 0;
}

// Drops the first `count` samples of a decoded frame, fewer than it holds,
// moving the rest to its start; its pts is in `timeBase`. False when the
// frame cannot be written.
bool dropLeadingSamples(AVFrame& frame, int64_t count, AVRational timeBase) {
  if (av_frame_make_writable(&frame) < 0) return false;
  const int remaining = frame.nb_samples - static_cast<int>(count);
  av_samples_copy(frame.extended_data, frame.extended_data, 0, static_cast<int>(count), remaining,
                  frame.ch_layout.nb_channels, static_cast<AVSampleFormat>(frame.format));
  frame.nb_samples = remaining;
  if (frame.pts != AV_NOPTS_VALUE && frame.sample_rate > 0 && timeBase.num > 0 &&
      timeBase.den > 0) {
    frame.pts += av_rescale_q(count, AVRational{1, frame.sample_rate}, timeBase);
  }
  return true;
}

}  // namespace

Error makeNoError() { return Error(Error::kNoError); }

PacketDecoder::PacketDecoder(std::shared_ptr<PacketReader> reader)
    : mReader(std::move(reader)), mFrame(av_frame_alloc()) {
  if (!mFrame) throw std::system_error(std::make_error_code(std::errc::not_enough_memory));
  mFragmentChangedConnection = mReader->mFragmentChangedSignal.connect(
      [this](uint32_t index, bool first, bool second, int32_t) {
        logPlayingFragment(index, first, second);
      });
  mCodecRefreshConnection = mReader->mCodecRefreshSignal.connect(
      [this](bool first, bool second) { refreshCodecContext(first, second); });
}

PacketDecoder::~PacketDecoder() {
  mFragmentChangedConnection.disconnect();
  mCodecRefreshConnection.disconnect();
}

boost::signals2::connection PacketDecoder::connectAudioAttributesChanged(
    const std::function<void(const AudioAttributes&)>& slot) {
  return mAudioAttributesSignal.connect(slot);
}

void PacketDecoder::setCodecContext(const std::shared_ptr<AVCodecContext>& codecContext) {
  if (!codecContext) return;
  mBitrate = static_cast<int32_t>(codecContext->bit_rate);
  if (!mCodecContext || codecContext->codec_id == AV_CODEC_ID_AAC ||
      codecContext->codec_id != mCodecContext->codec_id ||
      codecContext->sample_rate != mCodecContext->sample_rate ||
      codecContext->sample_fmt != mCodecContext->sample_fmt) {
    if (codecContext != mCodecContext) mDraining = false;
    mCodecContext = codecContext;
  }
  // The resampler follows the decoded frames' own format (decode): made
  // again here, it would lose what it still holds of the audio before.
}

void PacketDecoder::refreshCodecContext(bool, bool) {
  setCodecContext(mReader->getCurrentCodecContext());
}

void PacketDecoder::logPlayingFragment(uint64_t index, bool first, bool second) {
  const std::shared_ptr<AVCodecContext> context = mReader->getCurrentCodecContext();
  // Playing on into another representation's context: that context still
  // holds the overlap of the last frame it decoded, perhaps long ago, which
  // would be heard in the first new frame. It starts afresh instead (a
  // warm-up, when the fragment asks for one, comes after this). A seek's
  // warm-up has already run on it, so it is kept.
  if (first && !second && context && mCodecContext && context != mCodecContext) {
    avcodec_flush_buffers(context.get());
  }
  setCodecContext(context);
  if (first) ENGINE_LOG(debug) << "playing fragment #" << index;
}

void PacketDecoder::updateResampler(bool force) {
  if (!mCodecContext) return;
  const AudioDriver::AudioFormat input = AudioDriver::AudioFormat::fromCodecContext(*mCodecContext);
  if (!mTargetFormat.isValid()) return;
  if (mResampler && input == mInputFormat && !force) return;
  mInputFormat = input;
  if (input == mTargetFormat) {
    mResampler.reset();
    return;
  }
  mResampler = std::make_unique<Resampler>(mInputFormat, mTargetFormat);
  Resampler::stamp(*mFrame, mInputFormat);
}

void PacketDecoder::setOutputFormat(const AudioDriver::AudioFormat& format) {
  const bool changed = format != mTargetFormat;
  mTargetFormat = format;
  mReader->updateAudioAttributes(format);
  updateResampler(changed);
}

bool PacketDecoder::decodePacket() {
  while (true) {
    int result = 0;
    if (!mDraining) {
      std::shared_ptr<Packet> packet = mReader->readPacket();
      if (!packet) {
        // No packet now is an ordinary state: the reader waits for its next
        // fragment, or the stream has ended, where every track stops
        // reading. A fragment that failed is reported by the reader itself.
        ENGINE_LOG(debug) << "Could not read packet";
        if (mReader->isAtLastPacket()) failIfNothingDecoded();
        return false;
      }
      if (!mCodecContext) setCodecContext(mReader->getCurrentCodecContext());
      if (!mCodecContext) return false;
      mPacketUs = packetUs(*packet->getAVPacket(), *mCodecContext);
      mPacketStartMs = packet->getTimestampMs();
      if (const std::optional<int64_t> cut = mReader->seekCutOfLastPacket()) mSeekCut = cut;
      result = avcodec_send_packet(mCodecContext.get(), packet->getAVPacket().get());
      mDraining = result >= 0;
    }
    if (mDraining) {
      av_frame_unref(mFrame.get());
      result = avcodec_receive_frame(mCodecContext.get(), mFrame.get());
      if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
        mDraining = false;
        continue;  // this packet gave all its frames
      }
    }
    if (result < 0) {
      // Whatever the decoder's reason (invalid data, a feature it lacks,
      // random bytes in a well-formed container), the packet is a bad one:
      // it is passed over and the next one decoded afresh, as long as the
      // run of audio passed over is short. Only the packets refused count,
      // however long the fragment holding them.
      mDraining = false;
      ++mInvalidPacketCount;
      // Told once; read on to the track's end, which a host playing on meets.
      if (mReportedUndecodable) continue;
      // Told once for a stretch of refused packets, not for each of them.
      if (!mInBadStretch) {
        // The segment passed over is told in one warning, by the reader.
        ENGINE_LOG(debug) << "Skipping invalid data packet. " << FFmpegUtil::errorString(result);
      }
      mInBadStretch = true;
      if (!mReader->passOverUndecodablePacket(mPacketStartMs, mPacketUs,
                                              Error(Error::kDecodeFailed))) {
        ENGINE_LOG(error) << "FFmpeg failed to decode frame with code: "
                          << FFmpegUtil::errorString(result);
        mReportedUndecodable = true;
        mDecoderFailureSignal(Error(Error::kDecodeFailed));
        return false;
      }
      // The next segment starts clean, without the refused one's state.
      if (avcodec_is_open(mCodecContext.get()) > 0) avcodec_flush_buffers(mCodecContext.get());
      continue;
    }
    mDecodedAnyFrame = true;
    mInBadStretch = false;
    mReader->noteAudioDecoded();
    AVFrame& frame = *mFrame;
    int64_t pts =
        frame.pts == AV_NOPTS_VALUE ? 0 : toSamples(frame.pts, *mCodecContext, frame.sample_rate);
    int64_t count = frame.nb_samples;
    if (pts + count < 0) continue;  // wholly before the track's start
    if (mSeekCut) {
      const int64_t cut = toSamples(*mSeekCut, *mCodecContext, frame.sample_rate) - pts;
      if (cut >= count) continue;  // wholly before the position sought
      mSeekCut.reset();
      if (cut > 0) {
        if (!dropLeadingSamples(frame, cut, mCodecContext->pkt_timebase)) continue;
        pts += cut;
        count -= cut;
      }
    }
    if (mReader->isAtLastPacket()) {
      const int64_t end =
          toSamples(mReader->getBufferedEndTime(), *mCodecContext, frame.sample_rate);
      if (pts < end && end < pts + count) frame.nb_samples = static_cast<int>(end - pts);
    }
    updateAudioAttributes();
    return true;
  }
}

void PacketDecoder::failIfNothingDecoded() {
  // A track whose every packet was refused as invalid (wrong key, corrupt
  // stream) has no audio to end with: it fails instead of waiting at its end.
  if (mDecodedAnyFrame || mInvalidPacketCount == 0 || mReportedUndecodable) return;
  mReportedUndecodable = true;
  ENGINE_LOG(error) << "No packet of the track could be decoded: " << mInvalidPacketCount
                    << " invalid data packets skipped";
  mDecoderFailureSignal(Error(Error::kDecodeFailed));
}

bool PacketDecoder::decode(AVFrame* frame) {
  if (frame == nullptr) return false;
  if (!mHoldsDecodedFrame && !decodePacket()) return false;
  mHoldsDecodedFrame = false;
  if (followDecodedFormat(frame)) return true;
  if (mResampler) {
    const int64_t pts = mFrame->pts;
    Resampler::stamp(*mFrame, mInputFormat);
    mFrame->pts = pts;
    av_frame_unref(frame);
    Resampler::stamp(*frame, mTargetFormat);
    const bool converted = mResampler->convert(mFrame.get(), frame);
    av_frame_unref(mFrame.get());
    return converted;
  }
  av_frame_unref(frame);
  const int result = av_frame_ref(frame, mFrame.get());
  av_frame_unref(mFrame.get());
  return result >= 0;
}

bool PacketDecoder::followDecodedFormat(AVFrame* frame) {
  if (!mTargetFormat.isValid()) return false;
  const AudioDriver::AudioFormat decoded = AudioDriver::AudioFormat::fromFrame(*mFrame);
  if (decoded.sampleRate == 0 || decoded.channelCount == 0 || decoded == mInputFormat) {
    return false;
  }
  // The audio starts afresh in another format inside the track (a new
  // encode after a boundary, a stream that changes its rate): what the
  // resampler still holds of the audio before goes out first, the decoded
  // frame waiting behind it; then the resampler is made for the new format.
  // Stamped with the old format, the new audio would play at the old rate.
  if (mResampler && drain(frame)) {
    mHoldsDecodedFrame = true;
    return true;
  }
  ENGINE_LOG(debug) << "The decoded audio changes to " << decoded.sampleRate << " Hz, "
                    << decoded.channelCount << " channels";
  mInputFormat = decoded;
  if (decoded == mTargetFormat) {
    mResampler.reset();
  } else {
    mResampler = std::make_unique<Resampler>(mInputFormat, mTargetFormat);
  }
  return false;
}

void PacketDecoder::updateAudioAttributes() {
  AudioAttributes attributes;
  attributes.audioQuality = static_cast<PlayerAudioQuality>(mReader->getCurrentAudioQuality());
  // AAC in fragments leaves the codec's bit rate unset or far off: the
  // representation's own bandwidth is what the stream carries.
  const int32_t bandwidth = mReader->getCurrentBandwidth();
  attributes.bitrate = bandwidth > 0 ? bandwidth : mBitrate;
  const int bits = mCodecContext->bits_per_raw_sample > 0 ? mCodecContext->bits_per_raw_sample
                                                          : mCodecContext->bits_per_coded_sample;
  attributes.bitDepth = static_cast<uint16_t>(bits);
  attributes.sampleRate = mCodecContext->sample_rate;
  const TrackManifest::Variant& best = mReader->getBestVariant();
  attributes.bestAvailableBitDepth =
      best.quality >= kMinHighResolutionQuality && best.quality <= kMaxHighResolutionQuality ? 24
                                                                                             : 16;
  // A file (local or progressive) has no variants: the best it offers is
  // what it is.
  attributes.bestAvailableSampleRate =
      best.sampleRate > 0 ? static_cast<int32_t>(best.sampleRate) : attributes.sampleRate;
  attributes.bestAvailableAudioQuality = static_cast<PlayerAudioQuality>(best.quality);
  attributes.downloadedTrack = mReader->getTrackURI().getScheme() == kDownloadedScheme;
  if (mLastAttributes && *mLastAttributes == attributes) return;
  mLastAttributes = attributes;
  mAudioAttributesSignal(attributes);
}

bool PacketDecoder::drain(AVFrame* frame) {
  if (frame == nullptr || !mResampler) return false;
  av_frame_unref(frame);
  Resampler::stamp(*frame, mTargetFormat);
  return mResampler->drain(frame);
}

bool PacketDecoder::seek(int64_t offsetMs, bool settle, bool& fragmentChanged) {
  // The codec's overlap and the resampler's delay line hold audio from
  // before the new position; played on, they would be heard after it.
  if (mCodecContext) avcodec_flush_buffers(mCodecContext.get());
  mDraining = false;
  mSeekCut.reset();
  mHoldsDecodedFrame = false;
  av_frame_unref(mFrame.get());
  if (mResampler) mResampler = std::make_unique<Resampler>(mInputFormat, mTargetFormat);
  const bool sought = mReader->seek(offsetMs, settle, fragmentChanged);
  // The reader may start the new position on a decoder of its own.
  const std::shared_ptr<AVCodecContext> context = mReader->getCurrentCodecContext();
  if (context && context != mCodecContext) {
    mCodecContext = context;
    mBitrate = static_cast<int32_t>(context->bit_rate);
    updateResampler(false);
  }
  return sought;
}

int64_t PacketDecoder::getPosition() const { return mReader->getPosition(); }
int64_t PacketDecoder::getDuration() const { return mReader->getDuration(); }
bool PacketDecoder::isAtLastPacket() const { return mReader->isAtLastPacket(); }

}  // namespace plenkor
