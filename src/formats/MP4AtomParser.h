// A cursor over MP4 bytes held in memory: finds boxes by type among siblings,
// descends dotted container paths ("moof.traf") and reads box headers. Only
// 32-bit box sizes exist here. The bytes are the caller's and are not copied:
// they must outlive the parser and stay unchanged while it is used.
//
// The bytes come from the network, so every read is checked against the end
// of the data; a read that would leave it answers kFileFormat.
#pragma once

#include "core/Error.h"
#include "formats/MP4Atom.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plenkor {

class MP4AtomParser {
 public:
  static constexpr uint32_t kSizeLength = 4;
  static constexpr uint32_t kTypeLength = 4;
  static constexpr uint32_t kVersionAndFlagsLength = 4;
  static constexpr uint32_t kHeaderLength = 8;
  static constexpr uint32_t kFullHeaderLength = 12;

  explicit MP4AtomParser(const std::string& data);
  explicit MP4AtomParser(const std::vector<uint8_t>& data);
  // The parser refers to the bytes; a temporary would be gone at once.
  explicit MP4AtomParser(std::string&&) = delete;
  explicit MP4AtomParser(std::vector<uint8_t>&&) = delete;

  // The bytes are the start of a stream that is still arriving: a box that
  // runs past their end has not come yet, which is no damage, so it is logged
  // at debug. The walks answer kFileFormat for it all the same.
  void setPrefixOfStream(bool prefix) { mPrefixOfStream = prefix; }

  int64_t getRemainingBytes() const;
  size_t getCursor() const { return mCursor; }
  // Positions beyond the end stand at the end.
  void setCursor(size_t position);
  bool isAtEnd() const { return mCursor >= mSize; }
  const MP4Atom& getCurrentAtom() const { return mCurrentAtom; }
  const uint8_t* getData() const { return mData; }
  size_t getDataSize() const { return mSize; }

  // Scans the boxes that follow one another from the cursor. Found: the cursor
  // at the box's first byte. Not found: kNoError with the cursor at the end.
  // Damaged structure: kFileFormat.
  Error findAtom(const std::string& type);
  // From the first byte of the data, descends the dotted container path, then
  // finds the type inside it.
  Error findAtomByPath(const std::string& path, const std::string& type);
  // findAtomByPath, then readAtomHeader on the box when it was found.
  Error moveToAtom(const std::string& path, const std::string& type);
  // Reads a full box header (size, type, version, flags) at the cursor into the
  // current atom and moves 12 bytes on; kFileFormat when fewer remain.
  Error readAtomHeader();
  // The 4 bytes at the cursor as text, the cursor 4 bytes on; empty, the cursor
  // unmoved, when fewer remain.
  std::string readAtomType();

 protected:
  // Bounds-checked reads at the cursor; false, the cursor unmoved, when the
  // value does not lie wholly inside the data.
  bool readUint32(uint32_t& value);
  bool skip(uint64_t count);
  // Whether `count` bytes from `position` lie inside the data (no overflow).
  bool fits(uint64_t position, uint64_t count) const;
  uint32_t uint32At(size_t position) const;
  // Logs the out-of-range message and answers kFileFormat.
  Error outOfRange() const;

  const uint8_t* mData;
  size_t mSize;
  size_t mCursor = 0;
  MP4Atom mCurrentAtom;
  bool mPrefixOfStream = false;
};

}  // namespace plenkor
