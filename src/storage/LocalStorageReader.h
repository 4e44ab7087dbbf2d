// Reading a store: single values and objects, key lookups, pages of keys, the
// count of the keys with a prefix and the store's size. Each step takes the
// database's lock for its read of the handle and answers after releasing
// it; a segment's value comes from its file.
#pragma once

#include "core/Error.h"
#include "core/ThreadSafety.h"
#include "storage/LocalStorageCallbacks.h"
#include "storage/LocalStorageDatabase.h"
#include "storage/SegmentSeal.h"
#include "storage/StorageIdentifier.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plenkor {

class LocalStorageSegments;

class LocalStorageReader {
 public:
  LocalStorageReader(const std::filesystem::path& folder, LocalStorageDatabase& database,
                     LocalStorageSegments& segments);

  struct SegmentRead {
    std::string bytes;
    Error error = Error::kNoError;
    // The segment is an older store's, without a seal: its bytes were
    // checked by the length asked for alone, if one was.
    bool unsealed = false;
    // The seal of a file whose bytes are not those it seals, marked so, when
    // its entry does not say so yet: the caller records it.
    std::optional<SegmentSeal> newlyDamaged;
    // The seal, without the mark, of a file marked damaged whose bytes are
    // those sealed again.
    std::optional<SegmentSeal> healed;
  };

  // On the IO thread.
  // A segment key's bytes, checked against the seal its entry holds, or,
  // for an entry without one, against `expectedLength` when that is not 0.
  // Bytes that are not those stored answer kFileReadFailed.
  SegmentRead readSegment(const std::string& key, uint64_t expectedLength)
      PLENKOR_EXCLUDES(mDatabase.lock());
  // A value as a copy of it takes it: a segment checked as readSegment
  // checks it and, when it has no seal (an older store's) and so nothing
  // tells its length, refused as kFileReadFailed unless its bytes are whole
  // boxes holding media data, which a file cut short or emptied is not.
  SegmentRead readPart(const std::string& key) PLENKOR_EXCLUDES(mDatabase.lock());
  void readValue(const std::string& key, const local_storage::Callback& callback);
  void getObject(const std::string& key, const local_storage::ItemCallback& callback);
  void findObject(const StorageIdentifier& identifier,
                  const local_storage::IdentifierCallback& callback)
      PLENKOR_EXCLUDES(mDatabase.lock());

  bool contains(const std::string& key) PLENKOR_EXCLUDES(mDatabase.lock());
  // {"keys":[...]}: the keys with the prefix at positions first to end - 1
  // among them; the text is left untouched when the database cannot be read.
  Error getKeysPage(std::string& page, const std::string& prefix, int32_t first, int32_t end)
      PLENKOR_EXCLUDES(mDatabase.lock());
  // The "keys" of a page; empty for a text that is no page.
  static std::vector<std::string> getKeys(const std::string& page);
  // The first segment key with the prefix whose file is missing, or is not
  // the length its seal records (an older store's entry, without a seal:
  // whose file is empty); none when every one is whole or the keys cannot
  // be read. Without `readBytes` it reads no file's bytes, and a changed
  // byte is found only when the segment is read; with it, each sealed
  // file's bytes are checked against their seal too.
  std::optional<std::string> findDamagedSegment(const std::string& prefix, bool readBytes)
      PLENKOR_EXCLUDES(mDatabase.lock());
  // -1 when the store is not open.
  int64_t countKeysWithPrefix(const std::string& prefix) PLENKOR_EXCLUDES(mDatabase.lock());
  int64_t getSizeMB() PLENKOR_EXCLUDES(mDatabase.lock());

 private:
  std::pair<std::string, Error> readEntry(const std::string& key, uint64_t expectedLength = 0,
                                          SegmentRead* facts = nullptr)
      PLENKOR_EXCLUDES(mDatabase.lock());
  std::pair<std::string, Error> readSegmentFile(const std::string& key, const std::string& entry,
                                                uint64_t expectedLength, SegmentRead* facts);
  void logDamagedSegment(const std::string& key, uint64_t found, uint64_t stored) const;

  const std::filesystem::path mFolder;
  LocalStorageDatabase& mDatabase;
  LocalStorageSegments& mSegments;
};

}  // namespace plenkor
