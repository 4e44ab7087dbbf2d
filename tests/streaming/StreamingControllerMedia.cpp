/*
 * Encodes a tone at several bitrates, demuxes the files into memory and builds fragments from the
 * packets. makeLadder produces one file per bitrate, and demuxLadderRendition sorts its packets by
 * timestamp into fragments. LadderManifest makes its locators without looking at the media, and
 * makeFragment resolves a locator through its representation and fragment indices. The two sides
 * match only while both keep the same bitrate order and kControllerFragmentMs.
 */
#include "StreamingControllerMedia.h"

#include "support/MediaTool.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace plenkor {
namespace test {

namespace {

struct LadderInputCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};

// A failure on the way returns a rendition without fragments, which brings fragmentCount() down to
// 0.
LadderMedia::Rendition demuxLadderRendition(const std::string& path) {
  LadderMedia::Rendition rendition;
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return rendition;
  // Ownership starts only after a successful open, since a failed one leaves no context to close.
  std::unique_ptr<AVFormatContext, LadderInputCloser> input(raw);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return rendition;
  const int streamIndex = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (streamIndex < 0) return rendition;
  const AVStream* stream = input->streams[streamIndex];
  rendition.codec.reset(avcodec_alloc_context3(nullptr),
                        [](AVCodecContext* codec) { avcodec_free_context(&codec); });
  avcodec_parameters_to_context(rendition.codec.get(), stream->codecpar);
  // Packets keep their pts in stream units, so the codec context has to carry the stream's time
  // base.
  rendition.codec->pkt_timebase = stream->time_base;

  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(input.get(), packet) >= 0) {
    if (packet->stream_index == streamIndex) {
      const int64_t ms = av_rescale_q(packet->pts, stream->time_base, AVRational{1, 1000});
      // A packet belongs to the fragment it starts in: 4010 ms gives index 2. Division truncates
      // toward zero, so a slightly negative pts such as -21 ms still lands in fragment 0.
      const size_t index = static_cast<size_t>(ms / kControllerFragmentMs);
      if (rendition.fragments.size() <= index) rendition.fragments.resize(index + 1);
      // The clone holds its own reference to the data, which outlives the unref below and the
      // closing of the input.
      std::shared_ptr<AVPacket> kept(av_packet_clone(packet),
                                     [](AVPacket* p) { av_packet_free(&p); });
      rendition.fragments[index].push_back({ms, kept});
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  return rendition;
}

LadderMedia makeLadder(const MediaFolder& folder) {
  LadderMedia media;
  media.kbps = {48, 96, 160, 256};
  for (uint32_t kbps : media.kbps) {
    const std::string name = "tone-" + std::to_string(kbps) + ".m4a";
    const std::string path =
        folder.make(name, {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=40",
                           "-c:a", "aac", "-b:a", std::to_string(kbps) + "k"});
    EXPECT_FALSE(path.empty()) << "ffmpeg could not make " << name;
    // One failed encode discards the whole ladder, so a rendition's position never stops matching
    // its bitrate.
    if (path.empty()) return LadderMedia{};
    media.renditions.push_back(demuxLadderRendition(path));
  }
  return media;
}

}  // namespace

LadderManifest::LadderManifest(const std::vector<uint32_t>& kbps, int32_t fragmentCount)
    : TrackManifest(URI("https://cdn.test/ladder/track.mpd")) {
  setFragmentCount(fragmentCount);
  setDurationMs(fragmentCount * kControllerFragmentMs);
  for (size_t q = 0; q < kbps.size(); ++q) {
    mVariants.emplace_back(kbps[q] * 1000, 48000, "mp4a.40.2", static_cast<int32_t>(q + 1));
    mBandwidths.push_back(kbps[q] * 1000);
    std::vector<FragmentLocator> list;
    for (int32_t i = 0; i < fragmentCount; ++i) {
      FragmentLocator locator;
      locator.uri =
          URI("https://cdn.test/ladder/q" + std::to_string(q) + "/" + std::to_string(i) + ".m4s");
      locator.index = static_cast<uint32_t>(i);
      locator.representationIndex = static_cast<int32_t>(q);
      locator.quality = static_cast<int32_t>(q + 1);
      // Times are nominal, not read from packets: fragment 3 spans 6000 to 8000 ms.
      locator.startTimeMs = i * kControllerFragmentMs;
      locator.endTimeMs = (i + 1) * kControllerFragmentMs;
      list.push_back(locator);
    }
    mLadder.push_back(std::move(list));
  }
}

FragmentLocator LadderManifest::getFragment(int32_t fragmentIndex, int32_t qualityIndex) const {
  // Negative indices are refused before the casts to unsigned; at() throws the same type past the
  // end.
  if (fragmentIndex < 0 || qualityIndex < 0) throw std::out_of_range("no such fragment");
  return mLadder.at(static_cast<size_t>(qualityIndex)).at(static_cast<size_t>(fragmentIndex));
}

int32_t LadderMedia::fragmentCount() const {
  size_t count = renditions.empty() ? 0 : renditions.front().fragments.size();
  // The shortest rendition decides, so every index below the count exists at each quality.
  for (const Rendition& each : renditions) count = std::min(count, each.fragments.size());
  return static_cast<int32_t>(count);
}

Fragment::Ptr LadderMedia::makeFragment(const FragmentLocator& locator) const {
  const Rendition& rendition = renditions.at(static_cast<size_t>(locator.representationIndex));
  Fragment::Ptr fragment =
      Fragment::create(rendition.codec, static_cast<int32_t>(locator.index),
                       locator.representationIndex, locator.quality, Error(Error::kNoError));
  for (const Packet& each : rendition.fragments.at(locator.index)) {
    fragment->addPacket(each.timestampMs, each.packet);
  }
  return fragment;
}

const LadderMedia& ladderMedia() {
  // Initialised before the media because makeLadder writes its files there.
  static const MediaFolder folder("plenkor-ladder");
  static const LadderMedia media = makeLadder(folder);
  return media;
}

}  // namespace test
}  // namespace plenkor
