// Decides when the head of a progressive download can be opened, and
// rearranges a file whose moov box lies behind its media data so that it can:
// the ftyp box is kept, the boxes behind mdat are fetched from the end and put
// behind it, their size is added to the chunk offsets, and the media data is
// fetched after them. Small files, files FFmpeg recognises only by probing
// and files that cannot be rearranged are opened once enough, or all, of them
// has arrived. Holds the open threshold and the layout learnt from the head.
//
// IO pool only, as the parser that owns it. The ranges it needs go out
// through the parser's requester, and a failure that more bytes cannot mend
// goes to its failure sink; the builder and the buffer are the parser's and
// outlive it.
#pragma once

#include "core/Error.h"
#include "core/TrackURI.h"

#include <cstdint>
#include <functional>

namespace plenkor {

class ProgressiveFragmentBuilder;
class ProgressiveIOContextBuffer;

class ProgressiveOpenGate {
 public:
  // Sends a request for `length` bytes from `start`, with both byte counters
  // at `counterStart`, and answers its request id. A paced request is the
  // first of the media data: it asks for no more than the owner's range
  // limit, and the owner's pacing asks for the rest.
  using RangeRequester =
      std::function<uint32_t(uint32_t start, uint32_t length, uint32_t counterStart, bool paced)>;
  using FailureSink = std::function<void(const Error&)>;

  // Reads the buffer sizes and thresholds from the settings.
  ProgressiveOpenGate(const TrackURI& trackUri, ProgressiveIOContextBuffer& buffer,
                      ProgressiveFragmentBuilder& builder, RangeRequester requestRange,
                      FailureSink onFailure);

  // True when the builder can open what has arrived; on the way it may size
  // FFmpeg's buffer, switch to the whole file, or start fetching the boxes
  // behind mdat.
  bool readyToOpen(uint32_t bytesReceived, bool downloadComplete);
  // The stream's size is known or has changed.
  void updateOpenThreshold();
  // The boxes behind mdat have arrived: the media data is fetched behind
  // them, paced as a file with its moov in front is, or, when they are not
  // what was expected, the whole file.
  void onTrailingBoxesFetched();
  // Fetches the rest of the boxes behind mdat after `received` of them
  // arrived.
  void resumeTrailingFetch(uint32_t received);

  // The media data is fetched behind the moved boxes: file offsets lie
  // trailingBytes() beyond the counted ones.
  bool isRelocated() const { return mTrailingRequestId != 0 && !mWholeFileMode; }
  uint32_t trailingBytes() const { return mTrailingBytes; }
  // The request is the one that fetches the boxes behind mdat.
  bool isTrailingRequest(uint32_t requestId) const {
    return mTrailingRequestId != 0 && requestId == mTrailingRequestId;
  }
  // The request's bytes are the boxes behind mdat, or came before them.
  bool precedesMediaData(uint32_t requestId) const {
    return mTrailingRequestId != 0 && requestId <= mTrailingRequestId;
  }
  uint32_t minBufferSize() const { return mMinBufferSize; }
  uint32_t maxBufferSize() const { return mMaxIOContextBufferSize; }

 private:
  bool hasEnoughAfterMdat(uint32_t& mdatOffset) const;
  // A file FFmpeg recognises by probing: enough beyond its ID3 tag has arrived.
  bool hasProbeBytes(uint32_t tagLength, bool downloadComplete);
  // A FLAC stream: its metadata and its first frames have arrived.
  bool hasFlacHead(uint32_t tagLength, bool downloadComplete);
  bool growAVIOBuffer(uint32_t size);
  bool readAtomLayout(uint32_t& mdatEnd);
  void fetchTrailingBoxes(uint32_t mdatEnd);
  void fallBackToWholeFile();
  uint32_t streamSize32() const;

  TrackURI mTrackUri;
  ProgressiveIOContextBuffer& mBuffer;
  ProgressiveFragmentBuilder& mBuilder;
  RangeRequester mRequestRange;
  FailureSink mOnFailure;
  uint32_t mOpenThreshold = 0;
  uint32_t mMaxIOContextBufferSize;
  uint32_t mMinBufferSize;
  uint32_t mMdatSizeDivisor;
  uint32_t mSmallFileThreshold;
  uint32_t mTrailingBytes = 0;
  uint32_t mFtypSize = 0;
  uint32_t mTrailingRequestId = 0;
  bool mWholeFileMode = false;
  // The end of mdat in the file while the trailing boxes are fetched.
  uint32_t mMdatEnd = 0;
};

}  // namespace plenkor
