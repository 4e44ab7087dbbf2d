/*
 * Decides from the box structure alone whether a buffer is a complete fragmented MP4 segment.
 * holdsWholeSegment walks the top-level boxes and pairs each moof with the mdat after it;
 * samplesIn then visits the moof's trafs, and runsInPayload compares the bytes of each run with
 * the mdat's payload. Every box header goes through readBox, which refuses a box that passes the
 * end of its parent. One failed check anywhere makes the whole answer false.
 */
#include "formats/WholeMediaSegment.h"

#include "core/IsoBox.h"

#include <cstring>

namespace plenkor {
namespace WholeMediaSegment {

namespace {

// tfhd flags.
constexpr uint32_t kBaseDataOffsetPresent = 0x000001;
constexpr uint32_t kSampleDescriptionIndexPresent = 0x000002;
constexpr uint32_t kDefaultSampleDurationPresent = 0x000008;
constexpr uint32_t kDefaultSampleSizePresent = 0x000010;
constexpr uint32_t kDefaultBaseIsMoof = 0x020000;
// trun flags.
constexpr uint32_t kDataOffsetPresent = 0x000001;
constexpr uint32_t kFirstSampleFlagsPresent = 0x000004;
constexpr uint32_t kSampleDurationPresent = 0x000100;
constexpr uint32_t kSampleSizePresent = 0x000200;
constexpr uint32_t kSampleFlagsPresent = 0x000400;
constexpr uint32_t kSampleCompositionOffsetPresent = 0x000800;

// Does no bounds check: callers must first know that four bytes lie at `at`.
uint32_t uint32At(const uint8_t* data, uint64_t at) { return readBigEndian32(data + at); }

// Positions count from the start of the buffer. `type` points into that buffer, so a Box must not
// outlive it.
struct Box {
  uint64_t start = 0;
  uint64_t header = 0;
  uint64_t size = 0;
  const uint8_t* type = nullptr;

  uint64_t end() const { return start + size; }
  uint64_t body() const { return start + header; }
  bool is(const char* name) const { return std::memcmp(type, name, 4) == 0; }
};

// The box whose header is at `at`, which must lie wholly before `end`.
bool readBox(const uint8_t* data, uint64_t at, uint64_t end, Box& box) {
  // `at > end` comes first, since the unsigned subtraction would wrap otherwise.
  if (at > end || end - at < 8) return false;
  uint64_t size = uint32At(data, at);
  uint64_t header = 8;
  // A size of 1 says that the real size is the 64-bit number after the type, which makes the
  // header 16 bytes long.
  if (size == 1) {
    if (end - at < 16) return false;
    size = (static_cast<uint64_t>(uint32At(data, at + 8)) << 32) | uint32At(data, at + 12);
    header = 16;
  }
  // A size of 0 runs to the end of the file, wherever that is.
  if (size < header || size > end - at) return false;
  // The size is now at least the header's, so a walk that steps to end() always moves forward and
  // finishes. On failure `box` is left as it was.
  box.start = at;
  box.header = header;
  box.size = size;
  box.type = data + at + 4;
  return true;
}

bool segmentLevel(const Box& box) {
  return box.is("styp") || box.is("sidx") || box.is("ssix") || box.is("prft") || box.is("emsg") ||
         box.is("free") || box.is("skip");
}

// Whether the samples of every run of `traf` lie within `payloadStart` to
// `payloadEnd`; `samples` counts them. `first`: the moof's first traf.
bool runsInPayload(const uint8_t* data, const Box& moof, const Box& traf, bool first,
                   uint64_t payloadStart, uint64_t payloadEnd, uint64_t& samples) {
  // Set by the tfhd, which must come before any trun because it settles the base of the offsets
  // and the default size.
  bool described = false;
  uint64_t defaultSize = 0;
  bool hasDefaultSize = false;
  Box child;
  for (uint64_t at = traf.body(); at < traf.end(); at = child.end()) {
    if (!readBox(data, at, traf.end(), child)) return false;
    // Full boxes: version and flags first.
    if (child.size < child.header + 4) continue;
    // The top byte is the version, which is masked off.
    const uint32_t flags = uint32At(data, child.body()) & 0xFFFFFF;
    uint64_t field = child.body() + 4;
    if (child.is("tfhd")) {
      // Where the runs' offsets count from must be the moof's first byte.
      if ((flags & kBaseDataOffsetPresent) != 0) return false;
      // Without this flag, only the first traf counts from the moof; a later one counts from the
      // end of the previous traf's data.
      if (!first && (flags & kDefaultBaseIsMoof) == 0) return false;
      field += 4;  // track id
      if ((flags & kSampleDescriptionIndexPresent) != 0) field += 4;
      if ((flags & kDefaultSampleDurationPresent) != 0) field += 4;
      // The optional fields have a fixed order, so `field` has to step over those before the size.
      if ((flags & kDefaultSampleSizePresent) != 0) {
        if (field + 4 > child.end()) return false;
        defaultSize = uint32At(data, field);
        hasDefaultSize = true;
      }
      described = true;
    } else if (child.is("trun")) {
      if (!described || (flags & kDataOffsetPresent) == 0) return false;
      if (field + 8 > child.end()) return false;
      const uint64_t count = uint32At(data, field);
      const auto offset = static_cast<int32_t>(uint32At(data, field + 4));
      field += 8;
      if ((flags & kFirstSampleFlagsPresent) != 0) field += 4;
      // Four bytes for each field a sample carries: duration and size make 8.
      const uint64_t entry =
          4 * ((flags & kSampleDurationPresent ? 1 : 0) + (flags & kSampleSizePresent ? 1 : 0) +
               (flags & kSampleFlagsPresent ? 1 : 0) +
               (flags & kSampleCompositionOffsetPresent ? 1 : 0));
      // No per-sample fields makes the entry 0 bytes long, hence the guard before the division.
      // Past this line the size loop stays within the trun.
      if (field > child.end() || (entry > 0 && count > (child.end() - field) / entry)) return false;
      uint64_t bytes = 0;
      if ((flags & kSampleSizePresent) != 0) {
        // The size follows the duration when there is one.
        const uint64_t sizeAt = (flags & kSampleDurationPresent) != 0 ? 4 : 0;
        for (uint64_t i = 0; i < count; ++i) bytes += uint32At(data, field + i * entry + sizeAt);
      } else {
        if (!hasDefaultSize) return false;
        // Both factors come from 32-bit fields, so the product fits in 64 bits.
        bytes = count * defaultSize;
      }
      // A moof at 100 with an offset of 208 starts its run at 308, the first payload byte of an
      // mdat at 300 with an 8-byte header. The offset may be negative, so the comparison is signed
      // and comes before the cast.
      const int64_t start = static_cast<int64_t>(moof.start) + offset;
      if (start < static_cast<int64_t>(payloadStart)) return false;
      const auto from = static_cast<uint64_t>(start);
      if (from > payloadEnd || bytes > payloadEnd - from) return false;
      samples += count;
    }
  }
  return true;
}

// Whether every sample the moof's runs name lies within `mdat`.
bool samplesIn(const uint8_t* data, const Box& moof, const Box& mdat) {
  uint64_t samples = 0;
  bool first = true;
  Box child;
  for (uint64_t at = moof.body(); at < moof.end(); at = child.end()) {
    if (!readBox(data, at, moof.end(), child)) return false;
    if (!child.is("traf")) continue;
    if (!runsInPayload(data, moof, child, first, mdat.body(), mdat.end(), samples)) return false;
    first = false;
  }
  // A moof whose runs name no samples proves nothing about the mdat, so it does not count as
  // whole.
  return samples > 0;
}

}  // namespace

bool holdsWholeSegment(const uint8_t* data, size_t size) {
  if (data == nullptr) return false;
  bool fragments = false;
  Box box;
  // readBox keeps each box within `size`, so the loop can only end exactly at the last byte.
  for (uint64_t at = 0; at < size; at = box.end()) {
    if (!readBox(data, at, size, box)) return false;
    if (box.is("moof")) {
      Box mdat;
      if (!readBox(data, box.end(), size, mdat) || !mdat.is("mdat") || !samplesIn(data, box, mdat))
        return false;
      fragments = true;
      // The next step then starts after the mdat, which was already checked with its moof.
      box = mdat;
    } else if (!segmentLevel(box)) {
      // An mdat with no moof before it, or a box no media segment holds.
      return false;
    }
  }
  return fragments;
}

}  // namespace WholeMediaSegment
}  // namespace plenkor
