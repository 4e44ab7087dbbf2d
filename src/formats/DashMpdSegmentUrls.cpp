#include "formats/DashMpdSegmentUrls.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

namespace plenkor::mpd {
namespace {

using UrlField = std::remove_pointer_t<decltype(MpdSegmentList::urls)>;
constexpr size_t kFieldLength = sizeof(UrlField) - 1;

// A long array is mapped for itself rather than taken from the heap. Its
// pages come zero-filled, so a URL is written without clearing the rest of
// its field; it can be placed on 2 MiB boundaries and offered huge pages,
// so that filling it takes a fault per 2 MiB instead of one per 4 KiB (a
// list of 5,500 URLs: two instead of about 700); and releasing it hands the
// memory straight back without moving the heap's own limits, which other
// large blocks of the process then pay for. A short array stays on the heap:
// the mapping would cost more than it saves, and a huge page would hold far
// more memory than the URLs fill.
constexpr uint32_t kMappedFrom = 2048;  // a megabyte of fields
constexpr uint64_t kHugePageSize = uint64_t{2} << 20;
// The part of the fields past the last whole huge page gets a huge page of
// its own only when it is long enough to be worth clearing one.
constexpr uint64_t kHugeTailFrom = uint64_t{64} << 10;

// Whether the array of a list with this many URLs is mapped. Decided from
// the count alone, so that the release knows it from the record.
bool isMapped(uint32_t count) { return count >= kMappedFrom; }

uint64_t roundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

uint64_t mappedLength(uint32_t capacity) {
  return roundUp(uint64_t{capacity} * sizeof(UrlField), kHugePageSize);
}

// Maps `length` bytes starting on a 2 MiB boundary, or answers null.
char* mapAligned(uint64_t length) {
  if (length > std::numeric_limits<size_t>::max() - kHugePageSize) return nullptr;
  const auto size = static_cast<size_t>(length);
  constexpr int kProtection = PROT_READ | PROT_WRITE;
  constexpr int kFlags = MAP_PRIVATE | MAP_ANONYMOUS;
  // Recent kernels place a mapping this large on such a boundary by themselves.
  void* area = mmap(nullptr, size, kProtection, kFlags, -1, 0);
  if (area == MAP_FAILED) return nullptr;
  if (reinterpret_cast<uintptr_t>(area) % kHugePageSize == 0) return static_cast<char*>(area);
  munmap(area, size);
  // Otherwise map a huge page more and give back what lies before the first
  // boundary and after the length.
  const size_t reserved = size + static_cast<size_t>(kHugePageSize);
  area = mmap(nullptr, reserved, kProtection, kFlags, -1, 0);
  if (area == MAP_FAILED) return nullptr;
  const auto areaStart = reinterpret_cast<uintptr_t>(area);
  const auto start = static_cast<uintptr_t>(roundUp(areaStart, kHugePageSize));
  const uintptr_t end = start + size;
  if (start > areaStart) munmap(area, start - areaStart);
  if (areaStart + reserved > end) munmap(reinterpret_cast<void*>(end), areaStart + reserved - end);
  return reinterpret_cast<char*>(start);
}

UrlField* mapFields(uint32_t capacity, uint32_t count) {
  const uint64_t length = mappedLength(capacity);
  char* fields = mapAligned(length);
  if (fields == nullptr) return nullptr;
  // Huge pages where the URLs will fill them. Advice only: where huge pages
  // are not offered the array works the same.
  const uint64_t filled = uint64_t{count} * sizeof(UrlField);
  uint64_t huge = filled / kHugePageSize * kHugePageSize;
  if (filled - huge >= kHugeTailFrom) huge += kHugePageSize;
  madvise(fields, static_cast<size_t>(huge), MADV_HUGEPAGE);
  return reinterpret_cast<UrlField*>(fields);
}

UrlField* allocateFields(uint32_t capacity, uint32_t count) {
  if (isMapped(count)) return mapFields(capacity, count);
  // Not cleared: clearing would touch every page, and storeUrl writes each
  // field whole.
  const uint64_t bytes = uint64_t{capacity} * sizeof(UrlField);
  return bytes <= std::numeric_limits<size_t>::max() ? static_cast<UrlField*>(std::malloc(bytes))
                                                     : nullptr;
}

// Writes URL `index` of the list, whose array is made for its final count.
void storeUrl(MpdSegmentList* list, uint32_t index, const char* text, size_t length) {
  char* field = list->urls[index];
  std::memcpy(field, text, length);
  // A mapped field is still all zeros past the text.
  if (!isMapped(list->urlCount)) std::memset(field + length, 0, sizeof(UrlField) - length);
}

}  // namespace

bool allocateUrlArray(MpdSegmentList* list, uint32_t count) {
  uint32_t capacity = kInitialUrlCapacity;
  while (capacity < count) {
    if (capacity > std::numeric_limits<uint32_t>::max() / 2) return false;
    capacity *= 2;
  }
  UrlField* fields = allocateFields(capacity, count);
  if (fields == nullptr) return false;
  list->urls = fields;
  list->urlCapacity = capacity;
  return true;
}

void releaseUrlArray(MpdSegmentList* list) {
  if (list == nullptr || list->urls == nullptr) return;
  if (isMapped(list->urlCount)) {
    munmap(list->urls, static_cast<size_t>(mappedLength(list->urlCapacity)));
  } else {
    std::free(list->urls);
  }
  list->urls = nullptr;
}

bool PendingSegmentUrls::add(MpdSegmentList* list, const char* text, size_t length) {
  if (list->urlCount == std::numeric_limits<uint32_t>::max()) return false;
  const auto kept = static_cast<uint16_t>(std::min(length, kFieldLength));
  try {
    if (mRuns.empty() || mRuns.back().list != list)
      mRuns.push_back(Run{list, list->urlCount, 0, mPacked.size()});
    // Room first, so that the length and the bytes go in together.
    mPacked.reserve(mPacked.size() + sizeof(kept) + kept);
  } catch (const std::bad_alloc&) {
    // A run left empty is harmless: store() writes nothing for it.
    return false;
  }
  mPacked.append(reinterpret_cast<const char*>(&kept), sizeof(kept));
  mPacked.append(text, kept);
  ++mRuns.back().count;
  ++list->urlCount;
  return true;
}

bool PendingSegmentUrls::store() {
  const char* packed = mPacked.data();
  for (const Run& run : mRuns) {
    MpdSegmentList* list = run.list;
    // A list's array is made for all its URLs when its first run comes.
    if (list->urls == nullptr && !allocateUrlArray(list, list->urlCount)) return false;
    for (uint32_t i = 0; i < run.count; ++i) {
      uint16_t length = 0;
      std::memcpy(&length, packed, sizeof(length));
      packed += sizeof(length);
      storeUrl(list, run.first + i, packed, length);
      packed += length;
    }
  }
  return true;
}

}  // namespace plenkor::mpd
