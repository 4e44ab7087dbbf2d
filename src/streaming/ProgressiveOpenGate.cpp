#include "streaming/ProgressiveOpenGate.h"

#include "config/SettingsKeys.h"
#include "core/Log.h"
#include "streaming/ProgressiveFragmentBuilder.h"
#include "streaming/ProgressiveIOContextBuffer.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace plenkor {
namespace {

// What FFmpeg may read to recognise a file that is not an ISO media file and
// to learn its streams. Such a file opens once this much (twice: the format
// probe, then the stream-info pass) lies beyond its ID3 tag, so that opening
// never meets the end of the bytes that have arrived.
constexpr uint32_t kProbeBytes = 128 * 1024;
// MPEG audio (MP3) has no header beyond its tag: every frame tells what the
// decoder needs, so the probe and the stream-info pass read the same first
// frames, and a dozen of them recognise the stream. Waiting for the
// general amount would hold the first sound back by many seconds.
constexpr uint32_t kMpegAudioProbeBytes = 16 * 1024;
// What an ISO media file with its moov in front needs of its media data
// before it opens: the first packets, which FFmpeg reads to learn its streams.
constexpr uint32_t kOpenMediaBytes = 32 * 1024;
// The frames of a FLAC stream FFmpeg reads before it hands on the first:
// the first, and the ten whose headers it checks after it, and one to spare.
constexpr uint64_t kFlacFramesChecked = 12;

uint32_t readMdatDivisor() {
  const uint32_t configured = settings::kProgressiveDivisorForMdatSize.get();
  return configured != 0 ? configured : settings::kProgressiveDivisorForMdatSize.defaultValue;
}

}  // namespace

ProgressiveOpenGate::ProgressiveOpenGate(const TrackURI& trackUri,
                                         ProgressiveIOContextBuffer& buffer,
                                         ProgressiveFragmentBuilder& builder,
                                         RangeRequester requestRange, FailureSink onFailure)
    : mTrackUri(trackUri),
      mBuffer(buffer),
      mBuilder(builder),
      mRequestRange(std::move(requestRange)),
      mOnFailure(std::move(onFailure)),
      mMaxIOContextBufferSize(settings::kProgressiveMaxIOContextBufferSizeThreshold.get()),
      mMinBufferSize(settings::kProgressiveMinBufferSize.get()),
      mMdatSizeDivisor(readMdatDivisor()),
      mSmallFileThreshold(settings::kProgressiveSmallAudioFileThreshold.get()) {}

uint32_t ProgressiveOpenGate::streamSize32() const {
  // The gate weighs the head of the file; a file past 4 GiB is no small file
  // and its length must not wrap to a small one.
  const int64_t size = mBuffer.streamSize();
  return size <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(size, UINT32_MAX));
}

void ProgressiveOpenGate::updateOpenThreshold() {
  mOpenThreshold = mFtypSize + mTrailingBytes;
  const uint32_t size = streamSize32();
  // The decoder starts once the boxes in front and the first packets of the
  // media data are in: a share of the media data, never more than that,
  // would hold the start back by a share of the file's length.
  if (size > mOpenThreshold) {
    mOpenThreshold += std::min((size - mOpenThreshold) / mMdatSizeDivisor, kOpenMediaBytes);
  }
}

bool ProgressiveOpenGate::readyToOpen(uint32_t bytesReceived, bool downloadComplete) {
  if (mWholeFileMode) return downloadComplete;
  const uint32_t size = streamSize32();
  if (size == 0) {
    // The length is learnt from a response or from the end of the download;
    // until then nothing can be sized for FFmpeg.
    return false;
  }
  if (size < mSmallFileThreshold) {
    if (mBuffer.hasMp4Brand()) mBuffer.recreateAVIOContext(static_cast<int32_t>(size));
    mWholeFileMode = true;
    return downloadComplete;
  }
  uint32_t tagLength = 0;
  if (mBuffer.getID3TagLength(tagLength) &&
      static_cast<uint64_t>(bytesReceived) < static_cast<uint64_t>(mMinBufferSize) + tagLength) {
    return false;
  }
  uint32_t mdatOffset = 0;
  // Any ISO media file (M4A, mp4 and isom brands alike) takes the box-aware
  // way: FFmpeg cannot demux one whose moov it has not been given.
  if (!mBuffer.hasMp4Brand() && !mBuffer.startsWithFtyp()) {
    if (mTrailingRequestId == 0) return hasProbeBytes(tagLength, downloadComplete);
    return hasEnoughAfterMdat(mdatOffset);
  }
  if (mTrailingRequestId != 0) return hasEnoughAfterMdat(mdatOffset);
  if (downloadComplete) return true;
  if (!mBuffer.canReachMoov()) {
    uint32_t mdatEnd = 0;
    if (readAtomLayout(mdatEnd)) fetchTrailingBoxes(mdatEnd);
    return false;
  }
  if (!hasEnoughAfterMdat(mdatOffset)) return false;
  if (mBuffer.scanForWide(mdatOffset)) {
    mWholeFileMode = true;
    return growAVIOBuffer(size) && downloadComplete;
  }
  return growAVIOBuffer(mOpenThreshold + mdatOffset);
}

bool ProgressiveOpenGate::hasProbeBytes(uint32_t tagLength, bool downloadComplete) {
  if (mBuffer.hasFlacMarkerAt(tagLength)) return hasFlacHead(tagLength, downloadComplete);
  const bool mpegAudio = mBuffer.hasMpegAudioFrameAt(tagLength);
  const uint32_t probe = mpegAudio ? kMpegAudioProbeBytes : kProbeBytes;
  mBuilder.setProbeSize(static_cast<int64_t>(tagLength) + probe);
  if (downloadComplete) return true;
  const uint64_t passes = mpegAudio ? 1 : 2;
  const uint64_t needed = static_cast<uint64_t>(tagLength) + passes * probe + mMinBufferSize;
  return mBuffer.bufferedSize() >= needed;
}

bool ProgressiveOpenGate::hasFlacHead(uint32_t tagLength, bool downloadComplete) {
  // A FLAC stream tells all the decoder needs in its metadata blocks: it
  // opens once they and its first frame are here. FFmpeg hands a frame on
  // only once it has checked the headers of the frames after it, so the
  // first frame counts with those: a read that met the end of the bytes
  // before them would cut the frame.
  uint32_t firstFrame = 0;
  uint32_t frameBound = 0;
  if (!mBuffer.readFlacHead(tagLength, firstFrame, frameBound)) {
    if (downloadComplete) {
      mBuilder.setProbeSize(static_cast<int64_t>(mBuffer.bufferedSize()));
      return true;
    }
    return false;
  }
  const uint64_t probe = uint64_t{firstFrame} + kFlacFramesChecked * uint64_t{frameBound};
  mBuilder.setProbeSize(static_cast<int64_t>(probe));
  return downloadComplete || mBuffer.bufferedSize() >= probe + mMinBufferSize;
}

bool ProgressiveOpenGate::hasEnoughAfterMdat(uint32_t& mdatOffset) const {
  // Behind mdat's header only the share of the media data counts: the boxes
  // moved in front of a rearranged file already lie before the offset, and
  // counting them again would hold the start back by their size.
  const uint64_t mediaShare =
      mOpenThreshold - std::min<uint64_t>(mOpenThreshold, uint64_t{mFtypSize} + mTrailingBytes);
  return mBuffer.findMdatOffset(mdatOffset) && mBuffer.bufferedSize() > mediaShare + mdatOffset;
}

bool ProgressiveOpenGate::growAVIOBuffer(uint32_t size) {
  if (size >= mMaxIOContextBufferSize) return false;
  mBuffer.recreateAVIOContext(static_cast<int32_t>(std::max<uint32_t>(size, 1)));
  return true;
}

bool ProgressiveOpenGate::readAtomLayout(uint32_t& mdatEnd) {
  const Error error = mBuffer.readLayout(mFtypSize, mdatEnd, mTrailingBytes);
  if (error.isError()) {
    ENGINE_LOG(error) << "Can't get correct offset and size for m4a atoms with error: " << error;
    return false;
  }
  return true;
}

void ProgressiveOpenGate::fetchTrailingBoxes(uint32_t mdatEnd) {
  if (mTrailingBytes == 0 || mTrailingBytes >= mMaxIOContextBufferSize) {
    // Nothing behind mdat to move, or more than FFmpeg's buffer may hold.
    ENGINE_LOG(error) << "Cannot move " << mTrailingBytes << " bytes behind the media data of "
                      << mTrackUri << " to the front";
    fallBackToWholeFile();
    return;
  }
  mMdatEnd = mdatEnd;
  mTrailingRequestId = mRequestRange(mdatEnd, mTrailingBytes, 0, false);
  mBuffer.truncate(mFtypSize);
  mBuffer.recreateAVIOContext(static_cast<int32_t>(mTrailingBytes));
  updateOpenThreshold();
}

void ProgressiveOpenGate::resumeTrailingFetch(uint32_t received) {
  // The boxes behind mdat go on from the bytes received: they count from 0.
  mTrailingRequestId =
      mRequestRange(mMdatEnd + received, mTrailingBytes - received, received, false);
}

void ProgressiveOpenGate::onTrailingBoxesFetched() {
  const uint32_t size = streamSize32();
  if (mBuffer.isMoovAt(mFtypSize) && static_cast<uint64_t>(mFtypSize) + mTrailingBytes < size) {
    const Error shifted = mBuffer.shiftChunkOffsets(static_cast<int32_t>(mTrailingBytes));
    if (shifted.isError()) {
      ENGINE_LOG(warning) << "Could not shift the chunk offsets of " << mTrackUri << ": "
                          << shifted;
    }
    // Counted in the buffer, where the media data follows ftyp and the moved boxes.
    mRequestRange(mFtypSize, size - mFtypSize - mTrailingBytes, mFtypSize + mTrailingBytes, true);
    return;
  }
  fallBackToWholeFile();
}

void ProgressiveOpenGate::fallBackToWholeFile() {
  const uint32_t size = streamSize32();
  if (size >= mMaxIOContextBufferSize || mFtypSize >= size) {
    ENGINE_LOG(error) << "Progressive file " << mTrackUri << " of " << size
                      << " bytes cannot be opened";
    // The owner hears of it instead of waiting for bytes that never come.
    mOnFailure(Error(Error::kFileFormat));
    return;
  }
  mBuffer.truncate(mFtypSize);
  mBuffer.recreateAVIOContext(static_cast<int32_t>(size));
  mWholeFileMode = true;
  mRequestRange(mFtypSize, size - mFtypSize, mFtypSize, false);
}

}  // namespace plenkor
