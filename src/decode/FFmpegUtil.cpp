/*
 * Opens local media files, picks their audio stream, reads its packets and test-decodes them. The
 * steps build on each other: openInput gives a format context, findAudioStream a stream inside it,
 * makeCodecContext a codec context filled from that stream, and openCodec makes it ready for
 * decodeFrame. canDecodeFile runs the whole chain. The stream belongs to the format context and
 * must not be used after that is closed. No state is kept between calls, apart from the stop
 * request of the current pool that the interrupt callback asks for.
 */
#include "decode/FFmpegUtil.h"

#include "core/DispatcherPool.h"
#include "core/Log.h"
#include "core/Masked.h"
#include "decode/FilterLibrary.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <cerrno>

namespace plenkor {
namespace FFmpegUtil {
namespace {

constexpr size_t kErrorTextSize = 64;
// Counted over all packets of one decodeFrame call, not per packet.
constexpr int kFramesNeeded = 2;

}  // namespace

void PacketDeleter::operator()(AVPacket* packet) const { av_packet_free(&packet); }
void FrameDeleter::operator()(AVFrame* frame) const { av_frame_free(&frame); }
void CodecContextDeleter::operator()(AVCodecContext* context) const {
  avcodec_free_context(&context);
}
void FormatContextCloser::operator()(AVFormatContext* context) const {
  avformat_close_input(&context);
}
// A graph exists only once the filter library was opened for it.
void FilterGraphDeleter::operator()(AVFilterGraph* graph) const {
  if (graph != nullptr) FilterLibrary::get().graphFree(&graph);
}
void ResamplerDeleter::operator()(SwrContext* context) const { swr_free(&context); }
void BufferPoolDeleter::operator()(AVBufferPool* pool) const { av_buffer_pool_uninit(&pool); }
void IOContextDeleter::operator()(AVIOContext* context) const {
  if (context == nullptr) return;
  // The buffer goes first, because avio_context_free releases only the context and the pointer to
  // the buffer would be lost with it.
  av_freep(&context->buffer);
  avio_context_free(&context);
}

std::string errorString(int code) {
  char text[kErrorTextSize] = {};
  av_strerror(code, text, sizeof(text));
  return std::string(" FFmpeg failed with error code: ") + text;
}

void logFormatError(AVFormatContext** context, const std::string& path,
                    const std::string& message) {
  std::string id = "not found";
  std::string name = "not found";
  std::string longName = "not found";
  if (context != nullptr && *context != nullptr) {
    const AVCodecID codecId = (*context)->audio_codec_id;
    id = std::to_string(static_cast<int>(codecId));
    name = avcodec_get_name(codecId);
    if (const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codecId)) {
      if (descriptor->long_name != nullptr) longName = descriptor->long_name;
    }
  }
  ENGINE_LOG(error) << message << ", path: " << path << ", codec id: " << id << ", name: " << name
                    << ", long name: " << longName;
}

// FFmpeg calls the callback on the thread that is blocked in its call, so currentStopRequested
// answers for the pool running that thread. It needs no opaque pointer and therefore nothing that
// must outlive the context.
void interruptOnPoolStop(AVFormatContext* context) {
  if (context == nullptr) return;
  context->interrupt_callback.callback = [](void*) {
    return Dispatcher::Pool::currentStopRequested() ? 1 : 0;
  };
  context->interrupt_callback.opaque = nullptr;
}

Error openInput(AVFormatContext** context, const std::string& path) {
  // c_str() ends at the first zero byte, so a path with one inside would open a different file
  // from the one it names.
  if (path.find('\0') != std::string::npos) {
    logFormatError(context, path, errorString(AVERROR(EINVAL)));
    return Error(Error::kFileOpenFailed);
  }
  // The caller may hand in a context it prepared itself. Otherwise one is allocated here rather
  // than by avformat_open_input, since the interrupt callback must be in place before the open
  // starts to probe.
  if (*context == nullptr) {
    *context = avformat_alloc_context();
    if (*context == nullptr) return Error(Error::kFileOpenFailed);
  }
  interruptOnPoolStop(*context);
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  // On failure FFmpeg frees the context, even one the caller supplied, and sets *context to null.
  // The log line below then shows "not found" for the codec, and the caller has nothing to close.
  int result = avformat_open_input(context, path.c_str(), nullptr, &options);
  // FFmpeg leaves the options it did not use in the dictionary, so it is freed on success and
  // failure alike.
  av_dict_free(&options);
  if (result < 0) {
    logFormatError(context, path, errorString(result));
    // The file opened but no format knows its bytes; or it could not be opened.
    if (result == AVERROR_INVALIDDATA) return Error(Error::kFileFormat);
    // Causes with an error of their own are split off here; whatever remains, an interrupted open
    // included, becomes kFileOpenFailed.
    if (result == AVERROR(EACCES) || result == AVERROR(EPERM)) return Error(Error::kFilePermission);
    if (result == AVERROR(ENOENT)) return Error(Error::kContentNotFound);
    return Error(Error::kFileOpenFailed);
  }
  result = avformat_find_stream_info(*context, nullptr);
  if (result < 0) {
    logFormatError(context, path, errorString(result));
    return Error(Error::kFileReadFailed);
  }
  return Error(Error::kNoError);
}

AVStream* findAudioStream(AVFormatContext* context, const std::string& trackUri) {
  if (context != nullptr) {
    for (unsigned i = 0; i < context->nb_streams; ++i) {
      AVStream* stream = context->streams[i];
      if (stream->codecpar != nullptr && stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
        return stream;
      }
    }
  }
  ENGINE_LOG(error) << "No audio stream found in format context for track uri: "
                    << Masked::url(trackUri);
  return nullptr;
}

CodecContextPtr makeCodecContext(const AVStream& stream) {
  CodecContextPtr codecContext(avcodec_alloc_context3(nullptr));
  if (!codecContext) return nullptr;
  const int result = avcodec_parameters_to_context(codecContext.get(), stream.codecpar);
  if (result < 0) {
    ENGINE_LOG(error) << "Could not copy codec parameters," << errorString(result);
    return nullptr;
  }
  // The codec parameters carry no time base, so it is copied separately; the decoder needs it to
  // interpret packet timestamps.
  codecContext->pkt_timebase = stream.time_base;
  return codecContext;
}

void fillBitRateFromFile(AVCodecContext& codecContext, const AVFormatContext* file) {
  if (codecContext.bit_rate <= 0 && file != nullptr && file->bit_rate > 0) {
    codecContext.bit_rate = file->bit_rate;
  }
}

const AVCodec* openCodec(AVCodecContext* codecContext) {
  if (codecContext == nullptr) return nullptr;
  // The codec context was allocated without a codec, so the decoder is looked up by the id that
  // makeCodecContext copied from the stream.
  const AVCodec* decoder = avcodec_find_decoder(codecContext->codec_id);
  if (decoder == nullptr) {
    ENGINE_LOG(error) << "Could not find decoder with ID "
                      << static_cast<int>(codecContext->codec_id);
    return nullptr;
  }
  const int result = avcodec_open2(codecContext, decoder, nullptr);
  if (result < 0) {
    ENGINE_LOG(error) << "Unable to open codec with ID " << static_cast<int>(codecContext->codec_id)
                      << errorString(result);
    return nullptr;
  }
  return decoder;
}

// The packet is null only when its allocation failed. After a read error or the end of the file it
// is an empty packet, so callers must test result and not the pointer.
PacketPtr readPacket(AVFormatContext** context, const AVStream* stream, int& result,
                     int64_t& timeMs, double msPerTick) {
  PacketPtr packet(av_packet_alloc());
  if (!packet) {
    result = -1;
    return packet;
  }
  result = readPacketInto(context, stream, *packet, timeMs, msPerTick);
  return packet;
}

int readPacketInto(AVFormatContext** context, const AVStream* stream, AVPacket& packet,
                   int64_t& timeMs, double msPerTick) {
  if (context == nullptr || *context == nullptr || stream == nullptr) return -1;
  int result = 0;
  do {
    // av_read_frame does not release what the packet held, so a skipped packet of another stream
    // would leak without this.
    av_packet_unref(&packet);
    result = av_read_frame(*context, &packet);
    if (result == AVERROR_EOF) {
      ENGINE_LOG(debug) << "FFmpeg has reached the end of the audio stream";
    } else if (result < 0) {
      ENGINE_LOG(error) << "Packet could not be read from the format context, "
                        << errorString(result);
      break;
    } else {
      // Also runs for packets that are then skipped, so timeMs counts only when the result is not
      // negative. With a time base of 1/500, msPerTick is 2 and a pts of 750 gives 1500 ms.
      timeMs = static_cast<int64_t>(static_cast<double>(packet.pts) * msPerTick);
    }
  } while (result >= 0 && packet.stream_index != stream->index);
  return result;
}

// Sends packets one at a time and takes out all frames the decoder has ready before reading the
// next one. The decoder is not drained at the end of the file, so a file that ends before the
// second frame came out counts as not decodable.
bool decodeFrame(AVFormatContext* context, const AVStream* stream, AVCodecContext* codecContext) {
  if (stream == nullptr || codecContext == nullptr) return false;
  const double msPerTick =
      static_cast<double>(stream->time_base.num) / stream->time_base.den * 1000.0;
  FramePtr frame(av_frame_alloc());
  if (!frame) {
    ENGINE_LOG(error) << "Not enough memory for frame allocation";
    return false;
  }
  int decoded = 0;
  while (true) {
    int readResult = 0;
    int64_t timeMs = 0;
    PacketPtr packet = readPacket(&context, stream, readResult, timeMs, msPerTick);
    if (readResult < 0) return false;
    int result = avcodec_send_packet(codecContext, packet.get());
    // One packet may give several frames; each counts.
    while (result >= 0) {
      result = avcodec_receive_frame(codecContext, frame.get());
      if (result < 0) break;
      av_frame_unref(frame.get());
      if (++decoded == kFramesNeeded) return true;
    }
    // EAGAIN from avcodec_receive_frame only means that the decoder wants another packet, so the
    // outer loop goes on reading.
    if (result < 0 && result != AVERROR(EAGAIN)) {
      ENGINE_LOG(error) << "FFmpeg failed to decode frame with code " << errorString(result);
      return false;
    }
  }
}

// A usable mask overrides the count: mask 0x3 with a count of 6 gives stereo.
AVChannelLayout channelLayoutOf(uint64_t mask, int channelCount) {
  AVChannelLayout layout{};
  if (mask == 0 || av_channel_layout_from_mask(&layout, mask) < 0) {
    av_channel_layout_default(&layout, channelCount);
  }
  return layout;
}

bool canDecodeFile(const std::string& path) {
  AVFormatContext* rawContext = nullptr;
  const Error opened = openInput(&rawContext, path);
  // Takes ownership before the result is looked at, because openInput can fail and still leave the
  // context open. It must come after the call, which changes rawContext.
  std::unique_ptr<AVFormatContext, FormatContextCloser> context(rawContext);
  if (opened.getCode() != Error::kNoError) {
    ENGINE_LOG(error) << "Failed to initialize AVFormatContext at path " << path;
    return false;
  }
  AVStream* stream = findAudioStream(context.get(), path);
  if (stream == nullptr) {
    // Only lends the logger the pointer to a pointer that it asks for; the unique_ptr still owns
    // the context.
    rawContext = context.get();
    logFormatError(&rawContext, path, "Could not find the audio stream");
    return false;
  }
  CodecContextPtr codecContext = makeCodecContext(*stream);
  // openCodec answers a null context with null, so a failed makeCodecContext is caught by the test
  // below.
  const AVCodec* decoder = openCodec(codecContext.get());
  if (decoder == nullptr) return false;
  ENGINE_LOG(info) << "successfully opened codec long name: "
                   << (decoder->long_name != nullptr ? decoder->long_name : "")
                   << " short name: " << decoder->name
                   << " with id: " << static_cast<int>(decoder->id) << " at path " << path;
  const bool decodes = decodeFrame(context.get(), stream, codecContext.get());
  if (!decodes) ENGINE_LOG(error) << "Could not decode audio at path " << path;
  return decodes;
}

}  // namespace FFmpegUtil
}  // namespace plenkor
