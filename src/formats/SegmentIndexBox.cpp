/*
 * Reads a sidx box front to back with one offset, checking that each group of fields fits before
 * reading it. The references store only sizes and durations, so running sums turn them into
 * absolute byte ranges and start times. The first problem ends the reading with a reason and no
 * index, so a caller never gets a partial list.
 */
#include "formats/SegmentIndexBox.h"

#include "core/IsoBox.h"

#include <limits>
#include <string>
#include <utility>

namespace plenkor {

namespace {

constexpr size_t kSidxReferenceLength = 12;
constexpr uint64_t kLastSidxOffset = std::numeric_limits<uint64_t>::max();

SegmentIndexReading refusedIndex(const std::string& problem) { return {std::nullopt, problem}; }

}  // namespace

SegmentIndexReading readSegmentIndex(const std::string& bytes, uint64_t fileOffset) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const std::optional<IsoBox> box = readIsoBox(data, bytes.size(), 0);
  if (!box)
    return refusedIndex("the box is cut short (" + std::to_string(bytes.size()) + " bytes)");
  if (!box->is("sidx"))
    return refusedIndex("the bytes hold a " + std::string(box->type, 4) + " box, not a sidx box");

  size_t at = box->payload;
  // The offset moves only over lengths already checked here, so it never passes the box's end and
  // the subtraction cannot wrap.
  const auto has = [&](size_t length) { return box->end - at >= length; };
  if (!has(4)) return refusedIndex("the sidx box is cut short");
  const uint8_t version = data[at];
  if (version > 1)
    return refusedIndex("sidx version " + std::to_string(version) + " is not supported");
  at += 4;
  // Version 0 holds the earliest time and the first offset as 32-bit values, version 1 as 64-bit
  // ones.
  const size_t timesLength = version == 0 ? 8 : 16;
  // reference_ID, timescale, the two times, reserved and reference_count.
  if (!has(4 + 4 + timesLength + 4)) return refusedIndex("the sidx box is cut short");
  SegmentIndex index;
  index.timescale = readBigEndian32(data + at + 4);
  at += 8;
  if (index.timescale == 0) return refusedIndex("the sidx timescale is 0");
  uint64_t time = version == 0 ? readBigEndian32(data + at) : readBigEndian64(data + at);
  const uint64_t firstOffset =
      version == 0 ? readBigEndian32(data + at + 4) : readBigEndian64(data + at + 8);
  at += timesLength;
  // The first two of these four bytes are reserved; the count is the 16-bit value after them.
  const uint32_t count = (uint32_t{data[at + 2]} << 8) | data[at + 3];
  at += 4;
  if (count == 0) return refusedIndex("the sidx box lists no references");
  // Checked before the reserve and the loop, so neither works from a count that the box cannot
  // hold.
  if (!has(size_t{count} * kSidxReferenceLength)) {
    return refusedIndex("the sidx box is cut short: its " + std::to_string(count) +
                        " references do not fit in it");
  }

  // Offsets count from the first byte after the box.
  const uint64_t anchor = fileOffset + box->end;
  // A sum smaller than fileOffset has wrapped. The second test keeps the addition of firstOffset
  // below from doing the same.
  if (anchor < fileOffset || firstOffset > kLastSidxOffset - anchor)
    return refusedIndex("the sidx first offset is out of range");
  uint64_t position = anchor + firstOffset;
  index.references.reserve(count);
  for (uint32_t i = 0; i < count; ++i, at += kSidxReferenceLength) {
    const uint32_t typeAndSize = readBigEndian32(data + at);
    // The top bit marks a reference to another index; the lower 31 bits are the size.
    if ((typeAndSize & 0x80000000u) != 0) {
      return refusedIndex(
          "reference " + std::to_string(i) +
          " is another segment index (a hierarchical index), which is not supported");
    }
    const uint32_t size = typeAndSize & 0x7fffffffu;
    const uint32_t duration = readBigEndian32(data + at + 4);
    if (size == 0) return refusedIndex("reference " + std::to_string(i) + " has no bytes");
    if (duration == 0) return refusedIndex("reference " + std::to_string(i) + " has no duration");
    // Comparing with the room left keeps both running sums from wrapping.
    if (size > kLastSidxOffset - position || duration > kLastSidxOffset - time) {
      return refusedIndex("reference " + std::to_string(i) + " is out of range");
    }
    // The last byte is inclusive: position 1000 and size 500 give 1000 to 1499, and the next
    // reference starts at 1500. A size of 0, refused above, would put the last byte before the
    // first.
    index.references.push_back({position, position + size - 1, time, duration});
    position += size;
    time += duration;
  }
  return {std::move(index), std::string()};
}

}  // namespace plenkor
