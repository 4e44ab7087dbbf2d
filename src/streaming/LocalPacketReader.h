// The packet reader of a track played from a local file. It opens the file
// with FFmpeg straight from its path, prepares a decoder context for its first
// audio stream and hands out that stream's packets one by one, reading each
// from the file on demand; it seeks in the file and reports the end of the
// stream. There are no fragments: the decoder context it made is the one the
// decoder uses for the whole track.
//
// The reader always holds the next packet to hand out: opening and seeking
// read the packet the reader lands on, and each readPacket hands that one out
// and reads the one after it. A seek lands on the packet that holds the
// position asked for, the decoder warmed with the audio before it, and the
// decoder cuts that packet's audio before the position, so that playback
// resumes at the very sample asked for, as in a decode from the start. The end of the stream is
// therefore known as the last packet goes out, which lets the decoder cut the last frame at the
// stream's end.
//
// Main thread only, like every packet reader.
#pragma once

#include "decode/FFmpegPointers.h"
#include "streaming/PacketReader.h"

#include <cstdint>
#include <memory>

extern "C" {
struct AVCodecContext;
struct AVFormatContext;
struct AVStream;
}

namespace plenkor {

class LocalPacketReader : public PacketReader {
 public:
  LocalPacketReader(std::shared_ptr<TrackManifest> manifest,
                    std::shared_ptr<PrebufferController> controller, uint32_t startFragmentIndex);
  ~LocalPacketReader() override;

  // Opens the file and calls the completion once, before returning:
  // kFileOpenFailed, kFileReadFailed, kAudioStreamNotFound, kAVCodecFailed,
  // kFileFormat (no audio packet at all) or kNoError. After a successful open
  // the controller is told that the whole track is buffered.
  void loadFirstFragment(CompletionCallback completion) override;
  // The next packet, or empty at the end of the stream and once closed.
  std::shared_ptr<Packet> readPacket() override;
  // True when the reader now stands at the requested time (clamped to the
  // duration); false before opening, after closing or when FFmpeg cannot seek.
  bool seek(int64_t offsetMs, bool settle, bool& fragmentChanged) override;
  // The decoder context made at opening; empty before and after closing.
  std::shared_ptr<AVCodecContext> getCurrentCodecContext() const override;
  bool isAtLastPacket() const override;
  // The stream's start plus its duration, in the stream's time base; 0 before
  // the stream is known.
  int64_t getBufferedEndTime() const override;
  // Reads the packet the reader stands on into the current packet.
  bool updateCurrentPacket() override;

 private:
  Error open();
  // Reads the packet the reader stands on and tells the decoder to check its
  // codec (`flag`), as a fragment change would.
  void announceCodecCheck(bool flag);
  // A decoder for the audio stream, opened; empty when FFmpeg cannot open one.
  std::shared_ptr<AVCodecContext> openCodecContext() const;
  // Closes the decoder and the input; the reader cannot be opened again.
  void close();
  bool hasStreamDuration() const;
  // The container's duration in microseconds; 0 when FFmpeg does not know it.
  int64_t containerDurationUs() const;
  // The stream's duration, else the container's, in ms; 0 when FFmpeg knows
  // neither.
  int64_t streamDurationMs() const;
  // The same in the stream's time base.
  int64_t streamDurationTicks() const;
  // Where FFmpeg is asked to seek for a target in the stream's time base.
  int64_t seekTimestamp(int64_t ticks) const;
  // Places the reader on the packet that holds `targetMs` of the track,
  // its audio before the target to be cut, with a fresh decoder warmed by
  // the packets before it. False when FFmpeg cannot seek there or the file
  // cannot be read (the reader is then closed and the failure signalled).
  bool landAt(int64_t targetMs);
  // How much audio before a seek's target the decoder decodes first, in the
  // stream's time base.
  int64_t warmUpTicks() const;

  std::shared_ptr<AVCodecContext> mCodecContext;
  FFmpegUtil::FormatContextPtr mFormatContext;
  bool mInputOpen = false;
  AVStream* mAudioStream = nullptr;
  double mMsPerTick = 0.0;
  // The packet to hand out next; empty when there is none.
  std::shared_ptr<Packet> mCurrentPacket;
  // The packet handed out last: once its holder has let it go, the next
  // read fills it again, so that steady reading allocates nothing.
  std::shared_ptr<Packet> mSparePacket;
  int64_t mCurrentPacketTimeMs = 0;
  bool mEndOfStream = false;
  // The raw pts of the stream's first packet, and that of its first audible
  // sample (later by the samples the decoder is told to drop at the start:
  // an encoder's delay): the track's 0 ms, in the stream's time base.
  int64_t mFirstPacketPts = 0;
  int64_t mFirstAudiblePts = 0;
  bool mFirstPacketSeen = false;
};

}  // namespace plenkor
