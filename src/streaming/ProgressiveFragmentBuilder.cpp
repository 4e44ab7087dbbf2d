/*
 * Answers the progressive parser's and cutter's questions about an opened file from FFmpeg's own
 * structures: the format context, the audio stream and its packet index. The answers bound how
 * many bytes must arrive before a packet is read, and tell whether a packet or the whole media is
 * complete. A missing context or stream yields 0 or false, so callers may ask before the file is
 * open. Seeking changes the demuxer's position, and the probe size acts on the next open.
 */
#include "streaming/ProgressiveFragmentBuilder.h"

#include "core/Log.h"
#include "decode/FFmpegUtil.h"

#include <algorithm>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

namespace plenkor {

int64_t ProgressiveFragmentBuilder::getDurationMs() const {
  const AVFormatContext* context = getFormatContext();
  if (context == nullptr || context->duration == AV_NOPTS_VALUE) return 0;
  // × 1000 ÷ AV_TIME_BASE, truncated toward zero, without the product: a
  // file may state a duration so large that it would overflow.
  return context->duration / (AV_TIME_BASE / 1000);
}

int64_t ProgressiveFragmentBuilder::getPacketSizeBound() const {
  const AVStream* stream = getAudioStream();
  if (stream == nullptr) return 0;
  const AVCodecParameters& parameters = *stream->codecpar;
  // A codec that does not tell its frame length: the longest common one.
  constexpr int64_t kLongestFrame = 4096;
  constexpr int64_t kSampleBytes = 4;
  constexpr int64_t kFrameOverhead = 1024;
  const int64_t frame = parameters.frame_size > 0 ? parameters.frame_size : kLongestFrame;
  const int64_t channels = std::max(parameters.ch_layout.nb_channels, 1);
  // An AAC stereo stream with 1024-sample frames gives 1024 × 2 × 4 + 1024 = 9216 bytes, unless
  // block_align is larger.
  return std::max<int64_t>(parameters.block_align,
                           frame * channels * kSampleBytes + kFrameOverhead);
}

bool ProgressiveFragmentBuilder::isWholePacket(const AVPacket& packet, int64_t arrivedEnd) const {
  // FFmpeg gives position -1 when it does not know where a packet lies; such a packet cannot be
  // judged.
  if (packet.pos < 0 || packet.size <= 0) return false;
  const int64_t end = packet.pos + packet.size;
  if (end < arrivedEnd) return true;
  // A packet cut by the end of the input ends exactly there.
  AVStream* stream = getAudioStream();
  if (end > arrivedEnd || stream == nullptr || packet.dts == AV_NOPTS_VALUE) return false;
  // The search answers the nearest entry at or before dts, key frame or not, so position and size
  // must still match. With input ending at 5000, a packet at 4600 of 400 bytes is refused if its
  // entry says 700.
  const int index = av_index_search_timestamp(stream, packet.dts, AVSEEK_FLAG_ANY);
  const AVIndexEntry* entry = index < 0 ? nullptr : avformat_index_get_entry(stream, index);
  return entry != nullptr && entry->pos == packet.pos && entry->size == packet.size;
}

int64_t ProgressiveFragmentBuilder::getIndexedMediaEnd() const {
  AVStream* stream = getAudioStream();
  if (stream == nullptr || stream->nb_frames <= 0) return 0;
  const int count = avformat_index_get_entries_count(stream);
  // An index shorter than the stated frame count would put the end too early.
  if (count <= 0 || count != stream->nb_frames) return 0;
  int64_t end = 0;
  for (int i = 0; i < count; ++i) {
    const AVIndexEntry* entry = avformat_index_get_entry(stream, i);
    if (entry == nullptr || entry->pos < 0) return 0;
    // Entries are sorted by timestamp, not by place in the file, so the last one need not end
    // furthest.
    end = std::max<int64_t>(end, entry->pos + entry->size);
  }
  return end;
}

int64_t ProgressiveFragmentBuilder::getStreamEndTicks() const {
  const AVFormatContext* context = getFormatContext();
  const AVStream* stream = getAudioStream();
  if (context == nullptr || stream == nullptr) return 0;
  const int64_t start = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
  if (stream->duration != AV_NOPTS_VALUE && stream->duration >= 0) return start + stream->duration;
  if (context->duration == AV_NOPTS_VALUE || context->duration < 0) return 0;
  // With a time base of 1/44100, a container duration of 10 s adds 441000 ticks.
  return start + av_rescale_q(context->duration, AV_TIME_BASE_Q, stream->time_base);
}

void ProgressiveFragmentBuilder::seek(int64_t timestamp) {
  AVFormatContext* context = getFormatContext();
  const AVStream* stream = getAudioStream();
  if (context != nullptr && stream != nullptr) {
    const int result = av_seek_frame(context, stream->index, timestamp, AVSEEK_FLAG_BACKWARD);
    if (result < 0) {
      ENGINE_LOG(debug) << "FFmpeg failed av_seek_frame operation with error code: "
                        << FFmpegUtil::errorString(result);
    }
  }
  // Runs after a failed seek too.
  flush();
}

void ProgressiveFragmentBuilder::addOpenOptions(AVDictionary** options) const {
  if (mProbeSize > 0) av_dict_set_int(options, "probesize", mProbeSize, 0);
}

}  // namespace plenkor
