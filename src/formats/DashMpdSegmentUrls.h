// The URL arrays of plain segment lists. At 513 bytes a URL they are by far
// the largest blocks of a manifest tree (a list of 5,500 URLs fills 2.8 MB),
// and the cost of filling one is nearly all in the memory itself. So a parse
// keeps the URLs packed while the lists fill and makes each list's array
// once, at its final size, when the lists are complete: no array is grown
// and copied on the way, and a long array is mapped for the purpose (see
// allocateUrlArray).
#pragma once

#include <plenkor/DashMpd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace plenkor::mpd {

// The capacity an array starts with; it doubles until the URLs fit.
constexpr uint32_t kInitialUrlCapacity = 4096;

// Gives the list an array with room for `count` URLs (the first capacity,
// doubled as often as needed); the list's urlCount must come to `count`
// before the array is released. False when memory ran out; the list is
// unchanged then.
bool allocateUrlArray(MpdSegmentList* list, uint32_t count);

// Releases the list's array, however it was made; null is accepted.
void releaseUrlArray(MpdSegmentList* list);

// The URLs of one parse, in the order they arrived, until store().
class PendingSegmentUrls {
 public:
  // Keeps the URL (at most the 512 bytes a field holds) as the next one of
  // the list and counts it in the list's urlCount. False when memory ran
  // out; nothing is changed then.
  bool add(MpdSegmentList* list, const char* text, size_t length);

  // Gives every list that received URLs its array and writes them into it.
  // False when memory ran out; the lists already given an array keep it.
  bool store();

  // Calls each(text, length) with the URLs kept for `list`, in their order.
  template <typename Each>
  void forEach(const MpdSegmentList* list, Each each) const {
    for (const Run& run : mRuns) {
      if (run.list != list) continue;
      const char* packed = mPacked.data() + run.offset;
      for (uint32_t i = 0; i < run.count; ++i) {
        uint16_t length = 0;
        std::memcpy(&length, packed, sizeof(length));
        packed += sizeof(length);
        each(packed, static_cast<size_t>(length));
        packed += length;
      }
    }
  }

 private:
  // Consecutive URLs of one list, packed each as a 16-bit length and the bytes.
  struct Run {
    MpdSegmentList* list;
    uint32_t first;  // the index of the run's first URL in the list
    uint32_t count;
    size_t offset;  // where its first URL is packed
  };

  std::string mPacked;
  std::vector<Run> mRuns;
};

}  // namespace plenkor::mpd
