// A representation's fragment locators in a compact table. A manifest of a
// long track names hundreds of thousands of fragments that share their
// track, key, key id, quality and the directory of their addresses; a
// locator per fragment would repeat all of that and make the parsed form
// many times the size of its text. Each row keeps only the fragment's own
// times, range, index and the rest of its address; the values rows share
// are kept once, and a locator is made again when one is asked for.
//
// Reads return locators by value. Not thread-safe: the manifest's users
// serialise their access, as they do for the manifest itself.
#pragma once

#include "core/URI.h"
#include "decode/FragmentLocator.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace plenkor {

// Addresses and short byte strings kept as slices of one buffer: an address
// is split at its last "/" before any query, the part up to it kept once
// however many addresses share it.
class CompactTexts {
 public:
  struct Slice {
    // kNoPrefix for a text kept whole.
    uint32_t prefix = kNoPrefix;
    uint32_t offset = 0;
    uint32_t length = 0;
  };
  static constexpr uint32_t kNoPrefix = 0xffffffffu;

  Slice addUri(const URI& uri);
  Slice addBytes(const std::string& bytes);
  // The slice of the row before when it holds the same bytes: a key's IV is
  // often the same for every segment the key encrypts.
  Slice addBytesAfter(const Slice& previous, const std::string& bytes);
  URI uri(const Slice& slice) const;
  std::string bytes(const Slice& slice) const;
  void clear();

 private:
  Slice append(const char* data, size_t length, uint32_t prefix);

  std::vector<std::string> mPrefixes;
  std::string mBuffer;
};

// Walks a list whose reads make their value, by index.
template <typename List, typename Value>
class IndexedIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  using pointer = const Value*;
  using reference = Value;

  IndexedIterator(const List* list, size_t at) : mList(list), mAt(at) {}
  Value operator*() const { return (*mList)[mAt]; }
  IndexedIterator& operator++() {
    ++mAt;
    return *this;
  }
  IndexedIterator operator+(difference_type steps) const {
    return IndexedIterator(mList, mAt + static_cast<size_t>(steps));
  }
  bool operator==(const IndexedIterator& other) const { return mAt == other.mAt; }
  bool operator!=(const IndexedIterator& other) const { return mAt != other.mAt; }

 private:
  const List* mList;
  size_t mAt;
};

class FragmentList {
 public:
  using const_iterator = IndexedIterator<FragmentList, FragmentLocator>;

  FragmentList() = default;
  // A list of the given locators, in their order. Not explicit: a list of
  // locators stands wherever a fragment list is taken.
  FragmentList(const std::vector<FragmentLocator>& locators);

  size_t size() const { return mRows.size(); }
  bool empty() const { return mRows.empty(); }
  void reserve(size_t count) { mRows.reserve(count); }
  void clear();
  void push_back(const FragmentLocator& locator);
  // Keeps the first `count` locators; a larger count changes nothing.
  void truncate(size_t count);
  // Replaces the locator at `index`, which must be one of the list's.
  void set(size_t index, const FragmentLocator& locator);
  void setTimes(size_t index, int64_t startTimeMs, int64_t endTimeMs);

  // `index` must be one of the list's; at() throws std::out_of_range instead.
  FragmentLocator operator[](size_t index) const;
  FragmentLocator at(size_t index) const;
  FragmentLocator front() const { return (*this)[0]; }
  FragmentLocator back() const { return (*this)[mRows.size() - 1]; }
  // The times alone, without making the locator.
  int64_t startTimeMs(size_t index) const { return mRows[index].startTimeMs; }
  int64_t endTimeMs(size_t index) const { return mRows[index].endTimeMs; }

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, mRows.size()); }

 private:
  // What consecutive fragments have in common.
  struct Shared {
    URI trackUri;
    URI keyUri;
    std::string defaultKeyId;
    int32_t representationIndex = 0;
    int32_t quality = 0;
  };
  struct Row {
    int64_t startTimeMs;
    int64_t endTimeMs;
    uint64_t rangeStart;
    uint64_t rangeEnd;
    int64_t firstPacketPts;
    uint32_t index;
    uint32_t shared;
    CompactTexts::Slice uri;
    CompactTexts::Slice keyIv;
  };

  Row makeRow(const FragmentLocator& locator);
  uint32_t sharedIndex(const FragmentLocator& locator);

  std::vector<Shared> mShared;
  std::vector<Row> mRows;
  CompactTexts mTexts;
};

}  // namespace plenkor
