// Single owners for the FFmpeg objects the engine allocates, without FFmpeg's
// headers: a header that only holds such an object needs no more than this.
// Each deleter frees through FFmpeg's own call and takes a null pointer.
#pragma once

#include <memory>

struct AVCodecContext;
struct AVFilterGraph;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

namespace plenkor {
namespace FFmpegUtil {

struct PacketDeleter {
  void operator()(AVPacket* packet) const;
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const;
};
struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const;
};
// Closes an input opened by avformat_open_input, or frees one that was only
// allocated (without closing an I/O context the caller supplied).
struct FormatContextCloser {
  void operator()(AVFormatContext* context) const;
};
// Frees a filter graph with every filter in it.
struct FilterGraphDeleter {
  void operator()(AVFilterGraph* graph) const;
};
struct ResamplerDeleter {
  void operator()(SwrContext* context) const;
};

using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FormatContextPtr = std::unique_ptr<AVFormatContext, FormatContextCloser>;
using FilterGraphPtr = std::unique_ptr<AVFilterGraph, FilterGraphDeleter>;
using ResamplerPtr = std::unique_ptr<SwrContext, ResamplerDeleter>;

}  // namespace FFmpegUtil
}  // namespace plenkor
