// Writing a store: values and objects under the free-space guard, a segment's
// value to its file before its entry, and the removal of entries by prefix
// or by a predicate, each in one write. Each step takes the database's lock
// for its work on the handle and answers after releasing it.
#pragma once

#include "core/Error.h"
#include "core/ThreadSafety.h"
#include "storage/LocalStorageCallbacks.h"
#include "storage/LocalStorageDatabase.h"
#include "storage/SegmentSeal.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace plenkor {

class LocalStorageSegments;
class LocalStorageSpaceGuard;

class LocalStorageWriter {
 public:
  LocalStorageWriter(const std::filesystem::path& folder, LocalStorageDatabase& database,
                     LocalStorageSegments& segments, LocalStorageSpaceGuard& space);

  // On the IO thread.
  void set(const std::string& key, const std::string& value,
           const local_storage::Callback& callback);
  // Writes the seal of a segment's bytes, read from its file, into its
  // entry; the file is left as it is. A seal that cannot be written (a full
  // volume) leaves the entry unsealed, to be sealed at a later read.
  void sealSegment(const std::string& key, const std::string& bytes)
      PLENKOR_EXCLUDES(mDatabase.lock());
  // The same with a seal in hand (one marked damaged, or one healed).
  void recordSeal(const std::string& key, const SegmentSeal& seal)
      PLENKOR_EXCLUDES(mDatabase.lock());
  void setObject(const std::string& key, const std::string& value,
                 const local_storage::IdentifierCallback& callback);
  void removeWithPrefixes(const std::vector<std::string>& prefixes,
                          const local_storage::Callback& callback);
  void removeObject(const std::string& prefix, const local_storage::IdentifierCallback& callback);

  // On the caller's thread; the predicate is asked under the lock.
  Error removeKeysWhere(const std::function<bool(const std::string&)>& unwanted)
      PLENKOR_EXCLUDES(mDatabase.lock());
  // kStorageFull when writing the key and value would leave no more than the
  // free-space floor available on the volume.
  Error checkWriteSpace(const std::string& key, const std::string& value);

 private:
  struct WriteOutcome;

  Error storeEntry(const std::string& key, const std::string& value, const char* successText);
  WriteOutcome writeValue(const std::string& key, const std::string& value)
      PLENKOR_EXCLUDES(mDatabase.lock());
  Error removeEntries(const std::vector<std::string>& prefixes, bool removeSegmentFiles,
                      const char* successText, const char* failureText)
      PLENKOR_EXCLUDES(mDatabase.lock());

  const std::filesystem::path mFolder;
  LocalStorageDatabase& mDatabase;
  LocalStorageSegments& mSegments;
  LocalStorageSpaceGuard& mSpace;
};

}  // namespace plenkor
