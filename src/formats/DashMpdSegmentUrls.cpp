#include "formats/DashMpdSegmentUrls.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

namespace plenkor::mpd {
namespace {

using UrlField = std::remove_pointer_t<decltype(MpdSegmentList::urls)>;
constexpr size_t kFieldLength = sizeof(UrlField) - 1;

// A long array is mapped for itself rather than taken from the heap. Its
// pages come zero-filled, so a URL is written without clearing the rest of
// its field; it is placed on 2 MiB boundaries and offered huge pages, so
// that filling it takes a fault per 2 MiB instead of one per 4 KiB (a list
// of 5,500 URLs: two instead of about 700); and releasing it does not move
// the heap's own limits, which other large blocks of the process would then
// pay for. A short array stays on the heap: a mapping would cost more than
// it saves, and a huge page would hold far more memory than the URLs fill.
constexpr uint32_t kMappedFrom = 2048;  // a megabyte of fields
constexpr uint64_t kHugePageSize = uint64_t{2} << 20;
// The part of the fields past the last whole huge page gets a huge page of
// its own only when it is long enough to be worth clearing one.
constexpr uint64_t kHugeTailFrom = uint64_t{64} << 10;
// How much of the long arrays released since the last parse is kept for the
// next one (see SpareUrlArrays).
constexpr uint64_t kMaxSpareBytes = uint64_t{128} << 20;

// Whether the array of a list with this many URLs is mapped. Decided from
// the count alone, so that the release knows it from the record.
bool isMapped(uint32_t count) { return count >= kMappedFrom; }

uint64_t roundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

uint64_t mappedLength(uint32_t capacity) { return roundUp(uint64_t{capacity} * sizeof(UrlField), kHugePageSize); }

// What the fields of a new array hold before its URLs are written.
enum class FieldContent {
  kUnknown,  // heap memory: each field is written whole
  kZeros,    // a new mapping
  // A kept array: each field holds a NUL-terminated text and zeros after it
  // (every field ever written was written that way), so only the part of
  // the old text past the new one needs clearing.
  kTextThenZeros,
};

// The long arrays that trees released since the last parse ended. Filling a
// new mapping costs mostly the system's work: mapping it, clearing every
// page the URLs reach (2.8 MB for 5,500 URLs) and unmapping it. A manifest
// that is parsed again and again (a long track's on every start, refresh or
// download) finds its arrays here with the pages still mapped and only the
// old texts to overwrite. What a parse does not take is unmapped when it
// ends, so memory is kept only from a tree's release to the next parse, and
// never more than kMaxSpareBytes.
class SpareUrlArrays {
 public:
  static SpareUrlArrays& instance() {
    // Never destroyed: a tree may be released while the process exits.
    static auto* spares = new SpareUrlArrays;
    return *spares;
  }

  // A kept array of exactly `length` bytes, or null.
  char* take(uint64_t length) {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = std::find_if(mSpares.begin(), mSpares.end(), [&](const Spare& s) { return s.length == length; });
    if (it == mSpares.end()) return nullptr;
    char* fields = it->fields;
    mBytes -= it->length;
    mSpares.erase(it);
    return fields;
  }

  // Keeps a released array, or unmaps it when no more is kept.
  void keep(char* fields, uint64_t length) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mBytes + length <= kMaxSpareBytes) {
        try {
          mSpares.push_back(Spare{fields, length});
          mBytes += length;
          return;
        } catch (const std::bad_alloc&) {
          // Not kept, then.
        }
      }
    }
    munmap(fields, static_cast<size_t>(length));
  }

  void releaseAll() {
    std::vector<Spare> spares;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      spares.swap(mSpares);
      mBytes = 0;
    }
    for (const Spare& spare : spares) munmap(spare.fields, static_cast<size_t>(spare.length));
  }

 private:
  struct Spare {
    char* fields;
    uint64_t length;
  };

  std::mutex mMutex;
  std::vector<Spare> mSpares;
  uint64_t mBytes = 0;
};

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

struct Fields {
  UrlField* fields = nullptr;
  FieldContent content = FieldContent::kUnknown;
};

Fields mapFields(uint32_t capacity, uint32_t count) {
  const uint64_t length = mappedLength(capacity);
  Fields result{nullptr, FieldContent::kTextThenZeros};
  char* fields = SpareUrlArrays::instance().take(length);
  if (fields == nullptr) {
    fields = mapAligned(length);
    if (fields == nullptr) return Fields{};
    result.content = FieldContent::kZeros;
  }
  // Huge pages where the URLs will fill them. Advice only: where huge pages
  // are not offered the array works the same.
  const uint64_t filled = uint64_t{count} * sizeof(UrlField);
  uint64_t huge = filled / kHugePageSize * kHugePageSize;
  if (filled - huge >= kHugeTailFrom) huge += kHugePageSize;
  madvise(fields, static_cast<size_t>(huge), MADV_HUGEPAGE);
  result.fields = reinterpret_cast<UrlField*>(fields);
  return result;
}

Fields allocateFields(uint32_t capacity, uint32_t count) {
  if (isMapped(count)) return mapFields(capacity, count);
  // Not cleared: clearing would touch every page, and each field is written
  // whole.
  const uint64_t bytes = uint64_t{capacity} * sizeof(UrlField);
  if (bytes > std::numeric_limits<size_t>::max()) return Fields{};
  return Fields{static_cast<UrlField*>(std::malloc(bytes)), FieldContent::kUnknown};
}

// The first capacity, doubled until `count` URLs fit; 0 when none does.
uint32_t capacityFor(uint32_t count) {
  uint32_t capacity = kInitialUrlCapacity;
  while (capacity < count) {
    if (capacity > std::numeric_limits<uint32_t>::max() / 2) return 0;
    capacity *= 2;
  }
  return capacity;
}

Fields allocateArray(MpdSegmentList* list, uint32_t count) {
  const uint32_t capacity = capacityFor(count);
  if (capacity == 0) return Fields{};
  const Fields made = allocateFields(capacity, count);
  if (made.fields != nullptr) {
    list->urls = made.fields;
    list->urlCapacity = capacity;
  }
  return made;
}

// Writes a URL into its field, leaving zeros after the text.
void storeUrl(char* field, FieldContent content, const char* text, size_t length) {
  switch (content) {
    case FieldContent::kUnknown:
      std::memcpy(field, text, length);
      std::memset(field + length, 0, sizeof(UrlField) - length);
      break;
    case FieldContent::kZeros:
      std::memcpy(field, text, length);
      break;
    case FieldContent::kTextThenZeros: {
      const size_t old = strnlen(field, sizeof(UrlField));
      std::memcpy(field, text, length);
      if (old > length) std::memset(field + length, 0, old - length);
      break;
    }
  }
}

}  // namespace

bool allocateUrlArray(MpdSegmentList* list, uint32_t count) { return allocateArray(list, count).fields != nullptr; }

void releaseUrlArray(MpdSegmentList* list) {
  if (list == nullptr || list->urls == nullptr) return;
  if (isMapped(list->urlCount)) {
    SpareUrlArrays::instance().keep(reinterpret_cast<char*>(list->urls), mappedLength(list->urlCapacity));
  } else {
    std::free(list->urls);
  }
  list->urls = nullptr;
}

void releaseSpareUrlArrays() { SpareUrlArrays::instance().releaseAll(); }

bool PendingSegmentUrls::add(MpdSegmentList* list, const char* text, size_t length) {
  if (list->urlCount == std::numeric_limits<uint32_t>::max()) return false;
  const auto kept = static_cast<uint16_t>(std::min(length, kFieldLength));
  try {
    if (mRuns.empty() || mRuns.back().list != list) mRuns.push_back(Run{list, list->urlCount, 0, 0});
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
  for (size_t r = 0; r < mRuns.size(); ++r) {
    Run& run = mRuns[r];
    if (run.list->urls == nullptr) {
      // A list's array is made for all its URLs when its first run comes.
      const Fields made = allocateArray(run.list, run.list->urlCount);
      if (made.fields == nullptr) return false;
      run.content = static_cast<uint8_t>(made.content);
    } else {
      // A later run of the list: its fields are as the first run found them.
      for (size_t earlier = r; earlier-- > 0;) {
        if (mRuns[earlier].list == run.list) {
          run.content = mRuns[earlier].content;
          break;
        }
      }
    }
    for (uint32_t i = 0; i < run.count; ++i) {
      uint16_t length = 0;
      std::memcpy(&length, packed, sizeof(length));
      packed += sizeof(length);
      storeUrl(run.list->urls[run.first + i], static_cast<FieldContent>(run.content), packed, length);
      packed += length;
    }
  }
  return true;
}

}  // namespace plenkor::mpd
