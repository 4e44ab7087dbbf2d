#include "formats/CencAtomParser.h"

#include "core/Log.h"

#include <cstring>
#include <stdexcept>

namespace plenkor {

namespace {

constexpr char kTrackFragmentPath[] = "moof.traf";
constexpr char kIllegalIndex[] = "illegal value for index to sample size vector";

// tfhd flags.
constexpr uint32_t kBaseDataOffsetPresent = 0x1;
constexpr uint32_t kSampleDescriptionIndexPresent = 0x2;
constexpr uint32_t kDefaultSampleDurationPresent = 0x8;
constexpr uint32_t kDefaultSampleSizePresent = 0x10;
// trun flags.
constexpr uint32_t kDataOffsetPresent = 0x1;
constexpr uint32_t kFirstSampleFlagsPresent = 0x4;
constexpr uint32_t kSampleDurationPresent = 0x100;
constexpr uint32_t kSampleSizePresent = 0x200;
constexpr uint32_t kSampleFlagsPresent = 0x400;
constexpr uint32_t kSampleCompositionOffsetPresent = 0x800;
// senc flags.
constexpr uint32_t kSubsampleEncryptionPresent = 0x2;

}  // namespace

CencAtomParser::CencAtomParser(const std::string& data)
    : MP4AtomParser(data), mTrunEntries(mSize), mSencEntries(mSize) {}

CencAtomParser::CencAtomParser(const std::vector<uint8_t>& data)
    : MP4AtomParser(data), mTrunEntries(mSize), mSencEntries(mSize) {}

Error CencAtomParser::parse() {
  Error result = checkContainers();
  if (!result.isError()) result = readTfhd();
  if (!result.isError()) result = readTrun();
  if (!result.isError()) result = readSenc();
  if (result.isError()) return result;
  if (hasSenc() && mSencSampleCount != mSampleCount) return Error(Error::kFileFormat);
  return Error(Error::kNoError);
}

// The walk finds a box by its type before it looks at its size; a moof or
// traf that claims more bytes than the fragment holds is refused here.
Error CencAtomParser::checkContainers() {
  mCursor = 0;
  size_t end = mSize;
  for (const char* type : {"moof", "traf"}) {
    const Error found = findAtom(type);
    if (found.isError() || isAtEnd()) return found;
    if (std::strcmp(type, "moof") == 0) mMoofStart = mCursor;
    const uint32_t size = uint32At(mCursor);
    if (size < kHeaderLength || mCursor + size > end) return outOfRange();
    end = mCursor + size;
    mCursor += kHeaderLength;
  }
  return Error(Error::kNoError);
}

bool CencAtomParser::fitsInCurrentAtom(uint64_t count) const {
  const uint64_t atomEnd = static_cast<uint64_t>(mCurrentAtom.start) + mCurrentAtom.size;
  return fits(mCursor, count) && mCursor + count <= atomEnd;
}

Error CencAtomParser::readTfhd() {
  const Error found = moveToAtom(kTrackFragmentPath, "tfhd");
  if (found.isError() || mCurrentAtom.type != "tfhd") return found;
  mTfhd = mCurrentAtom;
  const uint32_t flags = mTfhd.flags;
  mHasBaseDataOffset = (flags & kBaseDataOffsetPresent) != 0;
  uint64_t skipped = 4;  // track id
  if (flags & kBaseDataOffsetPresent) skipped += 8;
  if (flags & kSampleDescriptionIndexPresent) skipped += 4;
  if (flags & kDefaultSampleDurationPresent) skipped += 4;
  if (!skip(skipped)) return outOfRange();
  if ((flags & kDefaultSampleSizePresent) && !readUint32(mDefaultSampleSize)) return outOfRange();
  return Error(Error::kNoError);
}

Error CencAtomParser::readTrun() {
  const Error found = moveToAtom(kTrackFragmentPath, "trun");
  if (found.isError() || mCurrentAtom.type != "trun") return found;
  const uint32_t flags = mCurrentAtom.flags;
  uint32_t sampleCount = 0;
  if (!readUint32(sampleCount)) return outOfRange();
  if (flags & kDataOffsetPresent) {
    uint32_t offset = 0;
    if (!readUint32(offset)) return outOfRange();
    mDataOffset = static_cast<int32_t>(offset);
  }
  if ((flags & kFirstSampleFlagsPresent) && !skip(4)) return outOfRange();

  uint32_t stride = 0;
  for (uint32_t field : {kSampleDurationPresent, kSampleSizePresent, kSampleFlagsPresent,
                         kSampleCompositionOffsetPresent}) {
    if (flags & field) stride += 4;
  }
  // count × stride in 64 bits: a hostile count must not wrap past the check.
  if (!fitsInCurrentAtom(static_cast<uint64_t>(sampleCount) * stride)) return outOfRange();
  mTrun = mCurrentAtom;
  mSampleCount = sampleCount;
  mTrunEntries = mCursor;
  mTrunEntryStride = stride;
  mTrunSizeOffset = (flags & kSampleDurationPresent) ? 4 : 0;
  return Error(Error::kNoError);
}

Error CencAtomParser::readSenc() {
  const Error found = moveToAtom(kTrackFragmentPath, "senc");
  if (found.isError() || mCurrentAtom.type != "senc") return found;
  if (mCurrentAtom.flags & kSubsampleEncryptionPresent) {
    // Whole samples are decrypted with these answers; subsample layouts would
    // be decrypted wrongly, so they are refused.
    ENGINE_LOG(error) << "Sample encryption with subsamples is not supported";
    return Error(Error::kFileFormat);
  }
  uint32_t count = 0;
  if (!readUint32(count)) return outOfRange();
  // The vectors fill the rest of the box exactly: a size that leaves bytes
  // over is not the size the samples were encrypted with.
  const uint64_t atomEnd = static_cast<uint64_t>(mCurrentAtom.start) + mCurrentAtom.size;
  if (atomEnd < mCursor || !fits(mCursor, atomEnd - mCursor)) return outOfRange();
  const uint64_t vectorBytes = atomEnd - mCursor;
  if (mDeclaredIVSize) {
    mIVSize = *mDeclaredIVSize;
  } else if (count != 0) {
    // A box that lists its samples with no vectors belongs to a track whose
    // samples all use its constant IV.
    mIVSize = vectorBytes == 0 ? 0 : vectorBytes == uint64_t(count) * 16 ? 16 : kIVLength;
  }
  if (vectorBytes != static_cast<uint64_t>(count) * mIVSize) {
    ENGINE_LOG(error) << "Sample encryption box holds " << vectorBytes << " bytes of vectors for "
                      << count << " samples of " << mIVSize << " bytes each";
    return Error(Error::kFileFormat);
  }
  mSenc = mCurrentAtom;
  mSencSampleCount = count;
  mSencEntries = mCursor;
  return Error(Error::kNoError);
}

std::optional<uint64_t> CencAtomParser::getFirstSampleOffset() const {
  // An offset from the file's start (base_data_offset) cannot be placed in a
  // fragment cut from it; without a data offset the samples follow the moof's
  // mdat header, as every writer places them.
  if (!mDataOffset || mHasBaseDataOffset) return std::nullopt;
  const int64_t start = static_cast<int64_t>(mMoofStart) + *mDataOffset;
  if (start < 0) return uint64_t(UINT64_MAX);
  return static_cast<uint64_t>(start);
}

uint32_t CencAtomParser::getSampleCount() {
  if (mTrun.type.empty() && readTrun().isError()) return 0;
  return mSampleCount;
}

uint32_t CencAtomParser::getSampleSize(uint32_t index) const {
  if (index >= mSampleCount) throw std::invalid_argument(kIllegalIndex);
  if (!(mTrun.flags & kSampleSizePresent)) return mDefaultSampleSize;
  return uint32At(mTrunEntries + static_cast<size_t>(index) * mTrunEntryStride + mTrunSizeOffset);
}

const uint8_t* CencAtomParser::getSampleIV(uint32_t index) const {
  if (index >= mSencSampleCount) throw std::invalid_argument(kIllegalIndex);
  return mData + mSencEntries + static_cast<size_t>(index) * mIVSize;
}

}  // namespace plenkor
