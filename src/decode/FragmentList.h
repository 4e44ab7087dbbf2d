// A representation's fragment locators in a compact table. A manifest of a
// long track names hundreds of thousands of fragments that share their
// track, key, key id, quality and the directory of their addresses; a
// locator per fragment would repeat all of that and make the parsed form
// many times the size of its text. Each row keeps only the fragment's own
// times, range, index and the rest of its address; the values rows share
// are kept once, and a locator is made again when one is asked for. The
// fragments of a segment template keep not even a row: a rule gives their
// times and addresses.
//
// Reads return locators by value. Not thread-safe: the manifest's users
// serialise their access, as they do for the manifest itself.
#pragma once

#include "core/URI.h"
#include "decode/FragmentLocator.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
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
    bool operator==(const Slice& other) const {
      return prefix == other.prefix && offset == other.offset && length == other.length;
    }
  };
  static constexpr uint32_t kNoPrefix = 0xffffffffu;
  // The prefix of a byte string of 16 bytes that is a big-endian number
  // below 2^64 (an IV that counts segments), kept as the number itself in
  // the offset and length.
  static constexpr uint32_t kNumber = kNoPrefix - 1;
  // The numbers below are free for marks of the slices' owners.
  static constexpr uint32_t kFirstMark = kNoPrefix - 2;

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

// A column of one value per row that takes no memory while every row holds
// the value it would have anyway (`usual`, given per row): most lists never
// name a byte range, a first packet or an IV, and number their fragments by
// position.
template <typename T>
class SparseColumn {
 public:
  template <typename Usual>
  T get(size_t row, Usual usual) const {
    return mValues.empty() ? usual(row) : mValues[row];
  }
  // Row `row` is one of the first `rows`, or the next one.
  template <typename Usual>
  void put(size_t row, const T& value, size_t rows, Usual usual) {
    if (mValues.empty()) {
      if (value == usual(row)) return;
      mValues.reserve(rows + 1);
      for (size_t i = 0; i < rows; ++i) mValues.push_back(usual(i));
    }
    if (row < mValues.size()) {
      mValues[row] = value;
    } else {
      mValues.push_back(value);
    }
  }
  void truncate(size_t rows) {
    if (rows < mValues.size()) mValues.resize(rows);
  }
  void clear() { mValues = std::vector<T>(); }

 private:
  std::vector<T> mValues;
};

// The usual value of a column whose rows mostly hold nothing.
template <typename T>
T noValue(size_t) {
  return T{};
}

// The fragments of a list that follow a rule (a segment template): their
// count, times and addresses are worked out when asked for, so a list of
// such fragments keeps nothing per fragment.
class FragmentRule {
 public:
  virtual ~FragmentRule() = default;
  // How many fragments the rule lists.
  virtual size_t count() const = 0;
  // `index` is one of those counted.
  virtual int64_t startTimeMs(size_t index) const = 0;
  virtual int64_t endTimeMs(size_t index) const = 0;
  // Any index, also one past those counted: a list may hold fragments that
  // follow the rule's addresses past its own count.
  virtual URI address(size_t index) const = 0;
};

class FragmentList {
 public:
  using const_iterator = IndexedIterator<FragmentList, FragmentLocator>;

  FragmentList() = default;
  // A list of the given locators, in their order. Not explicit: a list of
  // locators stands wherever a fragment list is taken.
  FragmentList(const std::vector<FragmentLocator>& locators);

  size_t size() const { return mRuleCount + mRows.size(); }
  bool empty() const { return size() == 0; }
  void reserve(size_t count) { mRows.reserve(count); }
  void clear();
  void push_back(const FragmentLocator& locator);
  // The texts of an empty list are `texts` (those another table of the same
  // fragments kept its addresses in): a fragment pushed with a slice of
  // them keeps its address without a copy.
  void adoptTexts(CompactTexts texts);
  const CompactTexts& texts() const { return mTexts; }
  // The locator's own address is not looked at: the fragment's is `uri`, a
  // slice of the list's texts.
  void pushWithAddress(const FragmentLocator& locator, const CompactTexts::Slice& uri);
  // Replaces the list by the fragments `rule` counts, each `shared` with its
  // index, times and address from the rule. Later pushes follow them.
  void assignRule(std::shared_ptr<const FragmentRule> rule, const FragmentLocator& shared);
  // The locator's own address is not looked at: the fragment's comes from
  // the list's rule (assignRule) at the locator's index.
  void pushByRule(const FragmentLocator& locator);
  // Keeps the first `count` locators; a larger count changes nothing.
  void truncate(size_t count);
  // Replaces the locator at `index`, which must be one of the list's.
  void set(size_t index, const FragmentLocator& locator);
  void setTimes(size_t index, int64_t startTimeMs, int64_t endTimeMs);

  // `index` must be one of the list's; at() throws std::out_of_range instead.
  FragmentLocator operator[](size_t index) const;
  FragmentLocator at(size_t index) const;
  FragmentLocator front() const { return (*this)[0]; }
  FragmentLocator back() const { return (*this)[size() - 1]; }
  // The times alone, without making the locator.
  int64_t startTimeMs(size_t index) const;
  int64_t endTimeMs(size_t index) const;
  uint64_t rangeStart(size_t index) const { return mRanges.get(index, noValue<Range>).start; }

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

 private:
  // What consecutive fragments have in common.
  struct Shared {
    URI trackUri;
    URI keyUri;
    std::string defaultKeyId;
    int32_t representationIndex = 0;
    int32_t quality = 0;
  };
  struct Range {
    uint64_t start;
    uint64_t end;
    bool operator==(const Range& other) const { return start == other.start && end == other.end; }
  };
  // What every fragment has of its own. An address made by the rule keeps
  // its time in the place of the slice.
  struct Row {
    int64_t startTimeMs;
    int64_t endTimeMs;
    CompactTexts::Slice uri;
    uint32_t shared;
  };

  // Times of the rule's fragments that were set to differ from the rule's.
  struct Times {
    int64_t startTimeMs;
    int64_t endTimeMs;
  };

  Row makeRow(size_t at, const FragmentLocator& locator);
  // The rule's fragments become rows of their own: for a change the rule
  // cannot keep (a whole locator set in its place).
  void expandRule();
  uint32_t sharedIndex(const FragmentLocator& locator);
  void putColumns(size_t at, const FragmentLocator& locator);
  void readColumns(size_t index, FragmentLocator& locator) const;

  std::vector<Shared> mShared;
  std::vector<Row> mRows;
  SparseColumn<Range> mRanges;
  SparseColumn<uint32_t> mIndexes;
  SparseColumn<int64_t> mFirstPacketPts;
  SparseColumn<CompactTexts::Slice> mKeyIvs;
  SparseColumn<uint8_t> mStartsAfresh;
  SparseColumn<uint32_t> mInitializations;
  // The first mRuleCount fragments are the rule's; mRows follow them.
  std::shared_ptr<const FragmentRule> mRule;
  size_t mRuleCount = 0;
  FragmentLocator mRuleShared;
  std::map<size_t, Times> mRuleTimes;
  CompactTexts mTexts;
};

}  // namespace plenkor
