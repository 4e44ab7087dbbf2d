#include "streaming/ProgressiveFragmentCutter.h"

#include "config/SettingsKeys.h"
#include "core/Log.h"
#include "decode/FFmpegUtil.h"
#include "streaming/ProgressiveFragmentBuilder.h"
#include "streaming/ProgressiveIOContextBuffer.h"
#include "streaming/ProgressiveManifest.h"

#include <algorithm>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

namespace plenkor {
namespace {

int64_t readFragmentDuration() {
  const int64_t configured = settings::kProgressiveFragmentDurationMS.get();
  if (configured > 0) return configured;
  ENGINE_LOG(warning) << "Ignoring non-positive progressive fragment duration " << configured
                      << "; using " << settings::kProgressiveFragmentDurationMS.defaultValue;
  return settings::kProgressiveFragmentDurationMS.defaultValue;
}

}  // namespace

ProgressiveFragmentCutter::ProgressiveFragmentCutter(const TrackURI& trackUri,
                                                     uint32_t minBufferSize,
                                                     ProgressiveFragmentBuilder& builder,
                                                     ProgressiveIOContextBuffer& buffer,
                                                     CompletionQuery downloadComplete,
                                                     FragmentSink onFragment, FailureSink onFailure)
    : mTrackUri(trackUri),
      mBuilder(builder),
      mBuffer(buffer),
      mDownloadComplete(std::move(downloadComplete)),
      mOnFragment(std::move(onFragment)),
      mOnFailure(std::move(onFailure)),
      mFragmentDurationMs(readFragmentDuration()),
      mMinBufferSize(minBufferSize) {}

void ProgressiveFragmentCutter::moveTo(int32_t index, int64_t startTimeOffsetMs,
                                       int64_t firstPacketPts) {
  mFragmentIndex = index;
  mStartTimeOffset = startTimeOffsetMs;
  mExpectedFirstPts = firstPacketPts;
  mTimelineOffset.reset();
}

void ProgressiveFragmentCutter::setFetchResults(const TrackComponentFetchResults& fetchResults) {
  if (mCurrentFragment) mCurrentFragment->setFetchResults(fetchResults);
}

void ProgressiveFragmentCutter::startNewFragment() {
  std::shared_ptr<AVCodecContext> codecContext = mBuilder.getCodecContext();
  if (!codecContext) {
    mCurrentFragment.reset();
    mOnFailure(Error(Error::kAVCodecFailed));
    return;
  }
  mCurrentFragment = Fragment::create(codecContext, mFragmentIndex, 0, 0, Error(Error::kNoError));
  mSnapshotPackets = 0;
}

void ProgressiveFragmentCutter::build() {
  int status = 0;
  // A shortage met earlier (the bytes ran out) is over once more arrived.
  mBuffer.resumeAfterShortage();
  // What FFmpeg has in its own buffer counts: it reads a packet from both.
  // The margin holds the largest packet the codec can make, so that a packet
  // is never cut by the end of what has arrived.
  const uint64_t margin = std::max<uint64_t>(
      {mMinBufferSize, static_cast<uint64_t>(std::max<int64_t>(mBuilder.getPacketSizeBound(), 0)),
       2 * mLargestPacket});
  while (mCurrentFragment && mBuilder.isOpen() &&
         (mBuffer.readableSize() > margin || mDownloadComplete())) {
    int64_t timeMs = 0;
    std::shared_ptr<AVPacket> packet = mBuilder.readNextPacket(status, timeMs);
    if (status == AVERROR(EAGAIN)) {
      // The bytes ran out before the next packet; it is read when more arrive.
      status = 0;
      break;
    }
    if (status < 0) {
      if (status != AVERROR_EOF) {
        ENGINE_LOG(error) << "Reading packet failed. error code: "
                          << FFmpegUtil::errorString(status);
      }
      break;
    }
    addPacket(packet, timeMs);
  }
  if (status == AVERROR_EOF && mDownloadComplete() && mCurrentFragment) {
    if (!mCurrentFragment->getPackets().empty()) {
      emitFragment();
    } else if (!mRaisedAny) {
      // The whole file is here and holds no audio packet: waiting would
      // stall the track without a word.
      ENGINE_LOG(error) << "Progressive file " << mTrackUri << " holds no audio packet";
      mOnFailure(Error(Error::kFileFormat));
      return;
    }
  }
  if (status < 0 && status != AVERROR_EOF) {
    ENGINE_LOG(error) << "Error building fragment. av_read_frame returned "
                      << FFmpegUtil::errorString(status);
    mOnFailure(Error(Error::kDecodeFailed));
    return;
  }
  handOnSnapshot();
}

void ProgressiveFragmentCutter::handOnSnapshot() {
  if (!mOnSnapshot || !mCurrentFragment) return;
  const size_t packets = mCurrentFragment->getPackets().size();
  if (packets <= mSnapshotPackets) return;
  mSnapshotPackets = packets;
  setStreamDuration(*mCurrentFragment);
  mOnSnapshot(*mCurrentFragment);
}

void ProgressiveFragmentCutter::setStreamDuration(Fragment& fragment) const {
  // The decoder ends the track's audio where the stream ends, counted from
  // the track's first packet (at 0 when it starts before 0), as it does for
  // the same file played locally: codec padding is not heard.
  const int64_t start = std::max<int64_t>(mFirstPacketPts.value_or(0), 0);
  fragment.setStreamDuration(std::max<int64_t>(mBuilder.getStreamEndTicks() - start, 0));
}

void ProgressiveFragmentCutter::addPacket(const std::shared_ptr<AVPacket>& packet, int64_t timeMs) {
  if (!mFirstPacketPts && packet->pts != AV_NOPTS_VALUE) mFirstPacketPts = packet->pts;
  if (!mTimelineOffset && packet->pts != AV_NOPTS_VALUE) {
    // A seek lands on the track's sample by the packets' own timestamps: the
    // stream's start is its first audible sample, and after a move the
    // demuxer may count the packets' times afresh.
    const AVStream* stream = mBuilder.getAudioStream();
    const int64_t start =
        stream != nullptr && stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    mTimelineOffset = start + (mExpectedFirstPts ? packet->pts - *mExpectedFirstPts : 0);
  }
  mCurrentFragment->setTimelineOffset(mTimelineOffset.value_or(0));
  mLargestPacket =
      std::max<uint64_t>(mLargestPacket, static_cast<uint64_t>(std::max(packet->size, 0)));
  if (mCurrentFragment->getCodecContext()->codec_id == AV_CODEC_ID_MP3) timeMs += mStartTimeOffset;
  mCurrentFragment->addPacket(timeMs, packet);
  if (mCurrentFragment->getDurationMs() >=
      ProgressiveManifest::fragmentTargetMs(mFragmentIndex, mFragmentDurationMs)) {
    emitFragment();
  }
}

void ProgressiveFragmentCutter::handOnArrivedPackets() {
  const bool wasComplete = mBuffer.isInputComplete();
  // A read past what arrived ends the input instead of waiting for more.
  mBuffer.resumeAfterShortage();
  mBuffer.setInputComplete(true);
  while (mCurrentFragment && mBuilder.isOpen()) {
    int status = 0;
    int64_t timeMs = 0;
    std::shared_ptr<AVPacket> packet = mBuilder.readNextPacket(status, timeMs);
    // The last packet may be cut by the end of what arrived: never heard.
    if (status < 0 || !packet || !mBuilder.isWholePacket(*packet, mBuffer.heldEnd())) break;
    addPacket(packet, timeMs);
  }
  // The buffer waits for bytes again (a refused address may be renewed),
  // though the failure handed on next ends the track.
  mBuffer.setInputComplete(wasComplete);
  mBuffer.resumeAfterShortage();
  if (mCurrentFragment && !mCurrentFragment->getPackets().empty()) {
    mCurrentFragment->setCutShort(true);
  }
  emitFragment();
}

void ProgressiveFragmentCutter::emitFragment() {
  if (!mCurrentFragment || mCurrentFragment->getPackets().empty()) return;
  ENGINE_LOG(debug) << "Fragment #" << mCurrentFragment->getIndex()
                    << " downloaded for progressive track " << mTrackUri;
  const std::shared_ptr<Fragment> fragment = mCurrentFragment;
  setStreamDuration(*fragment);
  mRaisedAny = true;
  mOnFragment(fragment);
  ++mFragmentIndex;
  startNewFragment();
}

}  // namespace plenkor
