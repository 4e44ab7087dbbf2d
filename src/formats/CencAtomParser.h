// Reads the track fragment header, track run and sample encryption boxes of
// the first track fragment of an MP4 fragment: the sample count, each sample's
// size and each sample's initialisation vector, which the fragment decrypter
// uses sample after sample. The vectors are as long as the track declares
// (setIVSize); when it declares nothing, the senc box must hold exactly 8 or
// exactly 16 bytes per sample, or none at all (a track's constant IV).
#pragma once

#include "formats/MP4Atom.h"
#include "formats/MP4AtomParser.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {

class CencAtomParser : public MP4AtomParser {
 public:
  static constexpr uint32_t kIVLength = 8;

  explicit CencAtomParser(const std::string& data);
  explicit CencAtomParser(const std::vector<uint8_t>& data);
  explicit CencAtomParser(std::string&&) = delete;
  explicit CencAtomParser(std::vector<uint8_t>&&) = delete;

  // The vector size the track declares (0, 8 or 16; 0: the senc box holds
  // no vectors); before parse.
  void setIVSize(uint32_t size) { mDeclaredIVSize = size; }
  // Reads tfhd, trun and senc; kFileFormat for damaged boxes, for a moof or
  // traf larger than the data, for tables that leave their box, for a senc
  // whose vectors do not fill it exactly and for a senc count that differs
  // from the trun count.
  Error parse();
  // The vector size of the senc read by parse.
  uint32_t getIVSize() const { return mIVSize; }
  bool hasSenc() const { return !mSenc.type.empty(); }
  // The trun's sample count; reads the trun first when parse has not; 0 when
  // that fails.
  uint32_t getSampleCount();
  // Where the first sample starts in the data, from the moof's start and the
  // trun's data offset; empty when the trun has no data offset or the tfhd
  // counts from the file's start.
  std::optional<uint64_t> getFirstSampleOffset() const;
  // Throw std::invalid_argument for an index not below the matching count.
  uint32_t getSampleSize(uint32_t index) const;
  // Points at the sample's vector (getIVSize bytes) inside the data.
  const uint8_t* getSampleIV(uint32_t index) const;

 private:
  Error checkContainers();
  // Whether `count` bytes from the cursor lie inside both the data and the
  // box whose header was read last.
  bool fitsInCurrentAtom(uint64_t count) const;
  Error readTfhd();
  Error readTrun();
  Error readSenc();

  MP4Atom mTfhd;
  MP4Atom mTrun;
  MP4Atom mSenc;
  size_t mTrunEntries;
  size_t mSencEntries;
  uint32_t mTrunEntryStride = 0;
  uint32_t mTrunSizeOffset = 0;
  uint32_t mDefaultSampleSize = 0;
  uint32_t mSampleCount = 0;
  uint32_t mSencSampleCount = 0;
  std::optional<uint32_t> mDeclaredIVSize;
  uint32_t mIVSize = kIVLength;
  size_t mMoofStart = 0;
  bool mHasBaseDataOffset = false;
  std::optional<int32_t> mDataOffset;
};

}  // namespace plenkor
