// Telling a fragmented MP4 media segment that is whole in itself from one
// cut part-way, by its boxes alone: one table of segments made box by box.
#include "formats/WholeMediaSegment.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace plenkor {
namespace {

// Most significant byte first, as MP4 stores integers: 408 becomes 00 00 01 98.
std::string u32(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i)
    bytes[static_cast<size_t>(i)] = static_cast<char>(value >> (24 - 8 * i));
  return bytes;
}

// The size field counts its own 8-byte header too: a payload of 400 bytes gives a box of 408.
std::string box(const char* type, const std::string& payload) {
  return u32(static_cast<uint32_t>(8 + payload.size())) + type + payload;
}

// The version is the top byte of the flags word, so flags below 0x01000000 give version 0.
std::string fullBox(const char* type, uint32_t flags, const std::string& payload) {
  return box(type, u32(flags) + payload);
}

constexpr uint32_t kDefaultBaseIsMoof = 0x020000;
constexpr uint32_t kBaseDataOffsetPresent = 0x000001;
constexpr uint32_t kDefaultSampleSizePresent = 0x000010;

// How one fragment is made.
struct Fragment {
  // The defaults give a run of 4 samples of 100 bytes, so 400 bytes of media data.
  uint32_t samples = 4;
  uint32_t sampleSize = 100;
  // Each sample's size in the run, else the tfhd's default (or none at all).
  bool sizesInRun = true;
  bool defaultSize = false;
  uint32_t tfhdFlags = kDefaultBaseIsMoof;
  // Added to the run's data offset, which points at the mdat's payload.
  int32_t offsetShift = 0;
  // Payload bytes the mdat lacks of what the run names.
  uint32_t mdatShort = 0;
  // The mdat's size in 64 bits.
  bool largeMdat = false;
};

// Builds a moof and its mdat. With the defaults the moof takes 116 bytes and the mdat 408, 524
// together, and the run's data offset is 116 + 8 = 124, the first payload byte counted from the
// moof's start.
std::string fragment(const Fragment& f) {
  const uint32_t tfhdFlags = f.tfhdFlags | (f.defaultSize ? kDefaultSampleSizePresent : 0);
  // The optional tfhd fields must follow the track ID in this order, the 64-bit base data offset
  // before the default sample size, and each must match its flag, or the box would be read
  // wrongly.
  std::string tfhd = u32(1);
  if ((f.tfhdFlags & kBaseDataOffsetPresent) != 0) tfhd += u32(0) + u32(0);
  if (f.defaultSize) tfhd += u32(f.sampleSize);
  // Each run has a data offset and sample durations; 0x000200 adds a size to each entry, so it
  // must agree with the loop that writes the entries.
  const uint32_t trunFlags = 0x000001 | 0x000100 | (f.sizesInRun ? 0x000200 : 0);
  const auto moofWith = [&](int32_t offset) {
    std::string entries;
    for (uint32_t i = 0; i < f.samples; ++i) {
      entries += u32(1024);
      if (f.sizesInRun) entries += u32(f.sampleSize);
    }
    const std::string traf =
        box("traf", fullBox("tfhd", tfhdFlags, tfhd) + fullBox("tfdt", 0, u32(0)) +
                        fullBox("trun", trunFlags,
                                u32(f.samples) + u32(static_cast<uint32_t>(offset)) + entries));
    return box("moof", fullBox("mfhd", 0, u32(1)) + traf);
  };
  // The data offset depends on the moof's own size, so the moof is built twice: once with 0 to
  // measure it, then with the real offset. The field has a fixed width, so both builds are equally
  // long.
  const size_t moofSize = moofWith(0).size();
  const uint32_t header = f.largeMdat ? 16 : 8;
  const std::string moof = moofWith(static_cast<int32_t>(moofSize + header) + f.offsetShift);
  // Only the payload shrinks with mdatShort; the run still names all its samples. With 1 the mdat
  // holds 399 bytes against the 400 named, and its own size field stays consistent.
  const std::string payload(f.samples * f.sampleSize - f.mdatShort, '\x5a');
  // A 32-bit size of 1 says that a 64-bit size follows the type. The header is then 16 bytes, so
  // 400 bytes of payload give a size of 416.
  const std::string mdat =
      f.largeMdat
          ? u32(1) + "mdat" + u32(0) + u32(static_cast<uint32_t>(16 + payload.size())) + payload
          : box("mdat", payload);
  return moof + mdat;
}

const std::string kStyp = box("styp", "msdh" + u32(0) + "msdhmsix");

bool whole(const std::string& bytes) {
  return WholeMediaSegment::holdsWholeSegment(reinterpret_cast<const uint8_t*>(bytes.data()),
                                              bytes.size());
}

TEST(WholeMediaSegmentTest, AWholeSegmentIsToldFromOneCutPartWay) {
  const std::string one = kStyp + fragment({});
  Fragment defaults;
  defaults.sizesInRun = false;
  defaults.defaultSize = true;
  Fragment unsized;
  unsized.sizesInRun = false;
  Fragment ownBase;
  ownBase.tfhdFlags = kBaseDataOffsetPresent;
  // The offset becomes 116, the start of the mdat's header, instead of 124.
  Fragment intoHeader;
  intoHeader.offsetShift = -8;
  // The run then spans bytes 128 to 528 of a fragment that ends at 524.
  Fragment past;
  past.offsetShift = 4;
  Fragment shortData;
  shortData.mdatShort = 1;
  Fragment large;
  large.largeMdat = true;
  // The fragment header alone: a fragment less its media data box.
  const std::string moofOnly = fragment({}).substr(0, fragment({}).size() - 408);
  // Size 0 means that a box runs to the end of the file. Only the size field, 408 bytes before the
  // end, is overwritten; the data is all there, yet the segment must be refused because such a box
  // cannot show that it was cut.
  std::string toTheEnd = fragment({});
  toTheEnd.replace(toTheEnd.size() - 400 - 8, 4, u32(0));
  const struct {
    const char* name;
    std::string bytes;
    bool whole;
  } cases[] = {
      {"one fragment", one, true},
      {"without a segment type", fragment({}), true},
      {"an index and an event message before it",
       kStyp + box("sidx", std::string(24, '\0')) + box("emsg", std::string(20, '\0')) +
           fragment({}),
       true},
      {"two fragments", kStyp + fragment({}) + fragment({}), true},
      {"sample sizes by the fragment's default", kStyp + fragment(defaults), true},
      {"a media data box of 64-bit size", kStyp + fragment(large), true},
      {"nothing", std::string(), false},
      {"cut in a box header", one.substr(0, kStyp.size() + 4), false},
      {"cut right after the fragment header", kStyp + moofOnly, false},
      {"cut in the media data", one.substr(0, one.size() - 10), false},
      {"cut after the first of two fragments' header",
       kStyp + fragment({}) + fragment({}).substr(0, 100), false},
      {"a byte over", one + std::string(1, '\0'), false},
      {"media data shorter than its runs name", kStyp + fragment(shortData), false},
      {"a run that starts in the media data box's header", kStyp + fragment(intoHeader), false},
      {"a run that ends past the media data", kStyp + fragment(past), false},
      {"no sample sizes but the initialisation segment's", kStyp + fragment(unsized), false},
      {"a base data offset of its own", kStyp + fragment(ownBase), false},
      {"media data with no fragment header", kStyp + box("mdat", std::string(400, '\0')), false},
      {"a fragment header with no media data", kStyp + moofOnly + kStyp, false},
      {"a box no media segment holds", box("moov", std::string(16, '\0')) + fragment({}), false},
      {"a media data box to the end of the file", toTheEnd, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whole(c.bytes), c.whole) << c.name;
  }
  // Whatever the cut, a prefix of a whole segment is whole only at a
  // fragment's end.
  const std::string two = kStyp + fragment({}) + fragment({});
  // The styp's 24 bytes and the first fragment's 524 make 548, the one cut below the full length
  // that leaves a whole segment. A cut at 0 or right after the styp must be refused as well.
  const size_t firstEnd = kStyp.size() + fragment({}).size();
  for (size_t cut = 0; cut < two.size(); ++cut) {
    EXPECT_EQ(whole(two.substr(0, cut)), cut == firstEnd) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace plenkor
