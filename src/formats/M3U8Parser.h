// Reads the text of one HLS playlist, a master playlist of variant streams or
// a media playlist of segments, into a MediaPlaylist. Twelve tags are known,
// #EXT-X-KEY with METHOD=NONE or AES-128 among them, #EXT-X-MAP, the
// initialisation section of fragmented MP4 segments (another one later starts
// the audio afresh at the segment after it), #EXT-X-DISCONTINUITY,
// which marks the segment after it as starting its audio afresh, and
// #EXT-X-MEDIA, whose audio renditions are kept (one that cannot be read is
// passed over). What the engine cannot play rejects the playlist: an #EXT-X-KEY with any other
// METHOD (SAMPLE-AES) or KEYFORMAT, and an #EXT-X-MAP under an
// AES-128 key without an IV (the key in force where the section is named encrypts it too). Every
// other "#" line is passed over. Reading stops at the first rejected line, which is logged.
//
// URI lines are resolved against the playlist's own address when the parser
// knows it; one that is still not absolute rejects the line.
//
// No I/O and no locks: one parser per body, used on one thread.
#pragma once

#include "core/URI.h"
#include "core/UriResolution.h"
#include "decode/FragmentList.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plenkor {

// One segment (media playlist) or one variant stream (master playlist).
struct PlaylistEntry {
  URI uri;
  std::string title;
  // 0: the entry has no byte range.
  uint32_t byteRangeLength = 0;
  uint32_t byteRangeOffset = 0;
  // Bits per second.
  int32_t bandwidth = 0;
  // Seconds.
  double duration = 0.0;
  // Seconds from the playlist's start: the total duration when it was added.
  double startTime = 0.0;
  // AES-128: the key's address and the 16-byte IV (given, or the segment's
  // media sequence number); an empty key URI for a clear segment.
  URI keyUri;
  std::string keyIv;
  // An #EXT-X-DISCONTINUITY comes before it: its audio does not continue
  // the segment before (another encode, perhaps another rate).
  bool discontinuity = false;
  // Media playlist: which initialisation section it is parsed after, 0 the
  // playlist's first (MediaPlaylist::initSection), n the n-th of the later
  // ones (MediaPlaylist::laterInitSections).
  uint32_t initialization = 0;
};

// A playlist's entries in a compact table: a playlist of a long track names
// hundreds of thousands of segments, which share their key and the
// directory of their addresses. Reads make the entry again, by value.
class PlaylistEntries {
 public:
  using const_iterator = IndexedIterator<PlaylistEntries, PlaylistEntry>;

  size_t size() const { return mRows.size(); }
  bool empty() const { return mRows.empty(); }
  void clear();
  void reserve(size_t count) { mRows.reserve(count); }
  void push_back(const PlaylistEntry& entry);
  // `index` must be one of the list's.
  PlaylistEntry operator[](size_t index) const;
  // The texts the entries keep their addresses, titles and IVs in, handed
  // over whole (to a fragment list of the same entries): the entries read
  // them from `texts` from then on, and their addresses only as slices.
  CompactTexts takeTexts();
  PlaylistEntry entryAt(size_t index, const CompactTexts& texts) const;
  const CompactTexts::Slice& uriSlice(size_t index) const { return mRows[index].uri; }
  PlaylistEntry back() const { return (*this)[mRows.size() - 1]; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, mRows.size()); }

 private:
  static constexpr uint32_t kNoKey = 0xffffffffu;
  struct Row {
    double duration;
    double startTime;
    // Into mKeyUris, or kNoKey.
    uint32_t keyUri;
    CompactTexts::Slice uri;
  };
  struct ByteRange {
    uint32_t length;
    uint32_t offset;
    bool operator==(const ByteRange& other) const {
      return length == other.length && offset == other.offset;
    }
  };

  std::vector<Row> mRows;
  // What most playlists leave out: titles, byte ranges, bandwidths (of
  // variants only) and IVs.
  SparseColumn<CompactTexts::Slice> mTitles;
  SparseColumn<ByteRange> mByteRanges;
  SparseColumn<int32_t> mBandwidths;
  SparseColumn<CompactTexts::Slice> mKeyIvs;
  SparseColumn<uint8_t> mDiscontinuities;
  SparseColumn<uint32_t> mInitializations;
  std::vector<URI> mKeyUris;
  CompactTexts mTexts;
};

// An #EXT-X-MEDIA of TYPE=AUDIO in a master playlist: one audio of the
// variants that name its group.
struct AudioRendition {
  std::string groupId;
  std::string name;
  std::string language;
  bool isDefault = false;
  bool autoselect = false;
  // Its media playlist; none: the audio is in the variant's own.
  std::optional<URI> uri;
};

struct MediaPlaylist {
  enum Type : int32_t { kMasterPlaylist = 0, kMediaPlaylist = 1 };

  // Appends a copy that starts where the entries so far end.
  void addEntry(const PlaylistEntry& entry);

  std::optional<int32_t> version;
  // Seconds.
  std::optional<double> targetDuration;
  // Seconds: the sum of the durations of the entries.
  double totalDuration = 0.0;
  int32_t type = kMediaPlaylist;
  PlaylistEntries entries;
  // #EXT-X-MAP: the address and byte range of the initialisation section
  // that every segment is parsed after.
  std::optional<PlaylistEntry> initSection;
  // The sections named after another one, in order: each starts the audio
  // afresh (another encode) at the segment after it.
  std::vector<PlaylistEntry> laterInitSections;
  // Master playlist: its audio renditions, and the AUDIO group of each
  // variant by the variant's position (empty text: none named).
  std::vector<AudioRendition> audioRenditions;
  std::vector<std::string> variantAudioGroups;
};

class M3U8Parser {
 public:
  M3U8Parser() = default;
  // For the playlist fetched from baseUrl (after redirects).
  explicit M3U8Parser(std::string baseUrl) : mBaseUrl(baseUrl), mSegmentUris(std::move(baseUrl)) {}

  // Reads the lines that end in a line feed; text after the last one is kept
  // unread, so a body cut short is seen as incomplete.
  void parse(const std::string& body);
  bool hasFailed() const { return mFailed; }
  // An entry still waits for its URI line, or the body's last line has no
  // line feed.
  bool isIncomplete() const { return mAwaitingUri || !mPendingLine.empty(); }
  const MediaPlaylist& getPlaylist() const { return mPlaylist; }
  // Hands the playlist over without a copy; the parser is done with it.
  MediaPlaylist takePlaylist() { return std::move(mPlaylist); }

  // Each takes the text after its tag's colon (parseLine the whole line);
  // false rejects the line.
  bool parseLine(const std::string& line);
  bool parseStreamINFTag(const std::string& value);
  bool parseINFTag(const std::string& value);
  bool parseByteRangeTag(const std::string& value);
  bool parseKeyTag(const std::string& value);
  bool parseMediaSequenceTag(const std::string& value);
  bool parseMapTag(const std::string& value);
  bool parseMediaTag(const std::string& value);

 private:
  std::string mBaseUrl;
  // The segment lines' resolver, against mBaseUrl.
  UriResolver mSegmentUris{std::string()};
  MediaPlaylist mPlaylist;
  // Never cleared: values a later entry does not set again are inherited
  // from the entry before it, the byte range among them.
  PlaylistEntry mCurrentEntry;
  bool mAwaitingUri = false;
  // The media sequence number of the next segment.
  uint64_t mSequenceNumber = 0;
  // The current key's IV as written; empty: each segment's sequence number.
  std::string mKeyIv;
  // The AUDIO group of the variant whose URI line comes next.
  std::string mVariantAudioGroup;
  bool mFailed = false;
  std::string mPendingLine;
};

}  // namespace plenkor
