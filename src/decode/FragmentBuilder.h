// Demuxes the bytes of one loaded fragment, from memory, into a Fragment: the
// audio packets with their times in ms and the opened decoder context they
// decode with. A loader keeps one builder for all its fragments; the decoder
// context is made and opened once per builder and shared by every fragment it
// builds. The builders of one track's representations share where the track
// starts. Used by one thread at a time (the loader's, normally IO).
#pragma once

#include "core/Error.h"
#include "decode/FFmpegPointers.h"
#include "decode/Fragment.h"
#include "decode/FragmentLocator.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

extern "C" {
struct AVCodec;
struct AVCodecContext;
struct AVCodecParameters;
struct AVDictionary;
struct AVFormatContext;
struct AVInputFormat;
struct AVPacket;
struct AVStream;
}

namespace plenkor {

class GaplessInfo;
class IOContextBuffer;

class FragmentBuilder {
 public:
  // Where the track's first encoded sample lies in the stream's timeline (in
  // samples): the first audio packet of fragment 0, as the first builder to
  // read it saw it; empty until then. All representations of a track share
  // one timeline, so their builders share this: the one that reads the end
  // of the track may never have read its start.
  using TrackStart = std::shared_ptr<std::optional<int64_t>>;

  FragmentBuilder() = default;
  // Shares the track's start with the other builders given the same.
  explicit FragmentBuilder(TrackStart trackStart) : mTrackStartSample(std::move(trackStart)) {}
  virtual ~FragmentBuilder();
  FragmentBuilder(const FragmentBuilder&) = delete;
  FragmentBuilder& operator=(const FragmentBuilder&) = delete;

  // The fragment, or empty when the bytes cannot be opened as audio or no
  // decoder can be made for them. A fragment whose reading stopped early
  // carries kFragmentBuilderInitFailed and the packets read before.
  Fragment::Ptr parseFragment(const std::string& bytes, const FragmentLocator& request,
                              const std::shared_ptr<GaplessInfo>& gaplessInfo);
  // The same for a fragment read behind its initialisation segment, the two
  // joined once into the demuxer's input.
  Fragment::Ptr parseFragment(const std::string& initSegment, const std::string& segment,
                              const FragmentLocator& request,
                              const std::shared_ptr<GaplessInfo>& gaplessInfo);

  // Whether `bytes`, a fragmented track's initialisation segment, open as
  // an MP4 movie with an audio stream to decode: every segment is built
  // after it, so one that does not makes the whole track unplayable.
  static Error checkInitialisationSegment(const std::string& bytes, const FragmentLocator& request);

  virtual std::shared_ptr<AVPacket> readNextPacket(int& status, int64_t& timeMs);
  // Opens a format context over the buffer (containers the service delivers
  // only, no nested protocol opens) and chooses the audio stream. Throws
  // std::runtime_error when no format context can be allocated. The first
  // segment of a fragmented MP4 stream is probed (a decode of its first
  // packets, which tells what its initialisation segment leaves open); the
  // later ones of the same representation take that probe over when their
  // opening tells of the same streams, and are not decoded twice.
  virtual Error open(const std::shared_ptr<IOContextBuffer>& buffer,
                     const FragmentLocator& request);

  Fragment::Ptr build(const FragmentLocator& request,
                      const std::shared_ptr<GaplessInfo>& gaplessInfo);
  std::shared_ptr<AVCodecContext> getCodecContext();
  bool isOpen() const;
  void close();
  // Lets go of the builder's decoder context. Fragments still being decoded
  // keep it; it is closed and freed with the last of them.
  void closeCodec();
  void closeFormatContext();
  // Resets decoder, I/O and demuxer so the input can be read from another
  // position.
  void flush();

  AVFormatContext* getFormatContext() const { return mFormatContext.get(); }
  AVStream* getAudioStream() const { return mAudioStream; }

 protected:
  // Further demuxer options for the open; none here.
  virtual void addOpenOptions(AVDictionary** /*options*/) const {}
  // How far the packets just read lie after the track's timeline, in the
  // stream's time base; none here.
  virtual int64_t timelineOffset() const { return 0; }
  // Where the audio of the packets just read begins, in the stream's time
  // base (Fragment::getAudibleFrom); none here.
  virtual std::optional<int64_t> audibleFrom() const { return std::nullopt; }
  AVStream* findAudioStream(const FragmentLocator& request);
  // The audio stream's codec parameters; throws std::runtime_error when the
  // builder is not open.
  const AVCodecParameters& getStreamCodecParameters() const;
  std::shared_ptr<AVCodecContext> copyCodecContext();
  const AVCodec* openCodec(AVCodecContext& codecContext);
  void applyGaplessInfo(const FragmentLocator& request, const GaplessInfo& gaplessInfo);
  void setStartSkip(const FragmentLocator& request, const GaplessInfo& gaplessInfo);
  void setEndTrim(const GaplessInfo& gaplessInfo);

 private:
  struct StreamProbe;

  Fragment::Ptr parseBuffer(const std::shared_ptr<IOContextBuffer>& buffer,
                            const FragmentLocator& request,
                            const std::shared_ptr<GaplessInfo>& gaplessInfo);
  // The demuxer the segment is opened with, when what was read before
  // already tells it; null when it is to be probed.
  const AVInputFormat* knownFormat(const FragmentLocator& request) const;
  // Gives the open input's streams what the kept probe learnt, when it
  // holds for them; false when they must be probed.
  bool takeKeptProbe(const FragmentLocator& request);
  // Where the stream of these bytes ends, in the time its packets carry.
  // Sets the track's start from the initialisation segment's edit list
  // when no fragment read so far told it and this one is not the first.
  void noteTrackStartFromEditList(std::string_view bytes);
  // The lead-in of a movie fragment's edit list in samples of the stream's
  // rate; none without a fragment or without an edit list that starts late.
  std::optional<int64_t> editListLeadInSamples(std::string_view bytes) const;
  int64_t streamEndTicks(std::string_view bytes) const;
  // The samples of one codec frame for the current stream; 0 when unknown.
  int frameSize() const;
  // Writes this builder's start skip and end discard into the packet's
  // skip-samples side data, replacing what the demuxer put there.
  void markTrimming(AVPacket& packet, int64_t startSkip);

  bool mFormatContextOpen = false;
  AVStream* mAudioStream = nullptr;
  FFmpegUtil::FormatContextPtr mFormatContext;
  std::shared_ptr<AVCodecContext> mCodecContext;
  std::shared_ptr<IOContextBuffer> mIOContextBuffer;
  // What the last probe of this builder's segments learnt; none before the
  // first, nor for inputs that are no fragmented MP4.
  std::shared_ptr<const StreamProbe> mKeptProbe;
  // While a segment read behind its initialisation segment is parsed.
  bool mBehindInitSegment = false;
  double mMsPerTick = 0.0;
  int64_t mSamplesToSkip = 0;
  // 0 while the start is unknown. Never null.
  TrackStart mTrackStartSample = std::make_shared<std::optional<int64_t>>();
  bool mReadingFirstFragment = false;
  // A segment of a segmented track, whose read errors its loader's caller
  // tells; a plain file's are the track's own.
  bool mReadingSegment = false;
  // End trimming of the current fragment, in samples from the track's first
  // encoded sample: the skipped lead-in plus the source's samples, and the
  // codec padding after them.
  std::optional<int64_t> mDiscardFromStart;
  int64_t mDiscardPadding = 0;
};

}  // namespace plenkor
