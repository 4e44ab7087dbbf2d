/*
 * Turns audio into comparable PCM and drives a parser while recording what it signals. Both
 * decoding paths go through `decodeInto` and `appendFrame`, so fragments and a directly read file
 * give the same sample layout. `ParserRun` calls the parser on the IO pool, and its signal
 * handlers write the record under one mutex and wake whoever waits in `waitUntil`. Downloading
 * goes on through a callback that asks for the next range and hands over a new callback with it.
 */
#include "progressive/ProgressiveParserSupport.h"

#include "core/Dispatcher.h"
#include "support/DispatcherFixture.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>

#include <cstring>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/samplefmt.h>
}

namespace plenkor {
namespace test {
namespace {

// Planar formats keep one plane per channel, packed ones interleave them in plane 0: in packed
// stereo, index 5 of channel 1 is at position 11. A sample format not listed reads as silence and
// is not reported as a failure.
float sampleAt(const AVFrame& frame, int channel, int index) {
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const int channels = frame.ch_layout.nb_channels;
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  const int plane = planar ? channel : 0;
  const int position = planar ? index : index * channels + channel;
  const uint8_t* data = frame.extended_data[plane];
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_FLT:
      return reinterpret_cast<const float*>(data)[position];
    case AV_SAMPLE_FMT_DBL:
      return static_cast<float>(reinterpret_cast<const double*>(data)[position]);
    case AV_SAMPLE_FMT_S16:
      return reinterpret_cast<const int16_t*>(data)[position] / 32768.0f;
    case AV_SAMPLE_FMT_S32:
      // Divides as double and narrows afterwards, because a float can't hold every 32-bit integer
      // exactly.
      return static_cast<float>(reinterpret_cast<const int32_t*>(data)[position] / 2147483648.0);
    default:
      return 0.0f;
  }
}

void appendFrame(const AVFrame& frame, DecodedAudio& out) {
  out.channels = frame.ch_layout.nb_channels;
  for (int i = 0; i < frame.nb_samples; ++i) {
    for (int c = 0; c < out.channels; ++c) {
      const float value = sampleAt(frame, c, i);
      // Stores the float's raw bytes, so equal strings mean bit-identical samples, not merely
      // close ones.
      out.pcm.append(reinterpret_cast<const char*>(&value), sizeof(value));
    }
  }
  out.samples += frame.nb_samples;
}

// Sends one packet (or the flush when null) and takes every frame ready.
bool decodeInto(AVCodecContext* context, const AVPacket* packet, AVFrame* frame,
                DecodedAudio& out) {
  // A decoder already drained answers EOF here, which is no failure. The loop below empties the
  // decoder after each packet, so the next send finds room.
  const int sent = avcodec_send_packet(context, packet);
  if (sent < 0 && sent != AVERROR_EOF) return false;
  while (true) {
    const int received = avcodec_receive_frame(context, frame);
    // EAGAIN means the decoder wants another packet, EOF that a flush has given its last frame;
    // both end the loop normally.
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return true;
    if (received < 0) return false;
    appendFrame(*frame, out);
    av_frame_unref(frame);
  }
}

}  // namespace

uint64_t DecodedAudio::checksum() const {
  uint64_t hash = 1469598103934665603ull;
  // The product wraps modulo 2^64, which is well defined for unsigned types. Reading bytes as
  // `unsigned char` keeps values above 127 from being sign-extended into the upper bits of the
  // hash.
  for (unsigned char c : pcm) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

DecodedAudio decodeFragments(const std::vector<std::shared_ptr<Fragment>>& fragments) {
  DecodedAudio out;
  // Only the first fragment's context is checked and used for all of them. An empty list counts as
  // a failure, so it can't pass for silent audio.
  if (fragments.empty() || !fragments.front()->getCodecContext()) {
    out.failed = true;
    return out;
  }
  AVCodecContext* context = fragments.front()->getCodecContext().get();
  // The context belongs to the fragments and may hold state from earlier decoding, which would
  // leak into this output.
  avcodec_flush_buffers(context);
  AVFrame* frame = av_frame_alloc();
  for (const auto& fragment : fragments) {
    for (const auto& packet : fragment->getPackets()) {
      // A bad packet marks the result but decoding goes on, so `pcm` may be partial when `failed`
      // is set.
      if (!decodeInto(context, packet->getAVPacket().get(), frame, out)) out.failed = true;
    }
  }
  if (!decodeInto(context, nullptr, frame, out)) out.failed = true;
  // The null packet left the decoder at its end, where it refuses further packets; this reset lets
  // the shared context be used again.
  avcodec_flush_buffers(context);
  av_frame_free(&frame);
  return out;
}

DecodedAudio decodeFileDirect(const std::string& path) {
  DecodedAudio out;
  // Stays set until the decoder is open, so each earlier way out reports a failure.
  out.failed = true;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return out;
  if (avformat_find_stream_info(format, nullptr) < 0) {
    avformat_close_input(&format);
    return out;
  }
  const int stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  // A missing stream leaves the codec null, and that leaves the context null, so control falls
  // through to the common cleanup, which accepts a null context.
  const AVCodec* codec =
      stream >= 0 ? avcodec_find_decoder(format->streams[stream]->codecpar->codec_id) : nullptr;
  AVCodecContext* context = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
  if (context != nullptr &&
      avcodec_parameters_to_context(context, format->streams[stream]->codecpar) >= 0) {
    // Codec parameters carry no time base, so it is copied from the stream separately.
    context->pkt_timebase = format->streams[stream]->time_base;
    if (avcodec_open2(context, codec, nullptr) >= 0) {
      out.failed = false;
      AVPacket* packet = av_packet_alloc();
      AVFrame* frame = av_frame_alloc();
      while (av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == stream && !decodeInto(context, packet, frame, out))
          out.failed = true;
        av_packet_unref(packet);
      }
      if (!decodeInto(context, nullptr, frame, out)) out.failed = true;
      av_frame_free(&frame);
      av_packet_free(&packet);
    }
  }
  avcodec_free_context(&context);
  avformat_close_input(&format);
  return out;
}

// `rangeStart` is a position in the parser's buffer; a caller comparing it with the file must
// allow for a moved `moov`.
FragmentLocator locatorOf(const Fragment& fragment, const URI& streamUrl) {
  FragmentLocator locator(streamUrl, URI());
  locator.index = static_cast<uint32_t>(fragment.getIndex());
  locator.startTimeMs = fragment.getStartTimeMs();
  locator.endTimeMs = fragment.getEndTimeMs();
  locator.rangeStart = firstBytePositionOf(fragment);
  locator.firstPacketPts = fragment.getFirstPacketPts();
  return locator;
}

ParserRun::ParserRun(const std::string& address, bool continueRanges)
    : url(address), mContinueRanges(continueRanges), mNow(boost::gregorian::date(2026, 1, 1)) {
  parser = std::make_shared<ProgressiveFragmentParser>(
      TrackURI(std::string("http://track.invalid/1")), url, mParserClock);
  // The handlers are connected before any request is made, so no signal of the run is missed.
  mConnections.emplace_back(
      parser->mFragmentSignal.connect([this](const std::shared_ptr<Fragment>& f) {
        std::lock_guard<std::mutex> lock(mutex);
        fragments.push_back(f);
        events.push_back(f->getError().isError() ? "error-fragment" : "fragment");
        mChanged.notify_all();
      }));
  mConnections.emplace_back(parser->mErrorSignal.connect([this](const Error& error) {
    std::lock_guard<std::mutex> lock(mutex);
    errors.push_back(error);
    events.push_back("error");
    mChanged.notify_all();
  }));
  mConnections.emplace_back(parser->mDurationSignal.connect([this](int64_t file, int64_t fragment) {
    std::lock_guard<std::mutex> lock(mutex);
    durationMs = file;
    fragmentDurationMs = fragment;
    events.push_back("duration");
    mChanged.notify_all();
  }));
  mConnections.emplace_back(parser->mDownloadCompleteSignal.connect([this] {
    std::lock_guard<std::mutex> lock(mutex);
    ++completions;
    events.push_back("complete");
    mChanged.notify_all();
  }));
  mConnections.emplace_back(parser->mRefreshUrlSignal.connect([this](bool) {
    std::lock_guard<std::mutex> lock(mutex);
    ++refreshes;
    events.push_back("refresh");
    mChanged.notify_all();
  }));
}

// Waiting for the task means this reference to the parser is gone before the members its handlers
// write to are destroyed.
ParserRun::~ParserRun() {
  // The parser's tasks and signals run on the IO pool; let go of it there.
  runOn(Dispatcher::kIOThread, [this] {
    parser->disconnectAll();
    parser.reset();
  });
}

// The chain ends once the download is complete, and doesn't start a second request while one is in
// progress. With `continueRanges` false, one request is made and nothing follows. The weak pointer
// is checked before `this` is used.
ProgressiveFragmentParser::RangeCallback ParserRun::rangeCallback() {
  std::weak_ptr<ProgressiveFragmentParser> weak = parser;
  const bool continueRanges = mContinueRanges;
  // Holds the parser weakly, as the controller's callbacks do.
  return [weak, continueRanges, this] {
    auto strong = weak.lock();
    if (!strong || !continueRanges) return;
    if (!strong->isDownloadComplete() && !strong->isRequestInProgress()) {
      strong->requestNextRange(rangeCallback());
    }
  };
}

void ParserRun::start() {
  onParser([this](ProgressiveFragmentParser& p) { p.requestNextRange(rangeCallback()); });
}

// The record is kept across a seek, so counts and fragments continue from the earlier download.
void ParserRun::seekTo(const FragmentLocator& locator) {
  onParser(
      [this, locator](ProgressiveFragmentParser& p) { p.loadFragment(locator, rangeCallback()); });
}

// Don't call this holding `mutex`: a signal raised by `fn` would wait for that lock while the
// caller waits for `fn`.
void ParserRun::onParser(const std::function<void(ProgressiveFragmentParser&)>& fn) {
  runOn(Dispatcher::kIOThread, [this, fn] { fn(*parser); });
}

void ParserRun::setNow(const boost::posix_time::ptime& now) {
  std::lock_guard<std::mutex> lock(mClockMutex);
  mNow = now;
}

// The condition runs with `mutex` held, so it may read the recorded fields directly but must not
// call `fragmentsSoFar`, which would lock the mutex again. It is tested before waiting, so one
// that already holds returns at once.
bool ParserRun::waitUntil(const std::function<bool()>& condition) {
  std::unique_lock<std::mutex> lock(mutex);
  return mChanged.wait_for(lock, kPoolTimeout, condition);
}

// Copies the pointers, not the fragments; later arrivals don't change the returned list.
std::vector<std::shared_ptr<Fragment>> ParserRun::fragmentsSoFar() {
  std::lock_guard<std::mutex> lock(mutex);
  return fragments;
}

}  // namespace test
}  // namespace plenkor
