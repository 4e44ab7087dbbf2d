// Decodes one track's packets into frames in the output format: follows the
// codec context of the fragment being played, drops audio that ends before
// the track's start, cuts the last frame at the track's end, resamples when
// the decoded format is not the target, and reports changed audio
// attributes. Main thread only; no lock.
#pragma once

#include "core/Error.h"
#include "decode/AudioDriver.h"
#include "decode/FFmpegUtil.h"

#include <plenkor/AudioAttributes.h>

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

extern "C" {
struct AVCodecContext;
struct AVFrame;
}

namespace plenkor {

class PacketReader;
class Resampler;

class PacketDecoder {
 public:
  // Raised when a packet fails to decode with an error other than invalid
  // data, and at the end of a track none of whose packets decoded.
  boost::signals2::signal<void(const Error&)> mDecoderFailureSignal;

  // Throws std::system_error (not enough memory) when no frame can be
  // allocated.
  explicit PacketDecoder(std::shared_ptr<PacketReader> reader);
  ~PacketDecoder();
  PacketDecoder(const PacketDecoder&) = delete;
  PacketDecoder& operator=(const PacketDecoder&) = delete;

  // One decoded frame in the target format into the caller's frame.
  bool decode(AVFrame* frame);
  // At the end of the track: what the resampler still holds, into the
  // caller's frame. False when there is nothing (no resampler, or drained).
  bool drain(AVFrame* frame);
  // Throws what the resampler throws when a needed one cannot be made.
  void setOutputFormat(const AudioDriver::AudioFormat& format);
  boost::signals2::connection connectAudioAttributesChanged(
      const std::function<void(const AudioAttributes&)>& slot);

  // Also forgets what the codec and the resampler hold from before it.
  bool seek(int64_t offsetMs, bool settle, bool& fragmentChanged);
  int64_t getPosition() const;
  int64_t getDuration() const;
  bool isAtLastPacket() const;

  const std::shared_ptr<PacketReader>& getPacketReader() const { return mReader; }
  const std::shared_ptr<AVCodecContext>& getCodecContext() const { return mCodecContext; }
  int32_t getBitrate() const { return mBitrate; }

 private:
  void setCodecContext(const std::shared_ptr<AVCodecContext>& codecContext);
  void refreshCodecContext(bool, bool);
  void logPlayingFragment(uint64_t index, bool first, bool second);
  void updateResampler(bool force);
  bool decodePacket();
  // The decoded frame's format is not the one the resampler was made for:
  // rebuilds it, first draining what it holds into `frame` (true: the
  // decoded frame waits for the next call).
  bool followDecodedFormat(AVFrame* frame);
  void updateAudioAttributes();
  // At the end of the track: kDecodeFailed, once, when packets were read but
  // none gave a frame.
  void failIfNothingDecoded();

  std::shared_ptr<PacketReader> mReader;
  int32_t mBitrate = 0;
  std::shared_ptr<AVCodecContext> mCodecContext;
  boost::signals2::signal<void(const AudioAttributes&)> mAudioAttributesSignal;
  boost::signals2::connection mFragmentChangedConnection;
  boost::signals2::connection mCodecRefreshConnection;
  std::optional<AudioAttributes> mLastAttributes;
  AudioDriver::AudioFormat mTargetFormat;
  AudioDriver::AudioFormat mInputFormat;
  std::unique_ptr<Resampler> mResampler;
  FFmpegUtil::FramePtr mFrame;
  // A packet may give several frames: the decoder is drained before the
  // next packet is read.
  bool mDraining = false;
  // The audio of the packet last sent to the decoder, in microseconds.
  int64_t mPacketUs = 0;
  // Where it starts, in ms.
  int64_t mPacketStartMs = 0;
  bool mDecodedAnyFrame = false;
  // mFrame holds a decoded frame that waited behind the drain of the
  // resampler made for the audio before it.
  bool mHoldsDecodedFrame = false;
  uint64_t mInvalidPacketCount = 0;
  bool mReportedUndecodable = false;
  // Packets have been refused since audio was last decoded.
  bool mInBadStretch = false;
  // Where a seek landed inside a packet, in the packets' time base: the
  // decoded audio before it is dropped, sample for sample.
  std::optional<int64_t> mSeekCut;
};

// An Error holding kNoError.
Error makeNoError();

}  // namespace plenkor
