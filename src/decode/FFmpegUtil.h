// Stateless helpers around the FFmpeg calls that several components repeat:
// error texts, opening a local media file, finding its audio stream, opening a
// decoder, reading the packets of one stream and decoding a few frames. None
// of them throws on an FFmpeg failure; failures come back in the result and as
// a log line.
#pragma once

#include "core/Error.h"
#include "decode/FFmpegPointers.h"

#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

namespace plenkor {
namespace FFmpegUtil {

// " FFmpeg failed with error code: " followed by FFmpeg's description of the
// code (at most 63 characters); the number itself is not appended.
std::string errorString(int code);

// One error line: message, path and the context's forced audio codec id with
// its names ("not found" where there is no context or no descriptor).
void logFormatError(AVFormatContext** context, const std::string& path, const std::string& message);

// Lets FFmpeg give up (AVERROR_EXIT) inside long calls on this format
// context once the pool running them is asked to stop, so that a shutdown
// never waits for a probe or a read loop.
void interruptOnPoolStop(AVFormatContext* context);

// Opens a local file (only the "file" protocol is allowed, so a path cannot
// reach the network or another protocol) and reads its stream information.
// kFileOpenFailed when it cannot be opened, kFileReadFailed when its streams
// cannot be identified; in that case *context stays open for the caller to
// close.
Error openInput(AVFormatContext** context, const std::string& path);

// The first audio stream in index order, or null (logged with the URI text).
AVStream* findAudioStream(AVFormatContext* context, const std::string& trackUri);

// A codec context holding the stream's codec parameters and time base, not
// yet opened; null when it cannot be made.
CodecContextPtr makeCodecContext(const AVStream& stream);

// Gives a codec context without a bit rate of its own the rate the file
// states: MP3, Opus, Vorbis and FLAC streams carry none, their file does.
void fillBitRateFromFile(AVCodecContext& codecContext, const AVFormatContext* file);

// Opens the decoder for the context's codec id; the decoder, or null.
const AVCodec* openCodec(AVCodecContext* codecContext);

// The next packet of the stream; packets of other streams are skipped. result
// receives av_read_frame's result (-1 without a context or stream, without
// reading) and timeMs the packet's pts times msPerTick, truncated.
PacketPtr readPacket(AVFormatContext** context, const AVStream* stream, int& result,
                     int64_t& timeMs, double msPerTick);
// As readPacket, into a packet the caller has (its old data let go first);
// returns the result.
int readPacketInto(AVFormatContext** context, const AVStream* stream, AVPacket& packet,
                   int64_t& timeMs, double msPerTick);

// True once two frames have decoded; false at the first error or at the end of
// the file.
bool decodeFrame(AVFormatContext* context, const AVStream* stream, AVCodecContext* codecContext);

// The layout of a 64-bit channel mask; a zero or unusable mask gives FFmpeg's
// default layout for the channel count. The caller uninitialises it.
AVChannelLayout channelLayoutOf(uint64_t mask, int channelCount);

// Whether the file at the path really decodes: opens it, finds its audio,
// opens the decoder and decodes two frames.
bool canDecodeFile(const std::string& path);

}  // namespace FFmpegUtil
}  // namespace plenkor
