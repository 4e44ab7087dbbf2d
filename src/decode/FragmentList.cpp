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

}  // namespace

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

CompactTexts::Slice CompactTexts::addUri(const URI& uri) {
  if (uri.isEmpty() && uri.getQuery().empty()) return Slice();
  const std::string text = uri.toString();
  const size_t query = text.find('?');
  const size_t slash = text.rfind('/', query == std::string::npos ? std::string::npos : query);
  if (slash == std::string::npos) return append(text.data(), text.size(), kNoPrefix);
  const size_t split = slash + 1;
  uint32_t prefix = kNoPrefix;
  const size_t oldest = mPrefixes.size() > kRecentLookback ? mPrefixes.size() - kRecentLookback : 0;
  for (size_t i = mPrefixes.size(); i > oldest; --i) {
    const std::string& known = mPrefixes[i - 1];
    if (known.size() == split && text.compare(0, split, known) == 0) {
      prefix = static_cast<uint32_t>(i - 1);
      break;
    }
  }
  if (prefix == kNoPrefix) {
    prefix = static_cast<uint32_t>(mPrefixes.size());
    mPrefixes.push_back(text.substr(0, split));
  }
  return append(text.data() + split, text.size() - split, prefix);
}

CompactTexts::Slice CompactTexts::addBytes(const std::string& bytes) {
  if (bytes.empty()) return Slice();
  return append(bytes.data(), bytes.size(), kNoPrefix);
}

URI CompactTexts::uri(const Slice& slice) const {
  if (slice.prefix == kNoPrefix && slice.length == 0) return URI();
  std::string text;
  if (slice.prefix != kNoPrefix) text = mPrefixes[slice.prefix];
  text.append(mBuffer, slice.offset, slice.length);
  return URI(text);
}

std::string CompactTexts::bytes(const Slice& slice) const {
  return mBuffer.substr(slice.offset, slice.length);
}

CompactTexts::Slice CompactTexts::addBytesAfter(const Slice& previous, const std::string& bytes) {
  const bool same = previous.prefix == kNoPrefix && previous.length == bytes.size() &&
                    mBuffer.compare(previous.offset, previous.length, bytes) == 0;
  return same ? previous : addBytes(bytes);
}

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
  mTexts.clear();
}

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

FragmentList::Row FragmentList::makeRow(const FragmentLocator& locator) {
  Row row{};
  row.startTimeMs = locator.startTimeMs;
  row.endTimeMs = locator.endTimeMs;
  row.rangeStart = locator.rangeStart;
  row.rangeEnd = locator.rangeEnd;
  row.firstPacketPts = locator.firstPacketPts;
  row.index = locator.index;
  row.shared = sharedIndex(locator);
  row.uri = mTexts.addUri(locator.uri);
  row.keyIv = mRows.empty() ? mTexts.addBytes(locator.keyIv)
                            : mTexts.addBytesAfter(mRows.back().keyIv, locator.keyIv);
  return row;
}

void FragmentList::push_back(const FragmentLocator& locator) { mRows.push_back(makeRow(locator)); }

void FragmentList::truncate(size_t count) {
  if (count < mRows.size()) mRows.resize(count);
}

void FragmentList::set(size_t index, const FragmentLocator& locator) {
  mRows.at(index) = makeRow(locator);
}

void FragmentList::setTimes(size_t index, int64_t startTimeMs, int64_t endTimeMs) {
  Row& row = mRows.at(index);
  row.startTimeMs = startTimeMs;
  row.endTimeMs = endTimeMs;
}

FragmentLocator FragmentList::operator[](size_t index) const {
  const Row& row = mRows[index];
  const Shared& shared = mShared[row.shared];
  FragmentLocator locator;
  locator.uri = mTexts.uri(row.uri);
  locator.startTimeMs = row.startTimeMs;
  locator.endTimeMs = row.endTimeMs;
  locator.rangeStart = row.rangeStart;
  locator.rangeEnd = row.rangeEnd;
  locator.index = row.index;
  locator.representationIndex = shared.representationIndex;
  locator.quality = shared.quality;
  locator.trackUri = shared.trackUri;
  locator.firstPacketPts = row.firstPacketPts;
  locator.defaultKeyId = shared.defaultKeyId;
  locator.keyUri = shared.keyUri;
  if (row.keyIv.length != 0) locator.keyIv = mTexts.bytes(row.keyIv);
  return locator;
}

FragmentLocator FragmentList::at(size_t index) const {
  if (index >= mRows.size()) throw std::out_of_range("fragment index out of range");
  return (*this)[index];
}

}  // namespace plenkor
