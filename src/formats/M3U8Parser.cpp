/*
 * Reads an HLS playlist, master or media, line by line into a MediaPlaylist. Tags fill
 * mCurrentEntry, and the URI line after #EXTINF or #EXT-X-STREAM-INF completes it and adds a copy
 * to the playlist. The entry is not reset in between, so key, byte range and initialization
 * section carry over to later segments until another tag changes them. PlaylistEntries stores the
 * entries compactly, as rows with side columns and shared texts, and builds a PlaylistEntry again
 * on each read.
 */
#include "formats/M3U8Parser.h"

#include "core/AbsoluteUri.h"
#include "core/Log.h"
#include "core/Masked.h"
#include "core/UriResolution.h"
#include "network/LogRedaction.h"

#include <boost/lexical_cast.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <type_traits>

namespace plenkor {
namespace {

constexpr char kM3U8VersionTag[] = "#EXT-X-VERSION:";
constexpr char kM3U8TargetDurationTag[] = "#EXT-X-TARGETDURATION:";
constexpr char kM3U8StreamInfTag[] = "#EXT-X-STREAM-INF:";
constexpr char kM3U8InfTag[] = "#EXTINF:";
constexpr char kM3U8ByteRangeTag[] = "#EXT-X-BYTERANGE:";
constexpr char kM3U8BandwidthAttribute[] = "BANDWIDTH=";
constexpr char kM3U8KeyTag[] = "#EXT-X-KEY:";
constexpr char kM3U8MapTag[] = "#EXT-X-MAP:";
constexpr char kM3U8MediaSequenceTag[] = "#EXT-X-MEDIA-SEQUENCE:";
constexpr char kM3U8MediaTag[] = "#EXT-X-MEDIA:";
constexpr char kM3U8DiscontinuityTag[] = "#EXT-X-DISCONTINUITY";
constexpr size_t kAesBlockSize = 16;

// A text shorter than the prefix compares as unequal, so no length check is needed.
bool lineStartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Call it only after lineStartsWith() has matched: substr() throws when the text is shorter than
// the prefix.
std::string textAfterTag(const std::string& text, const char* prefix) {
  return text.substr(std::char_traits<char>::length(prefix));
}

// The whole text as a number, or false: no blanks, nothing left over.
template <typename T>
bool convertPlaylistNumber(const std::string& text, T& value) {
  // The conversion takes "-1" for the unsigned maximum; a byte position
  // never has a sign.
  if (std::is_unsigned<T>::value && !text.empty() && text[0] == '-') return false;
  try {
    value = boost::lexical_cast<T>(text);
    return true;
  } catch (const boost::bad_lexical_cast&) {
    return false;
  }
}

// Digits with at most one point among them, as nearly every #EXTINF writes
// its duration: read without the general conversion, which costs a stream
// per number on a playlist of a million segments. Both give the nearest
// double.
bool isPlainDecimal(const std::string& text) {
  bool digits = false;
  bool point = false;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  // A lone "." has no digits and is refused, while "12." and ".5" pass. Signs and exponents such
  // as "1e3" are left to the general conversion.
  return digits;
}

// A duration that every later sum and conversion can take: "nan" and "inf"
// convert as numbers but name no time.
bool convertPlaylistDuration(const std::string& text, double& seconds) {
  if (isPlainDecimal(text)) {
    const std::from_chars_result read =
        std::from_chars(text.data(), text.data() + text.size(), seconds);
    // A number that from_chars does not read to its last character, or finds out of range, falls
    // through to the general conversion, which then decides.
    if (read.ec == std::errc() && read.ptr == text.data() + text.size())
      return std::isfinite(seconds);
  }
  return convertPlaylistNumber(text, seconds) && std::isfinite(seconds);
}

std::string trimPlaylistText(const std::string& text) {
  const char* const blanks = " \t\r\n\f\v";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// NAME=VALUE pairs split at the commas outside quotes; quoted values lose
// their quotes.
std::map<std::string, std::string> attributeList(const std::string& text) {
  std::map<std::string, std::string> attributes;
  size_t at = 0;
  // Each round reads one pair and moves `at` past its comma. With METHOD=AES-128,URI="a,b" the
  // first value ends at position 14, the second round starts at 15, and the comma inside the
  // quotes stays part of the URI.
  while (at < text.size()) {
    const size_t equals = text.find('=', at);
    if (equals == std::string::npos) break;
    const std::string name = trimPlaylistText(text.substr(at, equals - at));
    std::string value;
    size_t end = equals + 1;
    if (end < text.size() && text[end] == '"') {
      // A quote that is never closed takes the rest of the text as its value.
      const size_t close = text.find('"', end + 1);
      value =
          text.substr(end + 1, close == std::string::npos ? std::string::npos : close - end - 1);
      end = close == std::string::npos ? text.size() : close + 1;
      // Whatever stands between the closing quote and the next comma is skipped. min() turns "no
      // comma found" into the end of the text, which ends the loop.
      end = std::min(text.find(',', end), text.size());
    } else {
      end = std::min(text.find(',', end), text.size());
      value = trimPlaylistText(text.substr(equals + 1, end - equals - 1));
    }
    // When a name is repeated, the last value wins.
    attributes[name] = value;
    at = end + 1;
  }
  return attributes;
}

// "0x" and 32 hexadecimal digits as 16 bytes; empty when it is not that.
std::string ivBytes(const std::string& text) {
  if (text.size() != 2 + 2 * kAesBlockSize ||
      (text.compare(0, 2, "0x") != 0 && text.compare(0, 2, "0X") != 0)) {
    return std::string();
  }
  std::string bytes;
  for (size_t i = 2; i < text.size(); i += 2) {
    const std::string pair = text.substr(i, 2);
    // Checked before std::stoi, which would accept a pair such as "+1" or " 1" and would throw on
    // one without digits.
    if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::string();
    bytes.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
  }
  return bytes;
}

// The sequence number as a big-endian 16-byte IV.
std::string sequenceIv(uint64_t sequenceNumber) {
  std::string bytes(kAesBlockSize, '\0');
  // Fills the last eight bytes from the end; the first eight stay zero. For 258 (0x0102) byte 15
  // becomes 2 and byte 14 becomes 1.
  for (size_t i = 0; i < 8; ++i)
    bytes[kAesBlockSize - 1 - i] = static_cast<char>((sequenceNumber >> (8 * i)) & 0xff);
  return bytes;
}

// "n@o" or "n" as a length and an offset; an absent offset is `follows`.
// Positions are 32-bit: a range reaching past them would wrap and name other
// bytes of the resource.
bool readByteRange(const std::string& text, std::optional<uint64_t> follows, uint32_t& length,
                   uint32_t& offset) {
  const size_t at = text.find('@');
  // Without an '@' the count is npos, so the whole text is read as the length.
  if (!convertPlaylistNumber(text.substr(0, at), length)) return false;
  uint64_t start = 0;
  if (at == std::string::npos) {
    if (!follows) {
      ENGINE_LOG(error) << "M3U8Parser::parseByteRangeTag: no previous segment exists";
      return false;
    }
    start = *follows;
  } else {
    uint32_t given = 0;
    if (!convertPlaylistNumber(text.substr(at + 1), given)) return false;
    start = given;
  }
  // The sum is made in 64 bits and so cannot wrap before the comparison. 10@4294967290 would end
  // at 4294967300, past the largest allowed end of 4294967295, and is refused.
  if (start + length > std::numeric_limits<uint32_t>::max()) {
    ENGINE_LOG(error) << "M3U8Parser::parseByteRangeTag: byte range " << length << "@" << start
                      << " reaches past 32-bit positions";
    return false;
  }
  offset = static_cast<uint32_t>(start);
  return true;
}

}  // namespace

void PlaylistEntries::clear() {
  // Gives the memory back: a playlist emptied into a manifest is not refilled.
  mRows = std::vector<Row>();
  mTitles.clear();
  mByteRanges.clear();
  mBandwidths.clear();
  mKeyIvs.clear();
  mDiscontinuities.clear();
  mInitializations.clear();
  mKeyUris = std::vector<URI>();
  mTexts = CompactTexts();
}

// Appends one entry as a fixed row plus one value in each side column, all under the same index.
// The index is taken before anything is stored and the row is pushed last, so `at` is the new
// row's position throughout. entryAt() must read each column with the same noValue that is given
// here.
void PlaylistEntries::push_back(const PlaylistEntry& entry) {
  const size_t at = mRows.size();
  Row row{};
  row.duration = entry.duration;
  row.startTime = entry.startTime;
  row.keyUri = kNoKey;
  if (!entry.keyUri.isEmpty()) {
    // Keys change seldom, if at all: the latest is the one to look at.
    if (mKeyUris.empty() || mKeyUris.back() != entry.keyUri) mKeyUris.push_back(entry.keyUri);
    // The row holds an index into mKeyUris, and only a change from the latest key adds one. Keys
    // A, A, B, A give the indexes 0, 0, 1, 2, with A stored twice.
    row.keyUri = static_cast<uint32_t>(mKeyUris.size() - 1);
  }
  row.uri = mTexts.addUri(entry.uri);
  mTitles.put(at, mTexts.addBytes(entry.title), at, noValue<CompactTexts::Slice>);
  mByteRanges.put(at, ByteRange{entry.byteRangeLength, entry.byteRangeOffset}, at,
                  noValue<ByteRange>);
  mBandwidths.put(at, entry.bandwidth, at, noValue<int32_t>);
  // The previous row's IV is handed along with the new one; the first row has no predecessor to
  // look up.
  const CompactTexts::Slice iv =
      at == 0
          ? mTexts.addBytes(entry.keyIv)
          : mTexts.addBytesAfter(mKeyIvs.get(at - 1, noValue<CompactTexts::Slice>), entry.keyIv);
  mKeyIvs.put(at, iv, at, noValue<CompactTexts::Slice>);
  mDiscontinuities.put(at, entry.discontinuity ? 1 : 0, at, noValue<uint8_t>);
  mInitializations.put(at, entry.initialization, at, noValue<uint32_t>);
  mRows.push_back(row);
}

PlaylistEntry PlaylistEntries::operator[](size_t index) const {
  // entryAt() leaves the URI unset, so it is filled in here from the entries' own texts.
  PlaylistEntry entry = entryAt(index, mTexts);
  entry.uri = mTexts.uri(mRows[index].uri);
  return entry;
}

// Moves the texts out while the rows and columns stay. Their slices then refer to the returned
// object, so entries must be read through entryAt() with it; operator[] would look in the empty
// mTexts.
CompactTexts PlaylistEntries::takeTexts() {
  CompactTexts texts = std::move(mTexts);
  // A moved-from object has no dependable content, so a fresh one takes its place.
  mTexts = CompactTexts();
  return texts;
}

// Rebuilds an entry from its row and columns, reading title and IV from the given texts instead of
// mTexts. The index must be below the number of rows, as it is not checked.
PlaylistEntry PlaylistEntries::entryAt(size_t index, const CompactTexts& texts) const {
  const Row& row = mRows[index];
  PlaylistEntry entry;
  entry.title = texts.bytes(mTitles.get(index, noValue<CompactTexts::Slice>));
  const ByteRange range = mByteRanges.get(index, noValue<ByteRange>);
  entry.byteRangeLength = range.length;
  entry.byteRangeOffset = range.offset;
  entry.bandwidth = mBandwidths.get(index, noValue<int32_t>);
  entry.duration = row.duration;
  entry.startTime = row.startTime;
  if (row.keyUri != kNoKey) entry.keyUri = mKeyUris[row.keyUri];
  entry.keyIv = texts.bytes(mKeyIvs.get(index, noValue<CompactTexts::Slice>));
  entry.discontinuity = mDiscontinuities.get(index, noValue<uint8_t>) != 0;
  entry.initialization = mInitializations.get(index, noValue<uint32_t>);
  return entry;
}

// Sets the start time from the running total, whatever the caller's entry holds. Counting from 0,
// durations of 10, 9.5 and 4 seconds start at 0, 10 and 19.5 and leave a total of 23.5.
void MediaPlaylist::addEntry(const PlaylistEntry& entry) {
  PlaylistEntry added = entry;
  added.startTime = totalDuration;
  entries.push_back(added);
  totalDuration += entry.duration;
}

// Parses the complete lines of the body and keeps the text after the last line feed in
// mPendingLine, unparsed. For "a\nb\nc" the lines "a" and "b" are parsed and "c" is kept. The
// first bad line sets mFailed and ends the call; entries added before it stay in the playlist.
void M3U8Parser::parse(const std::string& body) {
  const size_t lastLineFeed = body.rfind('\n');
  if (lastLineFeed == std::string::npos) {
    mPendingLine = body;
    return;
  }
  mPendingLine = body.substr(lastLineFeed + 1);
  // A media playlist names a segment per #EXTINF: its table is made at its
  // size rather than grown (and copied) in steps to it.
  if (mPlaylist.entries.empty()) {
    // The count only sizes the table. The tag is found anywhere in the text, not just at line
    // starts, so it need not equal the number of entries.
    size_t segments = 0;
    for (size_t at = body.find(kM3U8InfTag); at != std::string::npos;
         at = body.find(kM3U8InfTag, at + 1)) {
      ++segments;
    }
    mPlaylist.entries.reserve(segments);
  }
  size_t start = 0;
  // As long as start is not past the last line feed, the search below finds one, so `end` is never
  // npos.
  while (start <= lastLineFeed) {
    const size_t end = body.find('\n', start);
    std::string line = body.substr(start, end - start);
    // A playlist written with CR LF line ends would otherwise give URIs
    // ending in a carriage return.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!parseLine(line)) {
      mFailed = true;
      return;
    }
    start = end + 1;
  }
}

// Handles one line without its line end; false makes parse() give up on the playlist. Tags change
// the current entry or the playlist, and a line that is no tag is taken as the URI that completes
// the entry. The tag constants end in their colon, so #EXT-X-MEDIA-SEQUENCE: is not mistaken for
// #EXT-X-MEDIA: whatever the order of the checks.
bool M3U8Parser::parseLine(const std::string& line) {
  if (line.empty() || line == "#EXTM3U" || line == "#EXT-X-ENDLIST") return true;
  if (lineStartsWith(line, kM3U8VersionTag)) {
    int32_t version = 0;
    if (!convertPlaylistNumber(textAfterTag(line, kM3U8VersionTag), version)) {
      ENGINE_LOG(error) << "M3U8Parser::parseLine: Bad lexical cast parsing #EXT-X-VERSION";
      return false;
    }
    mPlaylist.version = version;
    return true;
  }
  if (lineStartsWith(line, kM3U8TargetDurationTag)) {
    double targetDuration = 0.0;
    if (!convertPlaylistNumber(textAfterTag(line, kM3U8TargetDurationTag), targetDuration)) {
      ENGINE_LOG(error) << "M3U8Parser::parseLine: Bad lexical cast parsing #EXT-X-TARGETDURATION";
      return false;
    }
    mPlaylist.targetDuration = targetDuration;
    return true;
  }
  if (lineStartsWith(line, kM3U8StreamInfTag))
    return parseStreamINFTag(textAfterTag(line, kM3U8StreamInfTag));
  if (lineStartsWith(line, kM3U8InfTag)) return parseINFTag(textAfterTag(line, kM3U8InfTag));
  if (lineStartsWith(line, kM3U8ByteRangeTag))
    return parseByteRangeTag(textAfterTag(line, kM3U8ByteRangeTag));
  if (lineStartsWith(line, kM3U8KeyTag)) return parseKeyTag(textAfterTag(line, kM3U8KeyTag));
  if (lineStartsWith(line, kM3U8MediaSequenceTag)) {
    return parseMediaSequenceTag(textAfterTag(line, kM3U8MediaSequenceTag));
  }
  if (lineStartsWith(line, kM3U8MapTag)) return parseMapTag(textAfterTag(line, kM3U8MapTag));
  if (lineStartsWith(line, kM3U8MediaTag)) return parseMediaTag(textAfterTag(line, kM3U8MediaTag));
  // Compared as a whole line, so #EXT-X-DISCONTINUITY-SEQUENCE does not mark a segment.
  if (line == kM3U8DiscontinuityTag) {
    mCurrentEntry.discontinuity = true;
    return true;
  }
  // Comments and tags not handled above are skipped without failing the playlist.
  if (line[0] == '#') return true;

  // Set by #EXTINF and #EXT-X-STREAM-INF and cleared once the entry is added, so each of them
  // pairs with exactly one URI line.
  if (!mAwaitingUri) {
    ENGINE_LOG(error) << "M3U8Parser::parseLine: no EXT-X-STREAM-INF or EXTINF tag related to uri: "
                      << Masked::url(line);
    return false;
  }
  const URI uri(mSegmentUris.resolve(line));
  if (!isAbsoluteUri(uri)) {
    ENGINE_LOG(error) << "M3U8Parser::parseLine: the uri is not absolute: "
                      << Http::loggableUrl(line);
    return false;
  }
  mCurrentEntry.uri = uri;
  // An IV given in the key tag serves every segment under that key; without one, each segment gets
  // its own from its sequence number. After a media sequence of 7, the first segment uses 7 and
  // the next 8, so the number must be raised only after this step.
  if (!mCurrentEntry.keyUri.isEmpty()) {
    mCurrentEntry.keyIv = mKeyIv.empty() ? sequenceIv(mSequenceNumber) : mKeyIv;
  }
  ++mSequenceNumber;
  mPlaylist.addEntry(mCurrentEntry);
  // The one value not inherited: a discontinuity marks one segment.
  mCurrentEntry.discontinuity = false;
  if (mPlaylist.type == MediaPlaylist::kMasterPlaylist) {
    // Keeps the audio groups index for index with the entries. With the third entry just added,
    // the list is brought to two, with empty names for entries that had no group recorded, and the
    // new group becomes the third.
    mPlaylist.variantAudioGroups.resize(mPlaylist.entries.size() - 1);
    mPlaylist.variantAudioGroups.push_back(mVariantAudioGroup);
  }
  mAwaitingUri = false;
  return true;
}

// Takes duration and title and then waits for the URI line. A second tag before that URI is an
// error, as the first would have no segment.
bool M3U8Parser::parseINFTag(const std::string& value) {
  if (mAwaitingUri) {
    ENGINE_LOG(error) << "M3U8Parser::parseINFTag: uri required";
    return false;
  }
  const size_t comma = value.find(',');
  double duration = 0.0;
  if (!convertPlaylistDuration(value.substr(0, comma), duration)) return false;
  if (duration < 0.0) {
    ENGINE_LOG(error) << "M3U8Parser::parseINFTag: negative duration in #EXTINF:" << value;
    return false;
  }
  mCurrentEntry.duration = duration;
  // Without a comma the duration text doubles as the title: "9.5,Intro" gives "Intro", "9.5" gives
  // "9.5".
  mCurrentEntry.title =
      trimPlaylistText(comma == std::string::npos ? value : value.substr(comma + 1));
  mAwaitingUri = true;
  return true;
}

// Sets the key for the segments that follow, until another key tag replaces it. The key URI is
// stored only after every check has passed.
bool M3U8Parser::parseKeyTag(const std::string& value) {
  const std::map<std::string, std::string> attributes = attributeList(value);
  const auto find = [&attributes](const char* name) {
    const auto found = attributes.find(name);
    return found == attributes.end() ? std::string() : found->second;
  };
  const std::string method = find("METHOD");
  // All three are cleared because later segments inherit them: a leftover URI would mark clear
  // segments as encrypted, and a leftover entry IV would be copied into them.
  if (method == "NONE") {
    mCurrentEntry.keyUri = URI();
    mCurrentEntry.keyIv.clear();
    mKeyIv.clear();
    return true;
  }
  // Sample encryption leaves the containers readable but not the samples:
  // they would reach the decoder as they are.
  if (method != "AES-128") {
    ENGINE_LOG(error) << "M3U8Parser::parseKeyTag: #EXT-X-KEY with METHOD=" << method
                      << " is not supported";
    return false;
  }
  // A missing KEYFORMAT reads as empty and counts as "identity".
  const std::string keyFormat = find("KEYFORMAT");
  if (!keyFormat.empty() && keyFormat != "identity") {
    ENGINE_LOG(error) << "M3U8Parser::parseKeyTag: #EXT-X-KEY with KEYFORMAT=" << keyFormat
                      << " is not supported";
    return false;
  }
  if (find("URI").empty()) {
    ENGINE_LOG(error) << "M3U8Parser::parseKeyTag: #EXT-X-KEY with METHOD=AES-128 has no URI";
    return false;
  }
  const URI keyUri(resolveUriReference(mBaseUrl, find("URI")));
  if (!isAbsoluteUri(keyUri)) {
    ENGINE_LOG(error) << "M3U8Parser::parseKeyTag: the key uri is not absolute: "
                      << Http::loggableUrl(find("URI"));
    return false;
  }
  const std::string iv = find("IV");
  // An empty mKeyIv means that the IV comes from the sequence number. A malformed IV also converts
  // to empty, so it has to be refused below or it would pass for an absent one.
  mKeyIv = iv.empty() ? std::string() : ivBytes(iv);
  if (!iv.empty() && mKeyIv.empty()) {
    // The value itself stays out of the log: a playlist may put anything there.
    ENGINE_LOG(error) << "M3U8Parser::parseKeyTag: the IV is not 0x and 32 hexadecimal digits ("
                      << iv.size() << " characters)";
    return false;
  }
  mCurrentEntry.keyUri = keyUri;
  return true;
}

// Sets the number of the next segment to be added, from which the count and any derived IV go on.
bool M3U8Parser::parseMediaSequenceTag(const std::string& value) {
  if (!convertPlaylistNumber(value, mSequenceNumber)) {
    ENGINE_LOG(error) << "M3U8Parser::parseLine: Bad lexical cast parsing #EXT-X-MEDIA-SEQUENCE";
    return false;
  }
  return true;
}

// The current entry still holds the previous segment's range, which is where a range without an
// offset continues. After "1000@0", a plain "500" becomes 500 bytes at offset 1000. A length of 0
// stands for no earlier range, and then the offset must be given.
bool M3U8Parser::parseByteRangeTag(const std::string& value) {
  std::optional<uint64_t> follows;
  if (mCurrentEntry.byteRangeLength != 0) {
    follows = uint64_t{mCurrentEntry.byteRangeOffset} + mCurrentEntry.byteRangeLength;
  }
  uint32_t length = 0;
  uint32_t offset = 0;
  if (!readByteRange(value, follows, length, offset)) return false;
  mCurrentEntry.byteRangeLength = length;
  mCurrentEntry.byteRangeOffset = offset;
  return true;
}

// Records an initialization section and points the following segments at it. In an entry,
// initialization 0 means initSection and n means laterInitSections[n - 1].
bool M3U8Parser::parseMapTag(const std::string& value) {
  const std::map<std::string, std::string> attributes = attributeList(value);
  const auto uriText = attributes.find("URI");
  if (uriText == attributes.end() || uriText->second.empty()) {
    ENGINE_LOG(error) << "M3U8Parser::parseMapTag: #EXT-X-MAP has no URI";
    return false;
  }
  PlaylistEntry section;
  section.uri = URI(resolveUriReference(mBaseUrl, uriText->second));
  if (!isAbsoluteUri(section.uri)) {
    ENGINE_LOG(error) << "M3U8Parser::parseMapTag: the uri is not absolute: "
                      << Http::loggableUrl(uriText->second);
    return false;
  }
  // There is no earlier piece to follow here, so a range without an offset starts at 0: "720"
  // names the first 720 bytes.
  const auto range = attributes.find("BYTERANGE");
  if (range != attributes.end() &&
      !readByteRange(range->second, uint64_t{0}, section.byteRangeLength,
                     section.byteRangeOffset)) {
    return false;
  }
  // A key in force where the section is named encrypts the section too; its
  // IV must then be given, as the section has no sequence number.
  if (!mCurrentEntry.keyUri.isEmpty()) {
    if (mKeyIv.empty()) {
      ENGINE_LOG(error) << "M3U8Parser::parseMapTag: #EXT-X-MAP encrypted with METHOD=AES-128 "
                           "needs the IV of its "
                           "#EXT-X-KEY";
      return false;
    }
    section.keyUri = mCurrentEntry.keyUri;
    section.keyIv = mKeyIv;
  }
  // The first section becomes index 0, which the current entry already has, and marks no
  // discontinuity.
  if (!mPlaylist.initSection) {
    mPlaylist.initSection = section;
    return true;
  }
  // Another section: the segments after it are another encode, parsed after
  // it and decoded afresh.
  const PlaylistEntry& current =
      mCurrentEntry.initialization == 0
          ? *mPlaylist.initSection
          : mPlaylist.laterInitSections[mCurrentEntry.initialization - 1];
  // Naming the section in force again changes nothing. Only that one is compared: sections A, B, A
  // store the second A as a new section with index 2.
  if (current.uri.toString() == section.uri.toString() &&
      current.byteRangeLength == section.byteRangeLength &&
      current.byteRangeOffset == section.byteRangeOffset) {
    return true;
  }
  // The push may move the stored sections, so `current` must not be read after it. The new size
  // serves as the one-based index: the first later section gets 1 and lies at position 0.
  mPlaylist.laterInitSections.push_back(section);
  mCurrentEntry.initialization = static_cast<uint32_t>(mPlaylist.laterInitSections.size());
  mCurrentEntry.discontinuity = true;
  return true;
}

// Reads the rate and audio group of a variant, whose URI must come on a following line.
bool M3U8Parser::parseStreamINFTag(const std::string& value) {
  if (mAwaitingUri) {
    ENGINE_LOG(error) << "M3U8Parser::parseStreamINFTag: URI is required";
    return false;
  }
  // A quick test that finds the text anywhere, even inside AVERAGE-BANDWIDTH=. The loop below is
  // the strict one and wants a piece that begins with it: AVERAGE-BANDWIDTH=900,BANDWIDTH=1000
  // gives 1000.
  if (value.find(kM3U8BandwidthAttribute) == std::string::npos) {
    ENGINE_LOG(error)
        << "M3U8Parser::parseStreamINFTag: BANDWIDTH is a required attribute for #EXT-X-STREAM-INF";
    return false;
  }
  // Quotes are not looked at: a comma inside a quoted value splits it too.
  std::optional<std::string> bandwidthText;
  size_t start = 0;
  while (!bandwidthText) {
    const size_t comma = value.find(',', start);
    const std::string piece = value.substr(start, comma - start);
    if (lineStartsWith(piece, kM3U8BandwidthAttribute))
      bandwidthText = textAfterTag(piece, kM3U8BandwidthAttribute);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (!bandwidthText) {
    ENGINE_LOG(error) << "M3U8Parser::parseStreamINFTag: malformed m3u8";
    return false;
  }
  int32_t bandwidth = 0;
  if (!convertPlaylistNumber(*bandwidthText, bandwidth)) return false;
  // A negative rate would reach the bitrate selection as a huge unsigned one.
  if (bandwidth <= 0) {
    ENGINE_LOG(error) << "M3U8Parser::parseStreamINFTag: malformed m3u8";
    return false;
  }
  // A single variant tag makes this a master playlist, and from then on each added entry records
  // an audio group.
  mPlaylist.type = MediaPlaylist::kMasterPlaylist;
  mCurrentEntry.bandwidth = bandwidth;
  const std::map<std::string, std::string> attributes = attributeList(value);
  const auto audio = attributes.find("AUDIO");
  // Set anew for every variant, so one without AUDIO does not inherit the group of the variant
  // before it.
  mVariantAudioGroup = audio == attributes.end() ? std::string() : audio->second;
  mAwaitingUri = true;
  return true;
}

// Collects audio renditions. It returns true in every case, so a rendition that cannot be used is
// left out and the rest of the playlist is still read.
bool M3U8Parser::parseMediaTag(const std::string& value) {
  const std::map<std::string, std::string> attributes = attributeList(value);
  const auto attribute = [&attributes](const char* name) {
    const auto found = attributes.find(name);
    return found == attributes.end() ? std::string() : found->second;
  };
  // Subtitles and video renditions are nothing an audio player plays.
  if (attribute("TYPE") != "AUDIO") return true;
  AudioRendition rendition;
  rendition.groupId = attribute("GROUP-ID");
  rendition.name = attribute("NAME");
  rendition.language = attribute("LANGUAGE");
  rendition.isDefault = attribute("DEFAULT") == "YES";
  rendition.autoselect = attribute("AUTOSELECT") == "YES";
  const std::string uri = attribute("URI");
  // A rendition without a URI is kept, with its uri left empty; only a URI that does not resolve
  // to an absolute one drops it.
  if (!uri.empty()) {
    const URI resolved(resolveUriReference(mBaseUrl, uri));
    if (!isAbsoluteUri(resolved)) {
      ENGINE_LOG(warning) << "M3U8Parser::parseMediaTag: the audio rendition's uri is not "
                          << "absolute and is passed over: " << Http::loggableUrl(uri);
      return true;
    }
    rendition.uri = resolved;
  }
  if (rendition.groupId.empty()) {
    ENGINE_LOG(warning) << "M3U8Parser::parseMediaTag: an audio rendition without GROUP-ID is "
                        << "passed over";
    return true;
  }
  mPlaylist.audioRenditions.push_back(std::move(rendition));
  return true;
}

}  // namespace plenkor
