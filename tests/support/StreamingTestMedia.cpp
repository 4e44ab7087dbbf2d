/*
 * Makes a ten-second AAC tone with ffmpeg in three forms, plain, fragmented and encrypted, and
 * reads media files back through libavformat. The three files are made once per process, on first
 * request, and shared by its tests. Both demuxing functions open a file the same way, keep only
 * the packets of its best audio stream and return an empty list when it cannot be opened. One
 * copies out bytes, time and IV; the other groups the packets into fragments that share one opened
 * decoder context.
 */
#include "support/StreamingTestMedia.h"

#include "support/MediaTool.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/encryption_info.h>
}

namespace plenkor {
namespace test {

namespace {

StreamingTestMedia makeMedia(const MediaFolder& folder) {
  const std::string aac = folder.make(
      "sine.m4a", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=10", "-c:a",
                   "aac", "-b:a", "128k"});
  const std::string fragmented =
      aac.empty() ? std::string()
                  : folder.make("sine-fragmented.mp4",
                                {"-i", aac, "-c", "copy", "-movflags",
                                 "empty_moov+default_base_moof", "-frag_duration", "2000000"});
  // Made from the plain file, yet skipped when the fragmented one failed, so a non-empty path here
  // means that all three exist.
  const std::string encrypted =
      fragmented.empty()
          ? std::string()
          : folder.make("sine-cenc.mp4",
                        {"-i", aac, "-c", "copy", "-encryption_scheme", "cenc-aes-ctr",
                         "-encryption_key", kTestKeyHex, "-encryption_kid", kTestKeyIdHex});
  const bool made = !encrypted.empty();
  EXPECT_TRUE(made) << "ffmpeg could not make the test media";
  return made ? StreamingTestMedia{aac, fragmented, encrypted} : StreamingTestMedia{};
}

struct FormatCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;

FormatPtr openAudio(const std::string& path, int& streamIndex) {
  AVFormatContext* raw = nullptr;
  // On failure libavformat frees the context itself, so ownership is taken only afterwards.
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return nullptr;
  FormatPtr context(raw);
  if (avformat_find_stream_info(context.get(), nullptr) < 0) return nullptr;
  streamIndex = av_find_best_stream(context.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  return streamIndex < 0 ? nullptr : std::move(context);
}

}  // namespace

const StreamingTestMedia& streamingTestMedia() {
  // The folder must be declared first: the media are made in it, and statics are destroyed in
  // reverse order.
  static const MediaFolder folder("plenkor-streaming");
  static const StreamingTestMedia media = makeMedia(folder);
  return media;
}

std::vector<DemuxedPacket> demuxPackets(const std::string& path) {
  std::vector<DemuxedPacket> packets;
  int streamIndex = -1;
  FormatPtr context = openAudio(path, streamIndex);
  if (!context) return packets;
  const AVRational timeBase = context->streams[streamIndex]->time_base;
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(context.get(), packet) >= 0) {
    if (packet->stream_index == streamIndex) {
      DemuxedPacket demuxed;
      demuxed.data.assign(reinterpret_cast<const char*>(packet->data),
                          static_cast<size_t>(packet->size));
      // Rounded to the nearest millisecond: in a 1/44100 time base, pts 1024 becomes 23.
      demuxed.timestampMs = av_rescale_q(packet->pts, timeBase, AVRational{1, 1000});
      size_t sideSize = 0;
      const uint8_t* side = av_packet_get_side_data(packet, AV_PKT_DATA_ENCRYPTION_INFO, &sideSize);
      if (side != nullptr) {
        // The call allocates a new structure, which has to be freed here; a packet without this
        // side data keeps an empty IV.
        AVEncryptionInfo* info = av_encryption_info_get_side_data(side, sideSize);
        if (info != nullptr) {
          demuxed.iv.assign(reinterpret_cast<const char*>(info->iv), info->iv_size);
          av_encryption_info_free(info);
        }
      }
      packets.push_back(std::move(demuxed));
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  return packets;
}

std::vector<Fragment::Ptr> demuxFragments(const std::string& path, size_t packetsPerFragment) {
  std::vector<Fragment::Ptr> fragments;
  int streamIndex = -1;
  FormatPtr context = openAudio(path, streamIndex);
  if (!context) return fragments;
  const AVStream* stream = context->streams[streamIndex];
  std::shared_ptr<AVCodecContext> codec(avcodec_alloc_context3(nullptr),
                                        [](AVCodecContext* c) { avcodec_free_context(&c); });
  avcodec_parameters_to_context(codec.get(), stream->codecpar);
  // The codec parameters carry no time base, so it is set by hand, before the decoder opens.
  codec->pkt_timebase = stream->time_base;
  const AVCodec* decoder = avcodec_find_decoder(codec->codec_id);
  if (decoder == nullptr || avcodec_open2(codec.get(), decoder, nullptr) < 0) return fragments;

  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(context.get(), packet) >= 0) {
    if (packet->stream_index == streamIndex) {
      // A full last fragment starts a new one, whose index is the count so far: 25 packets at 10
      // per fragment give fragments 0, 1 and 2 with 10, 10 and 5 packets.
      if (fragments.empty() || fragments.back()->getPackets().size() >= packetsPerFragment) {
        fragments.push_back(Fragment::create(codec, static_cast<int32_t>(fragments.size()), 0, 0,
                                             Error(Error::kNoError)));
      }
      // The clone holds its own reference to the data, so it outlives the unref that readies the
      // packet for the next read.
      std::shared_ptr<AVPacket> kept(av_packet_clone(packet),
                                     [](AVPacket* p) { av_packet_free(&p); });
      fragments.back()->addPacket(av_rescale_q(packet->pts, stream->time_base, AVRational{1, 1000}),
                                  kept);
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  return fragments;
}

}  // namespace test
}  // namespace plenkor
