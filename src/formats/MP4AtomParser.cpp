/*
 * Walks a flat byte buffer with one cursor that the searches and header reads share. A search
 * steps from box to box by their size fields and, on a match, puts the cursor back on the box's
 * first byte, so that a header read or a descent can follow from there. A path search repeats this
 * for each component, stepping over the header of the box it found. A search that finds nothing
 * also answers kNoError, so callers must test isAtEnd() before they use the box.
 */
#include "formats/MP4AtomParser.h"

#include "core/Log.h"

#include <cstring>

namespace plenkor {

MP4AtomParser::MP4AtomParser(const std::string& data)
    : mData(reinterpret_cast<const uint8_t*>(data.data())), mSize(data.size()) {}

MP4AtomParser::MP4AtomParser(const std::vector<uint8_t>& data)
    : mData(data.data()), mSize(data.size()) {}

int64_t MP4AtomParser::getRemainingBytes() const {
  return static_cast<int64_t>(mSize) - static_cast<int64_t>(mCursor);
}

void MP4AtomParser::setCursor(size_t position) { mCursor = position > mSize ? mSize : position; }

bool MP4AtomParser::fits(uint64_t position, uint64_t count) const {
  // The position is tested first, so the subtraction cannot wrap. With 10 bytes, position 8 and
  // count 4, it compares 4 with 2 and refuses.
  return position <= mSize && count <= mSize - position;
}

uint32_t MP4AtomParser::uint32At(size_t position) const {
  // Unchecked: the caller must have tested fits(position, 4). The casts come before the shifts
  // because a byte of 0x80 or more, promoted to int, would overflow when shifted by 24.
  const uint8_t* bytes = mData + position;
  return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
         (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

bool MP4AtomParser::readUint32(uint32_t& value) {
  if (!fits(mCursor, 4)) return false;
  value = uint32At(mCursor);
  mCursor += 4;
  return true;
}

bool MP4AtomParser::skip(uint64_t count) {
  if (!fits(mCursor, count)) return false;
  mCursor += static_cast<size_t>(count);
  return true;
}

Error MP4AtomParser::outOfRange() const {
  // Bytes that do not parse are the input's fault, told by whoever meets
  // the error; a prefix of a stream is only incomplete yet.
  if (mPrefixOfStream) {
    ENGINE_LOG(debug) << " Trying to access unallocated / out of range memory in mp4atomparser ";
  } else {
    ENGINE_LOG(info) << " Trying to access unallocated / out of range memory in mp4atomparser ";
  }
  return Error(Error::kFileFormat);
}

std::string MP4AtomParser::readAtomType() {
  if (!fits(mCursor, kTypeLength)) return std::string();
  std::string type(reinterpret_cast<const char*>(mData + mCursor), kTypeLength);
  mCursor += kTypeLength;
  return type;
}

Error MP4AtomParser::findAtom(const std::string& type) {
  while (!isAtEnd()) {
    // From here both 4-byte reads succeed, so their results need no test.
    if (getRemainingBytes() < static_cast<int64_t>(kHeaderLength)) return outOfRange();
    const size_t boxStart = mCursor;
    uint32_t size = 0;
    readUint32(size);
    const std::string boxType = readAtomType();
    // The type is tested before the size: a matching box is found even when
    // its size is damaged.
    if (boxType == type) {
      mCursor = boxStart;
      return Error(Error::kNoError);
    }
    // A size below 8 wraps to a huge body and fails here.
    const uint32_t bodyLength = size - kHeaderLength;
    if (!skip(bodyLength)) return outOfRange();
  }
  return Error(Error::kNoError);
}

Error MP4AtomParser::findAtomByPath(const std::string& path, const std::string& type) {
  mCursor = 0;
  size_t begin = 0;
  while (begin <= path.size() && !path.empty()) {
    const size_t dot = path.find('.', begin);
    const std::string component =
        path.substr(begin, dot == std::string::npos ? std::string::npos : dot - begin);
    const Error found = findAtom(component);
    if (found.isError()) return found;
    // A found box has at least 8 bytes from the cursor on, so standing at the end can only mean
    // that the component was not found.
    if (isAtEnd()) {
      ENGINE_LOG(debug) << " Did not successfully parse atom " << type;
      return Error(Error::kNoError);
    }
    // meta is a full box: its children start after version and flags.
    const uint32_t headerLength = component == "meta" ? kFullHeaderLength : kHeaderLength;
    if (!skip(headerLength)) return outOfRange();
    if (dot == std::string::npos) break;
    // For "moof.traf" the first pass takes "moof" and begins again at 5; the second takes "traf",
    // finds no dot and leaves the loop.
    begin = dot + 1;
  }
  return findAtom(type);
}

Error MP4AtomParser::moveToAtom(const std::string& path, const std::string& type) {
  const Error found = findAtomByPath(path, type);
  if (found.isError() || isAtEnd()) return found;
  return readAtomHeader();
}

Error MP4AtomParser::readAtomHeader() {
  // Checking all 12 bytes first means the reads below cannot stop halfway, and a failure leaves
  // both the cursor and the previous current atom as they were.
  if (!fits(mCursor, kFullHeaderLength)) return outOfRange();
  MP4Atom atom;
  atom.start = static_cast<int64_t>(mCursor);
  readUint32(atom.size);
  atom.type = readAtomType();
  uint32_t versionAndFlags = 0;
  readUint32(versionAndFlags);
  // 0x01000005 gives version 1 and flags 5.
  atom.version = versionAndFlags >> 24;
  atom.flags = versionAndFlags & 0x00FFFFFFu;
  mCurrentAtom = atom;
  return Error(Error::kNoError);
}

}  // namespace plenkor
