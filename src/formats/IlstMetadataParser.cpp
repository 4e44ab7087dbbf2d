/*
 * Descends through nested MP4 boxes with the base class's cursor and collects the freeform items
 * whose namespace matches the key. parse() steps into the containers, readItems() walks the list,
 * and readFreeformItem() takes each item's three children in turn. The constructors drop the
 * returned Error, so callers see only the items gathered before a stop.
 */
#include "formats/IlstMetadataParser.h"

#include "core/Log.h"

namespace plenkor {

namespace {
// Size, type, and version with flags, 4 bytes each.
constexpr uint32_t kItemChildHeaderLength = 12;
// The value child also holds a 4-byte type indicator and a 4-byte locale.
constexpr uint32_t kItemDataHeaderLength = 16;
}  // namespace

IlstMetadataParser::IlstMetadataParser(const std::string& data, const std::string& key)
    : MP4AtomParser(data), mKey(key) {
  parse();
}

IlstMetadataParser::IlstMetadataParser(const std::vector<uint8_t>& data, const std::string& key)
    : MP4AtomParser(data), mKey(key) {
  parse();
}

Error IlstMetadataParser::parse() {
  // Only the header is skipped at each level, so the next search starts among the container's
  // children. "meta" needs the longer skip for its version and flags. Reaching the end means there
  // is no such container, which is not an error.
  for (const char* container : {"moov", "udta", "meta"}) {
    const Error found = findAtom(container);
    if (found.isError()) return found;
    if (isAtEnd()) {
      ENGINE_LOG(debug) << " In IlstMetadataParser, did not successfully parse atom ";
      return Error(Error::kNoError);
    }
    const uint32_t headerLength =
        std::string(container) == "meta" ? kFullHeaderLength : kHeaderLength;
    if (!skip(headerLength)) return outOfRange();
  }
  const Error found = findAtom("ilst");
  if (found.isError() || isAtEnd()) return found;
  // ilst is a plain box: its items follow the 8-byte header, and an empty
  // one that ends the data holds nothing more. findAtom saw the 8 bytes.
  MP4Atom ilst;
  ilst.start = static_cast<int64_t>(mCursor);
  readUint32(ilst.size);
  ilst.type = readAtomType();
  mCurrentAtom = ilst;
  const Error items = readItems();
  if (items.isError()) return items;
  setCursor(0);
  return Error(Error::kNoError);
}

Error IlstMetadataParser::readItems() {
  const uint64_t ilstStart = static_cast<uint64_t>(mCurrentAtom.start);
  // Added in 64 bits, so a size near the 32-bit limit cannot wrap and pass the check below. A size
  // of exactly 8 is an empty list.
  const uint64_t ilstEnd = ilstStart + mCurrentAtom.size;
  if (mCurrentAtom.size < kHeaderLength || ilstEnd > mSize) return outOfRange();
  setCursor(static_cast<size_t>(ilstStart + kHeaderLength));
  while (mCursor < ilstEnd) {
    const Error found = findAtom("----");
    if (found.isError()) return found;
    // findAtom() is not told where ilst ends, so a "----" box found beyond it is not taken as an
    // item.
    if (mCursor >= ilstEnd || isAtEnd()) break;
    const Error item = readFreeformItem();
    if (item.isError()) return item;
  }
  return Error(Error::kNoError);
}

Error IlstMetadataParser::readFreeformItem() {
  IlstItem item;
  item.atom.start = static_cast<int64_t>(mCursor);
  if (!readUint32(item.atom.size)) return outOfRange();
  item.atom.type = readAtomType();
  if (item.atom.type.empty()) return outOfRange();

  Error result = readChildPayload(kItemChildHeaderLength, item.mean);
  if (!result.isError()) result = readChildPayload(kItemChildHeaderLength, item.name);
  if (!result.isError()) result = readChildPayload(kItemDataHeaderLength, item.data);
  if (result.isError()) return result;
  // The children are read even when the namespace differs, which leaves the cursor behind them for
  // the next search.
  if (item.mean == mKey) mItems.push_back(std::move(item));
  return Error(Error::kNoError);
}

Error IlstMetadataParser::readChildPayload(uint32_t headerLength, std::string& payload) {
  const size_t childStart = mCursor;
  uint32_t size = 0;
  if (!readUint32(size)) return outOfRange();
  // The first test keeps the subtraction below from wrapping. A value child of size 20 with a
  // 16-byte header has a payload of 4 bytes.
  if (size < headerLength || !fits(childStart, size)) {
    mCursor = childStart;
    return outOfRange();
  }
  payload.assign(reinterpret_cast<const char*>(mData + childStart + headerLength),
                 size - headerLength);
  mCursor = childStart + size;
  return Error(Error::kNoError);
}

}  // namespace plenkor
