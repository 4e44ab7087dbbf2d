#include "decode/FragmentBuilder.h"

#include "core/Log.h"
#include "core/Masked.h"
#include "core/TrackSchemes.h"
#include "decode/FFmpegUtil.h"
#include "decode/GaplessInfo.h"
#include "decode/IOContextBuffer.h"
#include "decode/Packet.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mathematics.h>
}

namespace plenkor {
namespace {

// The containers the service delivers: MP4 and fragmented MP4, MPEG-TS and
// the plain audio streams of HLS and progressive files.
constexpr const char* kFormatWhitelist = "mov,mp4,m4a,3gp,3g2,mj2,mpegts,aac,mp3,flac";
// Bytes from the network must never make the demuxer open anything else.
constexpr const char* kNoProtocols = "none";

constexpr int kHeAacProfile = 4;     // FF_PROFILE_AAC_HE
constexpr int kHeAacV2Profile = 28;  // FF_PROFILE_AAC_HE_V2
constexpr size_t kSkipSamplesSize = 10;

// Whether the bytes hold a movie fragment: a top-level `moof` box.
// The box of that type among the boxes in [begin, end) of the bytes; false
// when there is none or the boxes are damaged before it.
bool findBox(std::string_view bytes, size_t begin, size_t end, const char* type, size_t& bodyBegin,
             size_t& bodyEnd) {
  size_t at = begin;
  while (at + 8 <= end) {
    const auto* box = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    uint64_t size = AV_RB32(box);
    size_t header = 8;
    if (size == 1) {
      if (at + 16 > end) return false;
      size = AV_RB64(box + 8);
      header = 16;
    } else if (size == 0) {
      size = end - at;
    }
    if (size < header || size > end - at) return false;
    if (std::memcmp(box + 4, type, 4) == 0) {
      bodyBegin = at + header;
      bodyEnd = at + static_cast<size_t>(size);
      return true;
    }
    at += static_cast<size_t>(size);
  }
  return false;
}

// The media time at which the first track's edit list starts its timeline,
// in the track's own time scale: the encoder's lead-in that the demuxer
// moves every packet back by. None without an edit list that starts later
// than zero.
std::optional<int64_t> editListLeadIn(std::string_view bytes) {
  size_t begin = 0;
  size_t end = bytes.size();
  for (const char* type : {"moov", "trak", "edts", "elst"}) {
    if (!findBox(bytes, begin, end, type, begin, end)) return std::nullopt;
  }
  if (end - begin < 8) return std::nullopt;
  const auto* elst = reinterpret_cast<const uint8_t*>(bytes.data() + begin);
  const bool wide = elst[0] == 1;
  const uint32_t entries = AV_RB32(elst + 4);
  const size_t entrySize = wide ? 20 : 12;
  size_t at = begin + 8;
  for (uint32_t i = 0; i < entries && at + entrySize <= end; ++i, at += entrySize) {
    const auto* entry = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    const int64_t mediaTime = wide ? static_cast<int64_t>(AV_RB64(entry + 8))
                                   : static_cast<int64_t>(static_cast<int32_t>(AV_RB32(entry + 4)));
    // -1 is an empty edit, a pause before the media starts.
    if (mediaTime == -1) continue;
    if (mediaTime > 0) return mediaTime;
    return std::nullopt;
  }
  return std::nullopt;
}

bool hasMovieFragment(std::string_view bytes) {
  size_t at = 0;
  while (at + 8 <= bytes.size()) {
    const auto* box = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    uint64_t size = AV_RB32(box);
    if (std::memcmp(box + 4, "moof", 4) == 0) return true;
    if (size == 1) {
      if (at + 16 > bytes.size()) return false;
      size = AV_RB64(box + 8);
    }
    if (size < 8 || size > bytes.size() - at) return false;  // to the end, or damaged
    at += static_cast<size_t>(size);
  }
  return false;
}

std::string avErrorText(int code) {
  char text[64] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

struct CodecParametersFree {
  void operator()(AVCodecParameters* parameters) const { avcodec_parameters_free(&parameters); }
};
using CodecParametersPtr = std::unique_ptr<AVCodecParameters, CodecParametersFree>;

CodecParametersPtr copyOf(const AVCodecParameters& parameters) {
  CodecParametersPtr copy(avcodec_parameters_alloc());
  if (!copy || avcodec_parameters_copy(copy.get(), &parameters) < 0) return nullptr;
  return copy;
}

// Whether two openings tell of the same stream: what the container's
// headers alone give.
bool sameOpening(const AVCodecParameters& a, const AVCodecParameters& b) {
  return a.codec_type == b.codec_type && a.codec_id == b.codec_id && a.codec_tag == b.codec_tag &&
         a.sample_rate == b.sample_rate &&
         av_channel_layout_compare(&a.ch_layout, &b.ch_layout) == 0 &&
         a.extradata_size == b.extradata_size &&
         (a.extradata_size == 0 ||
          std::memcmp(a.extradata, b.extradata, static_cast<size_t>(a.extradata_size)) == 0);
}

bool isMovie(const AVFormatContext& context) {
  return context.iformat != nullptr && std::strncmp(context.iformat->name, "mov,", 4) == 0;
}

}  // namespace

// What a probe of a fragmented MP4 stream learnt of its streams (their
// codec parameters as its decode filled them in: frame size, profile,
// sample format, the rate of implicit SBR), beside what the opening alone
// told of them. The segments of one representation open behind the same
// initialisation segment, so a later one whose opening tells the same takes
// what was learnt instead of decoding its first packets again.
struct FragmentBuilder::StreamProbe {
  struct Stream {
    CodecParametersPtr opened;
    CodecParametersPtr learnt;
    AVRational timeBase{0, 1};
  };
  std::vector<Stream> streams;
  int32_t representationIndex = 0;
};

FragmentBuilder::~FragmentBuilder() {
  close();
  mIOContextBuffer.reset();
}

Fragment::Ptr FragmentBuilder::parseFragment(const std::string& bytes,
                                             const FragmentLocator& request,
                                             const std::shared_ptr<GaplessInfo>& gaplessInfo) {
  auto buffer = std::make_shared<IOContextBuffer>();
  buffer->setData(bytes);
  return parseBuffer(buffer, request, gaplessInfo);
}

Fragment::Ptr FragmentBuilder::parseFragment(const std::string& initSegment,
                                             const std::string& segment,
                                             const FragmentLocator& request,
                                             const std::shared_ptr<GaplessInfo>& gaplessInfo) {
  auto buffer = std::make_shared<IOContextBuffer>();
  buffer->setData(initSegment, segment);
  mBehindInitSegment = true;
  // Cleared however the parse ends.
  const std::unique_ptr<bool, void (*)(bool*)> clear(&mBehindInitSegment,
                                                     [](bool* flag) { *flag = false; });
  return parseBuffer(buffer, request, gaplessInfo);
}

Fragment::Ptr FragmentBuilder::parseBuffer(const std::shared_ptr<IOContextBuffer>& buffer,
                                           const FragmentLocator& request,
                                           const std::shared_ptr<GaplessInfo>& gaplessInfo) {
  ENGINE_LOG(trace) << "Parsing fragment with uri " << request.trackUri;
  if (open(buffer, request).isError()) return nullptr;
  const std::string_view bytes = buffer->data();
  noteTrackStartFromEditList(bytes);
  if (gaplessInfo) applyGaplessInfo(request, *gaplessInfo);
  Fragment::Ptr fragment = build(request, gaplessInfo);
  if (!fragment) return nullptr;
  if (!fragment->getError().isError()) {
    fragment->setClipRange(gaplessInfo);
    fragment->setStreamDuration(streamEndTicks(bytes));
    if (const std::optional<int64_t> leadIn = editListLeadInSamples(bytes)) {
      fragment->setMediaLeadIn(*leadIn, mAudioStream->codecpar->sample_rate);
    }
  }
  // Nothing reads this input again, whether it failed or not.
  closeFormatContext();
  return fragment;
}

Error FragmentBuilder::checkInitialisationSegment(const std::string& bytes,
                                                  const FragmentLocator& request) {
  FragmentBuilder builder;
  auto buffer = std::make_shared<IOContextBuffer>();
  buffer->setData(bytes);
  Error opened = builder.open(buffer, request);
  // Random bytes may pass for a plain audio stream; an initialisation
  // segment is always a movie.
  if (!opened.isError() &&
      std::strncmp(builder.getFormatContext()->iformat->name, "mov,", 4) != 0) {
    opened = Error(Error::kFileFormat);
  }
  if (!opened.isError() && !builder.getCodecContext()) opened = Error(Error::kFileFormat);
  builder.close();
  return opened;
}

Error FragmentBuilder::open(const std::shared_ptr<IOContextBuffer>& buffer,
                            const FragmentLocator& request) {
  closeFormatContext();
  mDiscardFromStart.reset();
  mDiscardPadding = 0;
  mReadingFirstFragment = request.index == 0;
  mReadingSegment = !isProgressiveScheme(request.trackUri.getScheme());
  mFormatContext.reset(avformat_alloc_context());
  if (!mFormatContext) throw std::runtime_error("Unable to allocate format context.");
  mIOContextBuffer = buffer;
  mFormatContext->pb = buffer->getAVIOContext();
  mFormatContext->flags |= AVFMT_FLAG_CUSTOM_IO;
  FFmpegUtil::interruptOnPoolStop(mFormatContext.get());

  AVDictionary* options = nullptr;
  av_dict_set(&options, "format_whitelist", kFormatWhitelist, 0);
  av_dict_set(&options, "protocol_whitelist", kNoProtocols, 0);
  addOpenOptions(&options);
  // FFmpeg frees the context when it cannot open it.
  AVFormatContext* context = mFormatContext.release();
  int result = avformat_open_input(&context, nullptr, knownFormat(request), &options);
  mFormatContext.reset(context);
  av_dict_free(&options);
  const std::string where = "(trackUri=" + Masked::url(request.trackUri).str() +
                            ", url=" + Masked::url(request.uri).str() + "), status=";
  // Bytes that are no media: a segment of a segmented track is loaded
  // again or passed over, told so by the one who meets the error; a plain
  // file's bytes are the whole track, and this is the cause of its failure.
  if (result < 0) {
    closeFormatContext();
    if (isProgressiveScheme(request.trackUri.getScheme())) {
      ENGINE_LOG(error) << "avformat_open_input failed : " << avErrorText(result);
      ENGINE_LOG(error) << "Unable to open the format context " << where << result;
    } else {
      ENGINE_LOG(info) << "avformat_open_input failed : " << avErrorText(result);
      ENGINE_LOG(info) << "Unable to open the format context " << where << result;
    }
    return Error(Error::kFileFormat);
  }
  mFormatContextOpen = true;
  if (!takeKeptProbe(request)) {
    // Only the segments read behind their initialisation segment share
    // what it tells; any other input is probed each time.
    auto probe = std::make_shared<StreamProbe>();
    probe->representationIndex = request.representationIndex;
    const bool keep = mBehindInitSegment && isMovie(*mFormatContext);
    for (unsigned i = 0; keep && i < mFormatContext->nb_streams; ++i) {
      const AVStream& stream = *mFormatContext->streams[i];
      probe->streams.push_back(
          StreamProbe::Stream{copyOf(*stream.codecpar), nullptr, stream.time_base});
    }
    result = avformat_find_stream_info(mFormatContext.get(), nullptr);
    if (result < 0) {
      closeFormatContext();
      ENGINE_LOG(info) << "avformat_find_stream_info failed : " << avErrorText(result);
      ENGINE_LOG(info) << "Unable to identify audio stream/codec information " << where << result;
      return Error(Error::kFileFormat);
    }
    bool complete = keep && probe->streams.size() == mFormatContext->nb_streams;
    for (unsigned i = 0; complete && i < mFormatContext->nb_streams; ++i) {
      StreamProbe::Stream& kept = probe->streams[i];
      kept.learnt = copyOf(*mFormatContext->streams[i]->codecpar);
      complete = kept.opened && kept.learnt;
    }
    mKeptProbe = complete ? std::move(probe) : nullptr;
  }
  mAudioStream = findAudioStream(request);
  if (mAudioStream == nullptr) return Error(Error::kAudioStreamNotFound);
  // A stream whose rate or channels nothing in it tells (random bytes where
  // the audio should be) cannot be decoded nor converted to the device's
  // format: no audio stream to play.
  const AVCodecParameters& parameters = *mAudioStream->codecpar;
  if (parameters.sample_rate <= 0 || parameters.ch_layout.nb_channels <= 0) {
    ENGINE_LOG(info) << "The audio stream tells no sample rate or channels " << where
                     << AVERROR_INVALIDDATA;
    mAudioStream = nullptr;
    return Error(Error::kAudioStreamNotFound);
  }
  mMsPerTick =
      static_cast<double>(mAudioStream->time_base.num) / mAudioStream->time_base.den * 1000.0;
  return Error(Error::kNoError);
}

const AVInputFormat* FragmentBuilder::knownFormat(const FragmentLocator& request) const {
  // Behind the initialisation segment that an earlier segment of the same
  // representation was read behind as a movie, the input is that movie
  // again: the format is not guessed anew (a probe of every demuxer over the
  // input's start, for each segment).
  if (!mKeptProbe || request.startsAfresh || !mBehindInitSegment ||
      mKeptProbe->representationIndex != request.representationIndex) {
    return nullptr;
  }
  static const AVInputFormat* const movie = av_find_input_format("mov");
  return movie;
}

bool FragmentBuilder::takeKeptProbe(const FragmentLocator& request) {
  // Audio that starts afresh is another encode: probed anew.
  if (!mKeptProbe || request.startsAfresh || !mBehindInitSegment ||
      mKeptProbe->representationIndex != request.representationIndex || !isMovie(*mFormatContext) ||
      mKeptProbe->streams.size() != mFormatContext->nb_streams) {
    return false;
  }
  for (unsigned i = 0; i < mFormatContext->nb_streams; ++i) {
    const AVStream& stream = *mFormatContext->streams[i];
    const StreamProbe::Stream& kept = mKeptProbe->streams[i];
    if (!sameOpening(*kept.opened, *stream.codecpar) ||
        av_cmp_q(kept.timeBase, stream.time_base) != 0) {
      return false;
    }
  }
  for (unsigned i = 0; i < mFormatContext->nb_streams; ++i) {
    AVCodecParameters& parameters = *mFormatContext->streams[i]->codecpar;
    // The bit rate is the segment's own, from its samples' sizes.
    const int64_t bitRate = parameters.bit_rate;
    if (avcodec_parameters_copy(&parameters, mKeptProbe->streams[i].learnt.get()) < 0) {
      throw std::bad_alloc();
    }
    parameters.bit_rate = bitRate;
  }
  return true;
}

AVStream* FragmentBuilder::findAudioStream(const FragmentLocator& request) {
  if (!isOpen()) {
    throw std::runtime_error(
        "Cannot find audio stream ID because fragment builder is not open. Fragment Builder "
        "should have been open (or already followed the error path) by this call");
  }
  return FFmpegUtil::findAudioStream(mFormatContext.get(), request.trackUri.toString());
}

const AVCodecParameters& FragmentBuilder::getStreamCodecParameters() const {
  if (!isOpen() || mAudioStream == nullptr) {
    throw std::runtime_error(
        "Cannot get codec context because fragment builder is not open. Fragment Builder should "
        "have been open (or already followed the error path) by this call");
  }
  return *mAudioStream->codecpar;
}

std::shared_ptr<AVPacket> FragmentBuilder::readNextPacket(int& status, int64_t& timeMs) {
  std::shared_ptr<AVPacket> packet(av_packet_alloc(), FFmpegUtil::PacketDeleter());
  if (!packet) throw std::bad_alloc();
  int64_t skip = 0;
  if (mSamplesToSkip != 0) {
    const int frame = frameSize();
    skip = frame > 0 ? std::min<int64_t>(mSamplesToSkip, frame) : mSamplesToSkip;
  }
  do {
    av_packet_unref(packet.get());
    status = av_read_frame(mFormatContext.get(), packet.get());
    if (status >= 0 && packet->stream_index == mAudioStream->index &&
        (packet->flags & AV_PKT_FLAG_CORRUPT) != 0) {
      // The input ended inside this packet: a truncated fragment, not its end.
      status = AVERROR_INVALIDDATA;
    }
    if (status == AVERROR_EOF) {
      ENGINE_LOG(trace) << "FFmpeg has reached the end of the audio stream.";
    } else if (status < 0 && mReadingSegment) {
      // A bad segment: loaded again or passed over, told by the one who
      // meets its error.
      ENGINE_LOG(info) << "FFmpeg failed av_read_frame operation with error code:"
                       << avErrorText(status);
    } else if (status < 0) {
      ENGINE_LOG(error) << "FFmpeg failed av_read_frame operation with error code:"
                        << avErrorText(status);
    }
    timeMs = packetTimeMs(packet->pts, mMsPerTick);
  } while (status >= 0 && packet->stream_index != mAudioStream->index);
  if (status >= 0) markTrimming(*packet, skip);
  mSamplesToSkip -= skip;
  return packet;
}

void FragmentBuilder::markTrimming(AVPacket& packet, int64_t startSkip) {
  if (packet.pts == AV_NOPTS_VALUE || mAudioStream->codecpar->sample_rate <= 0) return;
  const AVRational samples{1, mAudioStream->codecpar->sample_rate};
  const int64_t first = av_rescale_q(packet.pts, mAudioStream->time_base, samples);
  if (mReadingFirstFragment && !*mTrackStartSample) *mTrackStartSample = first;
  int64_t discard = 0;
  if (mDiscardFromStart) {
    // Both ends in the stream's own timeline: an edit list may start it
    // before zero (MP4 files), or the lead-in may start at zero (fragmented
    // MP4, MPEG-TS).
    const int64_t firstDiscard = mTrackStartSample->value_or(0) + *mDiscardFromStart;
    const int64_t lastDiscard = firstDiscard + mDiscardPadding;
    // The decoder gives a whole codec frame even where the demuxer shortened
    // the packet's duration to the edit list.
    const int frame = frameSize();
    const int64_t duration =
        frame > 0 ? frame : av_rescale_q(packet.duration, mAudioStream->time_base, samples);
    const int64_t end = first + duration;
    if (duration > 0 && end >= firstDiscard && first < lastDiscard) {
      discard = std::min(end - firstDiscard, duration);
    }
  }
  if (startSkip == 0 && discard == 0) return;
  size_t size = 0;
  uint8_t* side = av_packet_get_side_data(&packet, AV_PKT_DATA_SKIP_SAMPLES, &size);
  if (side == nullptr || size < kSkipSamplesSize) {
    side = av_packet_new_side_data(&packet, AV_PKT_DATA_SKIP_SAMPLES, kSkipSamplesSize);
    if (side == nullptr) return;
    std::memset(side, 0, kSkipSamplesSize);
  }
  // Our trimming takes the place of the demuxer's own for these packets.
  AV_WL32(side, static_cast<uint32_t>(startSkip));
  AV_WL32(side + 4, static_cast<uint32_t>(discard));
}

void FragmentBuilder::noteTrackStartFromEditList(std::string_view bytes) {
  // A track that starts further in (a seek before anything played) never
  // reads its first packet, whose time the edit list moved back by the
  // encoder's lead-in. The initialisation segment's edit list tells the same
  // lead-in, in the track's time scale, which is the stream's; both ends of
  // the track are then trimmed as when it is read from its start.
  if (*mTrackStartSample || mReadingFirstFragment) return;
  if (const std::optional<int64_t> leadIn = editListLeadInSamples(bytes)) {
    *mTrackStartSample = -*leadIn;
  }
}

std::optional<int64_t> FragmentBuilder::editListLeadInSamples(std::string_view bytes) const {
  if (mAudioStream == nullptr || mAudioStream->codecpar->sample_rate <= 0 ||
      !hasMovieFragment(bytes)) {
    return std::nullopt;
  }
  const std::optional<int64_t> leadIn = editListLeadIn(bytes);
  if (!leadIn) return std::nullopt;
  return av_rescale_q(*leadIn, mAudioStream->time_base,
                      AVRational{1, mAudioStream->codecpar->sample_rate});
}

int64_t FragmentBuilder::streamEndTicks(std::string_view bytes) const {
  const int64_t duration = mAudioStream->duration;
  const int rate = mAudioStream->codecpar->sample_rate;
  // The demuxer gives a movie fragment's end in decode time, where its
  // packets are in presentation time: moved earlier by the edit list's
  // lead-in, so that the track's first packet lies before zero. The end is
  // moved by the same, or the codec padding after the source is heard, as it
  // is not from the whole file.
  if (duration == AV_NOPTS_VALUE || rate <= 0 || !*mTrackStartSample || **mTrackStartSample >= 0 ||
      !hasMovieFragment(bytes)) {
    return duration;
  }
  const int64_t leadIn =
      av_rescale_q(-**mTrackStartSample, AVRational{1, rate}, mAudioStream->time_base);
  return std::max<int64_t>(duration - leadIn, 0);
}

int FragmentBuilder::frameSize() const {
  if (mAudioStream != nullptr && mAudioStream->codecpar->frame_size > 0) {
    return mAudioStream->codecpar->frame_size;
  }
  return mCodecContext ? mCodecContext->frame_size : 0;
}

Fragment::Ptr FragmentBuilder::build(const FragmentLocator& request,
                                     const std::shared_ptr<GaplessInfo>& /*gaplessInfo*/) {
  const Masked trackUri = Masked::url(request.trackUri);
  ENGINE_LOG(trace) << "Building fragment with uri " << trackUri;
  if (!isOpen()) {
    ENGINE_LOG(error) << "Cannot build fragment because format context is not open for track uri "
                      << trackUri;
    return nullptr;
  }
  // Audio that starts afresh (another encode after a discontinuity) is
  // decoded by a decoder of its own, made from its own stream: a flushed
  // one keeps state of the audio before (the last window's shape) that
  // changes the first frame. The fragments after it share the new one.
  if (request.startsAfresh) closeCodec();
  std::shared_ptr<AVCodecContext> codecContext = getCodecContext();
  if (!codecContext) {
    ENGINE_LOG(error) << " AV Codec copy failed for track uri " << trackUri;
    return nullptr;
  }
  std::vector<std::pair<int64_t, std::shared_ptr<AVPacket>>> packets;
  int status = 0;
  while (true) {
    int64_t timeMs = 0;
    std::shared_ptr<AVPacket> packet = readNextPacket(status, timeMs);
    if (status < 0) break;
    packets.emplace_back(timeMs, std::move(packet));
  }
  Error error(Error::kNoError);
  if (status != AVERROR_EOF) {
    ENGINE_LOG(info) << "Error building fragment for track uri " << trackUri
                     << " , av_read_frame returned " << status;
    error = Error(Error::kFragmentBuilderInitFailed);
  }
  // The packets read before an error stay with the fragment.
  Fragment::Ptr fragment = Fragment::create(codecContext, static_cast<int32_t>(request.index),
                                            request.representationIndex, request.quality, error);
  for (const auto& [timeMs, packet] : packets) fragment->addPacket(timeMs, packet);
  fragment->setTimelineOffset(timelineOffset());
  fragment->setStartsAfresh(request.startsAfresh);
  fragment->setAudibleFrom(audibleFrom());
  return fragment;
}

std::shared_ptr<AVCodecContext> FragmentBuilder::getCodecContext() {
  if (mCodecContext) return mCodecContext;
  std::shared_ptr<AVCodecContext> copy = copyCodecContext();
  if (!copy || openCodec(*copy) == nullptr) return nullptr;
  mCodecContext = copy;
  return mCodecContext;
}

std::shared_ptr<AVCodecContext> FragmentBuilder::copyCodecContext() {
  const AVCodecParameters& parameters = getStreamCodecParameters();
  std::shared_ptr<AVCodecContext> copy(avcodec_alloc_context3(nullptr),
                                       FFmpegUtil::CodecContextDeleter());
  if (!copy) return nullptr;
  const int result = avcodec_parameters_to_context(copy.get(), &parameters);
  if (result != 0) {
    ENGINE_LOG(error) << "Call to avcodec_copy_context failed with status: "
                      << FFmpegUtil::errorString(result);
    return nullptr;
  }
  // Packet durations and frame times are read in the stream's time base.
  copy->pkt_timebase = mAudioStream->time_base;
  FFmpegUtil::fillBitRateFromFile(*copy, mFormatContext.get());
  return copy;
}

const AVCodec* FragmentBuilder::openCodec(AVCodecContext& codecContext) {
  const AVCodec* decoder = avcodec_find_decoder(codecContext.codec_id);
  if (decoder == nullptr) {
    ENGINE_LOG(error) << "Could not find decoder with ID "
                      << static_cast<int>(codecContext.codec_id);
    return nullptr;
  }
  const int result = avcodec_open2(&codecContext, decoder, nullptr);
  if (result < 0) {
    ENGINE_LOG(error) << "Unable to open codec with ID " << static_cast<int>(codecContext.codec_id)
                      << ", status = " << result;
    return nullptr;
  }
  return decoder;
}

bool FragmentBuilder::isOpen() const { return mFormatContext && mFormatContextOpen; }

void FragmentBuilder::close() {
  if (mCodecContext) closeCodec();
  closeFormatContext();
}

void FragmentBuilder::closeCodec() { mCodecContext.reset(); }

void FragmentBuilder::closeFormatContext() {
  if (!mFormatContext) return;
  // Opened or only allocated: either way the I/O context stays the buffer's.
  mFormatContext.reset();
  mFormatContextOpen = false;
  mAudioStream = nullptr;
}

void FragmentBuilder::flush() {
  if (mCodecContext) avcodec_flush_buffers(mCodecContext.get());
  if (mIOContextBuffer && mIOContextBuffer->getAVIOContext() != nullptr) {
    avio_flush(mIOContextBuffer->getAVIOContext());
  }
  if (mFormatContext) avformat_flush(mFormatContext.get());
}

void FragmentBuilder::applyGaplessInfo(const FragmentLocator& request,
                                       const GaplessInfo& gaplessInfo) {
  if (mAudioStream == nullptr || mAudioStream->codecpar->codec_id != AV_CODEC_ID_AAC ||
      gaplessInfo.sourceSampleCount == 0) {
    return;
  }
  setStartSkip(request, gaplessInfo);
  setEndTrim(gaplessInfo);
}

void FragmentBuilder::setStartSkip(const FragmentLocator& request, const GaplessInfo& gaplessInfo) {
  if (request.index != 0) return;
  const uint32_t delay =
      gaplessInfo.encoderDelaySampleCount + gaplessInfo.decoderSBRDelaySampleCount;
  mSamplesToSkip = static_cast<int64_t>(delay) + static_cast<uint16_t>(frameSize());
}

void FragmentBuilder::setEndTrim(const GaplessInfo& gaplessInfo) {
  const AVCodecParameters& parameters = *mAudioStream->codecpar;
  uint64_t delay = static_cast<uint32_t>(gaplessInfo.encoderDelaySampleCount +
                                         gaplessInfo.decoderSBRDelaySampleCount);
  if (parameters.profile == kHeAacProfile || parameters.profile == kHeAacV2Profile) delay *= 2;
  const uint16_t frame = static_cast<uint16_t>(frameSize());
  uint64_t pad = 0;
  if (frame != 0) {
    const uint64_t remainder = (gaplessInfo.sourceSampleCount + delay) % frame;
    if (remainder != 0) pad = frame - remainder;
  }
  // The source ends after the lead-in that the start skip removes.
  mDiscardFromStart = static_cast<int64_t>(delay + frame + gaplessInfo.sourceSampleCount);
  mDiscardPadding = static_cast<int64_t>(pad);
}

}  // namespace plenkor
