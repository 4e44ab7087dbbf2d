/*
 * Takes fragment locators apart into shared values, columns, rows and text slices, and puts a
 * locator together again on each read. A pushed locator goes through makeRow, which writes the
 * columns first and returns the row with its times, its address slice and the position of its
 * shared values. operator[] goes the other way, and asks the rule instead of a row for the first
 * mRuleCount fragments. Columns count from the start of the list but rows from the end of the
 * rule's part: fragment i has column place i and row i - mRuleCount. clear() drops rule and texts
 * too, so assignRule, which begins with it, must come before adoptTexts and the pushes.
 */
#include "decode/FragmentList.h"

#include <limits>
#include <stdexcept>

namespace plenkor {
namespace {

// Equal parts print the same text; parts that differ but print the same are
// only kept twice.
bool sameUri(const URI& a, const URI& b) {
  return a.getScheme() == b.getScheme() && a.getHost() == b.getHost() &&
         a.getPath() == b.getPath() && a.getQuery() == b.getQuery();
}

// How many of the latest prefixes and shared values a new one is looked for
// among: enough for variants or keys that take turns, without a search of
// every one on lists that change them often.
constexpr size_t kRecentLookback = 8;

// The slice prefix of a row whose address the list's rule makes at the
// row's index; no list has this many prefixes.
constexpr uint32_t kByRule = CompactTexts::kFirstMark;

// addBytes keeps a string of this length as a number when its first half is zero, since a slice
// has room for 64 bits beside its prefix.
constexpr size_t kNumberBytes = 16;

}  // namespace

// The slice's offset is the buffer's size before the text is added. Offsets and lengths have 32
// bits, so the size is checked first and a text that does not fit throws with the buffer
// unchanged.
CompactTexts::Slice CompactTexts::append(const char* data, size_t length, uint32_t prefix) {
  if (mBuffer.size() + length > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("fragment list texts exceed 4 GB");
  }
  Slice slice;
  slice.prefix = prefix;
  slice.offset = static_cast<uint32_t>(mBuffer.size());
  slice.length = static_cast<uint32_t>(length);
  mBuffer.append(data, length);
  return slice;
}

// Splits the text behind its last slash before the query. For "x/y/seg7.m4s?k=a/b" the "?" is at
// 12, the search back from there finds the slash at 3, and split is 4: "x/y/" becomes or reuses a
// prefix and "seg7.m4s?k=a/b" goes into the buffer. The slash in the query is passed over.
CompactTexts::Slice CompactTexts::addUri(const URI& uri) {
  if (uri.isEmpty() && uri.getQuery().empty()) return Slice();
  const std::string text = uri.toString();
  const size_t query = text.find('?');
  const size_t slash = text.rfind('/', query == std::string::npos ? std::string::npos : query);
  if (slash == std::string::npos) return append(text.data(), text.size(), kNoPrefix);
  const size_t split = slash + 1;
  uint32_t prefix = kNoPrefix;
  // A prefix older than the lookback is stored a second time, which costs room but leaves the
  // earlier slices valid, as they name their prefix by position.
  const size_t oldest = mPrefixes.size() > kRecentLookback ? mPrefixes.size() - kRecentLookback : 0;
  for (size_t i = mPrefixes.size(); i > oldest; --i) {
    const std::string& known = mPrefixes[i - 1];
    // The sizes must match as well: a known "x/" is also the beginning of "x/y/", but must not
    // stand for it.
    if (known.size() == split && text.compare(0, split, known) == 0) {
      prefix = static_cast<uint32_t>(i - 1);
      break;
    }
  }
  if (prefix == kNoPrefix) {
    // The highest numbers mark slices that are not texts.
    if (mPrefixes.size() >= kFirstMark) throw std::length_error("too many address prefixes");
    prefix = static_cast<uint32_t>(mPrefixes.size());
    mPrefixes.push_back(text.substr(0, split));
  }
  return append(text.data() + split, text.size() - split, prefix);
}

CompactTexts::Slice CompactTexts::addBytes(const std::string& bytes) {
  if (bytes.empty()) return Slice();
  // Checks that the first eight bytes are zero. When all sixteen are, the search returns npos,
  // which passes the comparison too, and the number is 0.
  if (bytes.size() == kNumberBytes &&
      bytes.find_first_not_of('\0') >= kNumberBytes - sizeof(uint64_t)) {
    uint64_t number = 0;
    for (size_t i = kNumberBytes - sizeof(uint64_t); i < kNumberBytes; ++i)
      number = number << 8 | static_cast<unsigned char>(bytes[i]);
    // The low half goes into the offset and the high half into the length. Bytes ending in 01 02
    // after fourteen zeros make 258, so offset 258 and length 0; neither is a place in the buffer.
    return Slice{kNumber, static_cast<uint32_t>(number), static_cast<uint32_t>(number >> 32)};
  }
  return append(bytes.data(), bytes.size(), kNoPrefix);
}

// Takes only slices made for addresses: the prefix is used as a position in mPrefixes unchecked,
// so kNumber or an owner's mark must be sorted out by the caller. A slice with a prefix and length
// 0 is an address that ends in its slash, not an empty one.
URI CompactTexts::uri(const Slice& slice) const {
  if (slice.prefix == kNoPrefix && slice.length == 0) return URI();
  std::string text;
  if (slice.prefix != kNoPrefix) text = mPrefixes[slice.prefix];
  text.append(mBuffer, slice.offset, slice.length);
  return URI(text);
}

std::string CompactTexts::bytes(const Slice& slice) const {
  if (slice.prefix != kNumber) return mBuffer.substr(slice.offset, slice.length);
  // The length is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  const uint64_t number = uint64_t{slice.length} << 32 | slice.offset;
  std::string text(kNumberBytes, '\0');
  // Fills from the last byte backwards: 258 gives 2 at position 15 and 1 at position 14, and the
  // zeros before them stay.
  for (size_t i = 0; i < sizeof(uint64_t); ++i)
    text[kNumberBytes - 1 - i] = static_cast<char>((number >> (8 * i)) & 0xff);
  return text;
}

// Only a slice kept whole is compared with the buffer. The offset of a number slice is part of its
// value, and compare() would throw or read unrelated text there; a repeated number is simply
// encoded again, which takes no buffer room.
CompactTexts::Slice CompactTexts::addBytesAfter(const Slice& previous, const std::string& bytes) {
  const bool same = previous.prefix == kNoPrefix && previous.length == bytes.size() &&
                    mBuffer.compare(previous.offset, previous.length, bytes) == 0;
  return same ? previous : addBytes(bytes);
}

// Slices handed out before this no longer mean anything, so their owner must drop them as well.
void CompactTexts::clear() {
  mPrefixes.clear();
  mBuffer.clear();
}

FragmentList::FragmentList(const std::vector<FragmentLocator>& locators) {
  mRows.reserve(locators.size());
  for (const FragmentLocator& locator : locators) push_back(locator);
}

void FragmentList::clear() {
  mShared.clear();
  mRows.clear();
  mRanges.clear();
  mIndexes.clear();
  mFirstPacketPts.clear();
  mKeyIvs.clear();
  mStartsAfresh.clear();
  mInitializations.clear();
  mRule.reset();
  mRuleCount = 0;
  mRuleShared = FragmentLocator();
  mRuleTimes.clear();
  mTexts.clear();
}

// Rows hold the returned position, so entries stay where they are until clear(), even when
// truncate() drops the rows that used them. A repeat beyond the lookback adds an equal entry.
uint32_t FragmentList::sharedIndex(const FragmentLocator& locator) {
  const size_t oldest = mShared.size() > kRecentLookback ? mShared.size() - kRecentLookback : 0;
  for (size_t i = mShared.size(); i > oldest; --i) {
    const Shared& known = mShared[i - 1];
    if (known.representationIndex == locator.representationIndex &&
        known.quality == locator.quality && known.defaultKeyId == locator.defaultKeyId &&
        sameUri(known.trackUri, locator.trackUri) && sameUri(known.keyUri, locator.keyUri)) {
      return static_cast<uint32_t>(i - 1);
    }
  }
  mShared.push_back({locator.trackUri, locator.keyUri, locator.defaultKeyId,
                     locator.representationIndex, locator.quality});
  return static_cast<uint32_t>(mShared.size() - 1);
}

namespace {

// The usual value of the index column: a list whose locators are numbered by their place stores no
// indexes.
uint32_t fragmentPosition(size_t row) { return static_cast<uint32_t>(row); }

}  // namespace

// Must run before the row is added, because size() tells the columns how many rows to fill in.
// When the fourth locator is the first with a byte range, the range column gets three empty ranges
// and then this one; from then on it takes a value for each new row.
void FragmentList::putColumns(size_t at, const FragmentLocator& locator) {
  const size_t rows = size();
  mRanges.put(at, Range{locator.rangeStart, locator.rangeEnd}, rows, noValue<Range>);
  mIndexes.put(at, locator.index, rows, fragmentPosition);
  mFirstPacketPts.put(at, locator.firstPacketPts, rows, noValue<int64_t>);
  // A key's IV is often the same for every segment the key encrypts.
  const CompactTexts::Slice previous =
      at == 0 ? CompactTexts::Slice() : mKeyIvs.get(at - 1, noValue<CompactTexts::Slice>);
  const CompactTexts::Slice iv = locator.keyIv.empty() ? CompactTexts::Slice()
                                 : at == 0             ? mTexts.addBytes(locator.keyIv)
                                           : mTexts.addBytesAfter(previous, locator.keyIv);
  mKeyIvs.put(at, iv, rows, noValue<CompactTexts::Slice>);
  mStartsAfresh.put(at, locator.startsAfresh ? 1 : 0, rows, noValue<uint8_t>);
  mInitializations.put(at, locator.initialization, rows, noValue<uint32_t>);
}

// Writes the columns at `at` straight away, so the caller must put the returned row at that same
// index.
FragmentList::Row FragmentList::makeRow(size_t at, const FragmentLocator& locator) {
  putColumns(at, locator);
  Row row{};
  row.startTimeMs = locator.startTimeMs;
  row.endTimeMs = locator.endTimeMs;
  row.shared = sharedIndex(locator);
  row.uri = mTexts.addUri(locator.uri);
  return row;
}

void FragmentList::push_back(const FragmentLocator& locator) {
  const Row row = makeRow(size(), locator);
  mRows.push_back(row);
}

// A slice is only a position in the texts it came from, so exchanging them under existing rows
// would change those rows' addresses.
void FragmentList::adoptTexts(CompactTexts texts) {
  if (!empty()) throw std::logic_error("a fragment list takes other texts only while empty");
  mTexts = std::move(texts);
}

// The address is blanked so that makeRow adds no text for it. The given slice is stored unchecked
// and must belong to this list's texts.
void FragmentList::pushWithAddress(const FragmentLocator& locator, const CompactTexts::Slice& uri) {
  FragmentLocator rest = locator;
  rest.uri = URI();
  Row row = makeRow(size(), rest);
  row.uri = uri;
  mRows.push_back(row);
}

// A null rule leaves the list empty.
void FragmentList::assignRule(std::shared_ptr<const FragmentRule> rule,
                              const FragmentLocator& shared) {
  clear();
  if (!rule) return;
  // Read before the move empties `rule`. This copy is the list's own count and may shrink in
  // truncate() while the rule's stays the same.
  mRuleCount = rule->count();
  mRule = std::move(rule);
  mRuleShared = shared;
  mRuleShared.uri = URI();
  // The columns' usual values are the rule's own: a range, an IV or a first
  // packet of its fragments would be kept per fragment.
  mRuleShared.rangeStart = 0;
  // readColumns writes over these fields on each read, so a range or IV given in `shared` reaches
  // no fragment; it has to be pushed or set per fragment.
  mRuleShared.rangeEnd = 0;
  mRuleShared.keyIv.clear();
  mRuleShared.firstPacketPts = 0;
  mRuleShared.startsAfresh = false;
  mRuleShared.initialization = 0;
}

// The address follows from the row's place in the list, whatever index the locator carries: behind
// a rule part of 10 fragments, the first row pushed asks the rule for address 10.
void FragmentList::pushByRule(const FragmentLocator& locator) {
  if (!mRule) throw std::logic_error("a fragment list without a rule has no rule's addresses");
  FragmentLocator rest = locator;
  rest.uri = URI();
  Row row = makeRow(size(), rest);
  row.uri.prefix = kByRule;
  row.uri.offset = 0;
  row.uri.length = 0;
  mRows.push_back(row);
}

// Reads each fragment back as a full locator, so rows marked kByRule get their address as text
// too. The new list has no rule: pushByRule throws afterwards, and slices of the former texts do
// not fit the new ones.
void FragmentList::expandRule() {
  if (mRuleCount == 0) return;
  FragmentList expanded;
  expanded.reserve(size());
  for (size_t i = 0; i < size(); ++i) expanded.push_back((*this)[i]);
  *this = std::move(expanded);
}

void FragmentList::truncate(size_t count) {
  if (count >= size()) return;
  // With 10 fragments by rule and 5 rows, truncate(12) keeps 2 rows, while truncate(4) drops all
  // rows, lowers the rule's part to 4 and forgets times set for index 4 and above.
  if (count < mRuleCount) {
    mRuleCount = count;
    mRows.clear();
    mRuleTimes.erase(mRuleTimes.lower_bound(count), mRuleTimes.end());
  } else {
    mRows.resize(count - mRuleCount);
  }
  // Columns span the rule's part and the rows, so they are cut at the full count.
  mRanges.truncate(count);
  mIndexes.truncate(count);
  mFirstPacketPts.truncate(count);
  mKeyIvs.truncate(count);
  mStartsAfresh.truncate(count);
  mInitializations.truncate(count);
}

void FragmentList::set(size_t index, const FragmentLocator& locator) {
  if (index >= size()) throw std::out_of_range("fragment index out of range");
  // One replaced fragment costs the whole rule part its compact form. mRuleCount is 0 afterwards,
  // so the subtraction below then yields the index itself.
  if (index < mRuleCount) expandRule();
  mRows[index - mRuleCount] = makeRow(index, locator);
}

// Unlike set(), this leaves the rule in place, as differing times are kept beside it.
void FragmentList::setTimes(size_t index, int64_t startTimeMs, int64_t endTimeMs) {
  if (index >= size()) throw std::out_of_range("fragment index out of range");
  if (index >= mRuleCount) {
    Row& row = mRows[index - mRuleCount];
    row.startTimeMs = startTimeMs;
    row.endTimeMs = endTimeMs;
    return;
  }
  // Only times that differ from the rule's take room.
  if (startTimeMs == mRule->startTimeMs(index) && endTimeMs == mRule->endTimeMs(index)) {
    // Setting the rule's own times again removes an earlier difference.
    mRuleTimes.erase(index);
  } else {
    mRuleTimes[index] = Times{startTimeMs, endTimeMs};
  }
}

// The index is not checked here; beyond the list it would read past mRows.
int64_t FragmentList::startTimeMs(size_t index) const {
  if (index >= mRuleCount) return mRows[index - mRuleCount].startTimeMs;
  const auto set = mRuleTimes.find(index);
  return set != mRuleTimes.end() ? set->second.startTimeMs : mRule->startTimeMs(index);
}

int64_t FragmentList::endTimeMs(size_t index) const {
  if (index >= mRuleCount) return mRows[index - mRuleCount].endTimeMs;
  const auto set = mRuleTimes.find(index);
  return set != mRuleTimes.end() ? set->second.endTimeMs : mRule->endTimeMs(index);
}

void FragmentList::readColumns(size_t index, FragmentLocator& locator) const {
  const Range range = mRanges.get(index, noValue<Range>);
  locator.rangeStart = range.start;
  locator.rangeEnd = range.end;
  locator.index = mIndexes.get(index, fragmentPosition);
  locator.firstPacketPts = mFirstPacketPts.get(index, noValue<int64_t>);
  locator.keyIv = mTexts.bytes(mKeyIvs.get(index, noValue<CompactTexts::Slice>));
  locator.startsAfresh = mStartsAfresh.get(index, noValue<uint8_t>) != 0;
  locator.initialization = mInitializations.get(index, noValue<uint32_t>);
}

// For a fragment of the rule, the shared locator is copied first and then overwritten with its
// times, columns and address, so the order matters.
FragmentLocator FragmentList::operator[](size_t index) const {
  if (index < mRuleCount) {
    FragmentLocator locator = mRuleShared;
    locator.startTimeMs = startTimeMs(index);
    locator.endTimeMs = endTimeMs(index);
    readColumns(index, locator);
    locator.uri = mRule->address(index);
    return locator;
  }
  const Row& row = mRows[index - mRuleCount];
  const Shared& shared = mShared[row.shared];
  FragmentLocator locator;
  locator.startTimeMs = row.startTimeMs;
  locator.endTimeMs = row.endTimeMs;
  locator.representationIndex = shared.representationIndex;
  locator.quality = shared.quality;
  locator.trackUri = shared.trackUri;
  locator.defaultKeyId = shared.defaultKeyId;
  locator.keyUri = shared.keyUri;
  readColumns(index, locator);
  // Works only while the row keeps its index and mRule is set; rows are dropped from the end
  // alone, and clear() removes rule and rows together.
  if (row.uri.prefix == kByRule) {
    locator.uri = mRule->address(index);
  } else {
    locator.uri = mTexts.uri(row.uri);
  }
  return locator;
}

FragmentLocator FragmentList::at(size_t index) const {
  if (index >= size()) throw std::out_of_range("fragment index out of range");
  return (*this)[index];
}

}  // namespace plenkor
