#include "streaming/LocalPacketReader.h"

#include "core/Log.h"
#include "core/Masked.h"
#include "decode/FFmpegUtil.h"
#include "streaming/PrebufferController.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mathematics.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace plenkor {

LocalPacketReader::LocalPacketReader(std::shared_ptr<TrackManifest> manifest,
                                     std::shared_ptr<PrebufferController> controller,
                                     uint32_t startFragmentIndex)
    : PacketReader(std::move(manifest), std::move(controller), startFragmentIndex) {}

LocalPacketReader::~LocalPacketReader() {
  close();
  mCurrentPacket.reset();
  mCodecContext.reset();
}

void LocalPacketReader::loadFirstFragment(CompletionCallback completion) {
  // Kept apart from the reader: the completion may end the build, and with it
  // the reader's owners.
  const std::shared_ptr<PrebufferController> controller = mPrebufferController;
  Error result = open();
  if (!result.isError()) {
    announceCodecCheck(true);
    if (!mInputOpen) {
      // The first read failed and closed the reader: the file cannot be played.
      result = Error(Error::kFileReadFailed);
    } else if (!mCurrentPacket) {
      // FFmpeg took the file for an audio format but it holds no packet (a
      // text file named .flac, say): the decoder would never get a codec
      // context and the track would wait for frames for ever.
      result = Error(Error::kFileFormat);
    }
  }
  if (result.isError()) {
    close();
    completion(result, TrackComponentFetchResults());
    return;
  }
  completion(result, TrackComponentFetchResults());
  if (controller) controller->markFullyBuffered();
}

void LocalPacketReader::announceCodecCheck(bool flag) {
  if (!updateCurrentPacket()) return;
  mCodecRefreshSignal(flag, mSeek.isPending());
  checkSeekSettled();
}

Error LocalPacketReader::open() {
  // The file path is the track address's path, percent-decoded as UTF-8; a
  // path that would hold a NUL byte comes back empty and cannot be opened.
  const std::string path =
      mPrebufferController ? mPrebufferController->getTrackURI().getDecodedPath() : std::string();
  // Opening a FIFO or a device would block the thread until a writer comes;
  // only regular files are tracks.
  // Each refusal names its cause: a host tells a missing file from one it
  // may not read or one that holds no audio.
  struct stat fileStatus {};
  if (::stat(path.c_str(), &fileStatus) != 0) {
    const int cause = errno;
    if (cause == EACCES) {
      ENGINE_LOG(error) << "Local track " << Masked::text(path)
                        << " cannot be reached: permission denied";
      return Error(Error::kFilePermission);
    }
    ENGINE_LOG(error) << "Local track " << Masked::text(path) << " does not exist";
    return Error(cause == ENOENT || cause == ENOTDIR ? Error::kContentNotFound
                                                     : Error::kFileOpenFailed);
  }
  if (!S_ISREG(fileStatus.st_mode)) {
    ENGINE_LOG(error) << "Local track " << Masked::text(path) << " is not a regular file";
    return Error(Error::kFileOpenFailed);
  }
  if (::access(path.c_str(), R_OK) != 0) {
    ENGINE_LOG(error) << "Local track " << Masked::text(path)
                      << " cannot be read: permission denied";
    return Error(Error::kFilePermission);
  }
  if (fileStatus.st_size == 0) {
    ENGINE_LOG(error) << "Local track " << Masked::text(path) << " is empty";
    return Error(Error::kFileFormat);
  }
  AVFormatContext* context = mFormatContext.release();
  const Error opened = FFmpegUtil::openInput(&context, path);
  // A context left open by a failure is closed with the reader.
  mFormatContext.reset(context);
  // The file is there, a regular one, readable and not empty: what FFmpeg
  // cannot open in it is its content (a text file named .mp3, say).
  if (opened.getCode() == Error::kFileOpenFailed) return Error(Error::kFileFormat);
  if (opened.isError()) return opened;
  mInputOpen = true;

  mAudioStream = FFmpegUtil::findAudioStream(mFormatContext.get(), path);
  if (mAudioStream == nullptr) return Error(Error::kAudioStreamNotFound);

  const AVRational timeBase = mAudioStream->time_base;
  mMsPerTick = timeBase.num > 0 && timeBase.den > 0
                   ? static_cast<double>(timeBase.num) / static_cast<double>(timeBase.den) * 1000.0
                   : 0.0;
  if (mManifest) mManifest->setDurationMs(streamDurationMs());

  mCodecContext = openCodecContext();
  if (!mCodecContext) return Error(Error::kAVCodecFailed);
  return Error(Error::kNoError);
}

std::shared_ptr<AVCodecContext> LocalPacketReader::openCodecContext() const {
  std::shared_ptr<AVCodecContext> context(avcodec_alloc_context3(nullptr),
                                          FFmpegUtil::CodecContextDeleter());
  if (!context) return nullptr;
  const int status = avcodec_parameters_to_context(context.get(), mAudioStream->codecpar);
  if (status != 0) {
    ENGINE_LOG(error) << "Call to avcodec_copy_context failed with status: " << status;
    return nullptr;
  }
  // The decoder turns frame times into samples through the packet time base.
  context->pkt_timebase = mAudioStream->time_base;
  FFmpegUtil::fillBitRateFromFile(*context, mFormatContext.get());
  if (FFmpegUtil::openCodec(context.get()) == nullptr) return nullptr;
  return context;
}

void LocalPacketReader::close() {
  // The decoder may still hold the context; it goes with its last holder.
  mCodecContext.reset();
  mFormatContext.reset();
  mInputOpen = false;
  mAudioStream = nullptr;
  mCurrentPacket.reset();
  mSparePacket.reset();
}

bool LocalPacketReader::hasStreamDuration() const {
  return mAudioStream != nullptr && mAudioStream->duration != AV_NOPTS_VALUE &&
         mAudioStream->duration >= 0;
}

int64_t LocalPacketReader::containerDurationUs() const {
  if (!mFormatContext || mFormatContext->duration == AV_NOPTS_VALUE) return 0;
  return std::max<int64_t>(mFormatContext->duration, 0);
}

int64_t LocalPacketReader::streamDurationMs() const {
  if (hasStreamDuration()) {
    return static_cast<int64_t>(static_cast<double>(mAudioStream->duration) * mMsPerTick);
  }
  return containerDurationUs() / (AV_TIME_BASE / 1000);
}

int64_t LocalPacketReader::streamDurationTicks() const {
  if (mAudioStream == nullptr) return 0;
  if (hasStreamDuration()) return mAudioStream->duration;
  return av_rescale_q(containerDurationUs(), AV_TIME_BASE_Q, mAudioStream->time_base);
}

bool LocalPacketReader::updateCurrentPacket() {
  // A packet already handed out stays with its holder; only the reader's
  // reference goes.
  mCurrentPacket.reset();
  if (!mInputOpen) return false;
  int status = 0;
  int64_t timeMs = mCurrentPacketTimeMs;
  // Only this reader holds the spare (and its data) once its holder is done
  // with it: it is filled again in place.
  std::shared_ptr<Packet> packet;
  if (mSparePacket && mSparePacket.use_count() == 1 && mSparePacket->getAVPacket() &&
      mSparePacket->getAVPacket().use_count() == 1) {
    packet = std::move(mSparePacket);
  }
  mSparePacket.reset();
  AVPacket* read = nullptr;
  FFmpegUtil::PacketPtr fresh;
  AVFormatContext* context = mFormatContext.get();
  if (packet) {
    read = packet->getAVPacket().get();
    status = FFmpegUtil::readPacketInto(&context, mAudioStream, *read, timeMs, mMsPerTick);
  } else {
    fresh = FFmpegUtil::readPacket(&context, mAudioStream, status, timeMs, mMsPerTick);
    read = fresh.get();
  }
  if (status == AVERROR_EOF) {
    mEndOfStream = true;
    return false;
  }
  if (status < 0 || read == nullptr) {
    close();
    mLoadFailedSignal(Error(Error::kFileReadFailed));
    return false;
  }
  // A packet without a presentation time keeps the time of the one before.
  if (read->pts != AV_NOPTS_VALUE) mCurrentPacketTimeMs = timeMs;
  if (!mFirstPacketSeen && read->pts != AV_NOPTS_VALUE) {
    mFirstPacketSeen = true;
    mFirstPacketPts = read->pts;
    mFirstAudiblePts = read->pts;
    size_t size = 0;
    const uint8_t* skip = av_packet_get_side_data(read, AV_PKT_DATA_SKIP_SAMPLES, &size);
    const int sampleRate = mAudioStream->codecpar->sample_rate;
    if (skip != nullptr && size >= 4 && sampleRate > 0) {
      mFirstAudiblePts +=
          av_rescale_q(AV_RL32(skip), AVRational{1, sampleRate}, mAudioStream->time_base);
    }
  }
  if (packet) {
    packet->setTimestampMs(mCurrentPacketTimeMs);
  } else {
    packet = std::make_shared<Packet>(
        mCurrentPacketTimeMs,
        std::shared_ptr<AVPacket>(fresh.release(), FFmpegUtil::PacketDeleter()));
  }
  mCurrentPacket = std::move(packet);
  mPosition = mCurrentPacketTimeMs;
  return true;
}

std::shared_ptr<Packet> LocalPacketReader::readPacket() {
  std::shared_ptr<Packet> packet = std::move(mCurrentPacket);
  mCurrentPacket.reset();
  mLanding.take(packet);
  if (!packet) return nullptr;
  updateCurrentPacket();
  mSparePacket = packet;
  mPosition = packet->getTimestampMs();
  return packet;
}

bool LocalPacketReader::seek(int64_t offsetMs, bool settle, bool& fragmentChanged) {
  fragmentChanged = false;
  if (!mInputOpen) return false;
  if (settle) mSeek.begin();
  // A duration of 0 means FFmpeg did not know it: nothing to clamp to then.
  const int64_t duration = mManifest ? mManifest->getDurationMs() : 0;
  const bool toEnd = duration > 0 && offsetMs >= duration;
  const int64_t target = toEnd ? duration : std::max<int64_t>(offsetMs, 0);
  mLanding.forgetCut();
  mEndOfStream = false;
  if (toEnd) {
    ENGINE_LOG(debug) << "FFmpeg has reached the end of the audio stream.";
    // The reader stands at the end, wherever FFmpeg's read position is.
    mCurrentPacket.reset();
    mEndOfStream = true;
  } else if (!landAt(target)) {
    mSeek.end();
    return false;
  }
  mPosition = target;
  checkSeekSettled();
  return true;
}

int64_t LocalPacketReader::warmUpTicks() const {
  // An MP3 frame may take its bits from the frames before it (up to 511
  // bytes back) and overlaps the one before; an AAC frame overlaps the one
  // before; Opus settles only after its pre-roll. A fifth of a second covers
  // them all, and four pre-rolls any codec that states a longer one.
  constexpr int64_t kWarmUpMs = 200;
  const AVRational timeBase = mAudioStream->time_base;
  int64_t ticks = av_rescale_q(kWarmUpMs, AVRational{1, 1000}, timeBase);
  const int sampleRate = mAudioStream->codecpar->sample_rate;
  if (mAudioStream->codecpar->seek_preroll > 0 && sampleRate > 0) {
    ticks = std::max(ticks, av_rescale_q(int64_t{4} * mAudioStream->codecpar->seek_preroll,
                                         AVRational{1, sampleRate}, timeBase));
  }
  return ticks;
}

bool LocalPacketReader::landAt(int64_t targetMs) {
  const AVRational timeBase = mAudioStream->time_base;
  // Kept far inside int64 (about 35 years), so that a far-off time of a
  // track whose duration is not known cannot overflow the conversion.
  constexpr int64_t kLongestMs = int64_t{1} << 40;
  const int64_t target = mFirstAudiblePts + av_rescale_q(std::min(targetMs, kLongestMs),
                                                         AVRational{1, 1000}, timeBase);
  int64_t lead = warmUpTicks();
  for (;;) {
    // FFmpeg is asked for a packet at or before the warm-up's start; one
    // that lands later (a demuxer that places a seek by the bit rate) is
    // asked again from further back, and at last from the start.
    const int64_t from = target - lead;
    const bool fromStart = from <= mFirstPacketPts;
    const int result =
        av_seek_frame(mFormatContext.get(), mAudioStream->index,
                      seekTimestamp(fromStart ? mFirstPacketPts : from), AVSEEK_FLAG_BACKWARD);
    if (result < 0 && fromStart) {
      ENGINE_LOG(error) << "FFmpeg failed av_seek_frame operation"
                        << FFmpegUtil::errorString(result);
      return false;
    }
    if (result < 0) {
      lead = std::numeric_limits<int64_t>::max() / 2;
      continue;
    }
    // A new decoder rather than a flushed one: a flush keeps some of the
    // decoder's state (the AAC decoder's noise generator, for one), so that
    // what is played after the seek would differ from a decode from the
    // start of the file.
    if (mCodecContext) {
      std::shared_ptr<AVCodecContext> fresh = openCodecContext();
      if (fresh) {
        mCodecContext = std::move(fresh);
      } else {
        avcodec_flush_buffers(mCodecContext.get());
      }
    }
    // The packets wholly before the target, as far back as the warm-up
    // reaches, then the one that holds the target.
    Packets before;
    bool late = false;
    for (;;) {
      if (!updateCurrentPacket()) {
        // At the end of the stream the reader stands at its end; a read
        // failure has closed it.
        if (!mInputOpen) return false;
        break;
      }
      const AVPacket& read = *mCurrentPacket->getAVPacket();
      if (read.pts == AV_NOPTS_VALUE) {
        before.push_back(mCurrentPacket);
        continue;
      }
      if (before.empty() && !fromStart && read.pts > from) {
        late = true;
        break;
      }
      if (read.duration <= 0 || read.pts + read.duration > target) break;
      if (read.pts + read.duration > from) before.push_back(mCurrentPacket);
    }
    if (late) {
      lead *= 2;
      continue;
    }
    if (mCodecContext) {
      const Error warmed = decodeForWarmUp(*mCodecContext, before.begin(), before.end());
      // A warm-up packet the decoder refuses (an MP3 frame whose bits lay
      // before the warm-up) leaves it no worse than cold.
      if (warmed.isError()) ENGINE_LOG(debug) << "The seek's warm-up did not decode whole";
    }
    if (mCurrentPacket) mLanding.cutAt(mCurrentPacket, target);
    return true;
  }
}

int64_t LocalPacketReader::seekTimestamp(int64_t ticks) const {
  // An MP4 file may place its first packets before zero: the encoder's
  // lead-in, which the decoder needs to build the state that the first
  // audible sample depends on, and which the demuxer marks to be dropped
  // when it is read from the start. A seek to the start goes back to that
  // first packet, so that what follows is decoded as on opening; a seek to
  // zero itself would start the decoder one frame late, on an empty state.
  if (ticks > 0) return ticks;
  const AVIndexEntry* first = avformat_index_get_entry(mAudioStream, 0);
  return first != nullptr && first->timestamp < ticks ? first->timestamp : ticks;
}

std::shared_ptr<AVCodecContext> LocalPacketReader::getCurrentCodecContext() const {
  return mCodecContext;
}

bool LocalPacketReader::isAtLastPacket() const {
  const int64_t duration = mManifest ? mManifest->getDurationMs() : 0;
  return (duration > 0 && mPosition >= duration) || mEndOfStream;
}

int64_t LocalPacketReader::getBufferedEndTime() const {
  if (mAudioStream == nullptr) return 0;
  const int64_t start = mAudioStream->start_time == AV_NOPTS_VALUE ? 0 : mAudioStream->start_time;
  return start + streamDurationTicks();
}

}  // namespace plenkor
