/*
 * Makes a ten-second sine tone with the ffmpeg command line, once per process, as plain,
 * fragmented and encrypted MP4, and reads such files back through libavformat. The paths of the
 * three files are shared by all callers and live in a temporary folder that is removed at process
 * exit. The two demuxers open a file the same way and walk its best audio stream, one copying
 * packets out as bytes, the other grouping them into fragments that share one opened decoder.
 */
#include "StreamingTestMedia.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/encryption_info.h>
}

namespace plenkor {
namespace test {

namespace {

class MediaFolder {
 public:
  MediaFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "plenkor-streaming-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real name only after
    // success; on failure mPath stays empty and the destructor removes nothing.
    if (::mkdtemp(pattern.data()) != nullptr) mPath = pattern;
  }
  ~MediaFolder() {
    std::error_code ignored;
    if (!mPath.empty()) std::filesystem::remove_all(mPath, ignored);
  }
  const std::string& path() const { return mPath; }

 private:
  std::string mPath;
};

bool runFfmpeg(const std::string& arguments) {
  const std::string command = "ffmpeg -hide_banner -loglevel error -nostdin -y " + arguments;
  return std::system(command.c_str()) == 0;
}

StreamingTestMedia makeMedia(const std::string& folder) {
  StreamingTestMedia media;
  const std::string aac = folder + "/sine.m4a";
  const std::string fragmented = folder + "/sine-fragmented.mp4";
  const std::string encrypted = folder + "/sine-cenc.mp4";
  // The order matters: the second and third commands read the first one's output, and && stops at
  // the first failure. Both use -c copy, so the three files carry the same AAC packets. The
  // fragment duration is in microseconds, 2000000 being 2 s.
  const bool made =
      runFfmpeg("-f lavfi -i sine=frequency=440:sample_rate=44100:duration=10 -c:a aac -b:a 128k '" +
                aac + "'") &&
      runFfmpeg("-i '" + aac + "' -c copy -movflags empty_moov+default_base_moof -frag_duration 2000000 '" +
                fragmented + "'") &&
      runFfmpeg("-i '" + aac + "' -c copy -encryption_scheme cenc-aes-ctr -encryption_key " +
                kTestKeyHex + " -encryption_kid " + kTestKeyIdHex + " '" + encrypted + "'");
  // A failed expectation does not stop the test, so callers then get empty paths.
  EXPECT_TRUE(made) << "ffmpeg could not make the test media";
  if (made) media = StreamingTestMedia{aac, fragmented, encrypted};
  return media;
}

struct FormatCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;

FormatPtr openAudio(const std::string& path, int& streamIndex) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return nullptr;
  // Owned only from here on: avformat_open_input frees the context itself when it fails.
  FormatPtr context(raw);
  if (avformat_find_stream_info(context.get(), nullptr) < 0) return nullptr;
  streamIndex = av_find_best_stream(context.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  return streamIndex < 0 ? nullptr : std::move(context);
}

}  // namespace

const StreamingTestMedia& streamingTestMedia() {
  // Declared before media so that the folder exists when the files are made and is deleted after
  // media is destroyed.
  static MediaFolder folder;
  static const StreamingTestMedia media = makeMedia(folder.path());
  return media;
}

std::string readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives the stored bytes without decrypting them, so samples of the encrypted file come with their
// IV, and those of a clear file with an empty one. A file that cannot be opened gives an empty
// list.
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
      demuxed.data.assign(reinterpret_cast<const char*>(packet->data), static_cast<size_t>(packet->size));
      // From stream ticks to milliseconds, rounded to nearest: 1024 ticks of 1/44100 s become 23
      // ms.
      demuxed.timestampMs = av_rescale_q(packet->pts, timeBase, AVRational{1, 1000});
      size_t sideSize = 0;
      const uint8_t* side = av_packet_get_side_data(packet, AV_PKT_DATA_ENCRYPTION_INFO, &sideSize);
      if (side != nullptr) {
        AVEncryptionInfo* info = av_encryption_info_get_side_data(side, sideSize);
        if (info != nullptr) {
          demuxed.iv.assign(reinterpret_cast<const char*>(info->iv), info->iv_size);
          // The info is a fresh allocation made from the side data, so it is freed here once the
          // IV has been copied.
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
  codec->pkt_timebase = stream->time_base;
  const AVCodec* decoder = avcodec_find_decoder(codec->codec_id);
  if (decoder == nullptr || avcodec_open2(codec.get(), decoder, nullptr) < 0) return fragments;

  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(context.get(), packet) >= 0) {
    if (packet->stream_index == streamIndex) {
      // Opens a new fragment when the last is full: seven packets at three per fragment give 3, 3
      // and 1, numbered 0, 1 and 2 from the list's size before the push.
      if (fragments.empty() || fragments.back()->getPackets().size() >= packetsPerFragment) {
        fragments.push_back(Fragment::create(codec, static_cast<int32_t>(fragments.size()), 0, 0,
                                             Error(Error::kNoError)));
      }
      // A new reference to the same data, which outlives the unref below.
      std::shared_ptr<AVPacket> kept(av_packet_clone(packet), [](AVPacket* p) { av_packet_free(&p); });
      fragments.back()->addPacket(av_rescale_q(packet->pts, stream->time_base, AVRational{1, 1000}), kept);
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  return fragments;
}

}  // namespace test
}  // namespace plenkor
