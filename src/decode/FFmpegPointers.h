// Single owners for the FFmpeg objects the engine allocates, without FFmpeg's
// headers: a header that only holds such an object needs no more than this.
// Each deleter frees through FFmpeg's own call and takes a null pointer.
#pragma once

#include <memory>

struct AVBufferPool;
struct AVCodecContext;
struct AVFilterGraph;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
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
// Uninitialises a buffer pool: its buffers still held elsewhere outlive it
// and free themselves when their last reference goes.
struct BufferPoolDeleter {
  void operator()(AVBufferPool* pool) const;
};
// Frees a custom I/O context together with the buffer it reads into (which
// FFmpeg may have replaced by one of its own since the context was made).
struct IOContextDeleter {
  void operator()(AVIOContext* context) const;
};

using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FormatContextPtr = std::unique_ptr<AVFormatContext, FormatContextCloser>;
using FilterGraphPtr = std::unique_ptr<AVFilterGraph, FilterGraphDeleter>;
using ResamplerPtr = std::unique_ptr<SwrContext, ResamplerDeleter>;
using BufferPoolPtr = std::unique_ptr<AVBufferPool, BufferPoolDeleter>;
using IOContextPtr = std::unique_ptr<AVIOContext, IOContextDeleter>;

}  // namespace FFmpegUtil
}  // namespace plenkor
