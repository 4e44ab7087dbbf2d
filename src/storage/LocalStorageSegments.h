// The values of segment keys as files beside a store's database: which keys
// they are, where their files live, and how a file is written whole and read
// back. Knows nothing of the database; it holds only the store's folder.
#pragma once

#include "core/Error.h"

#include <filesystem>
#include <string>
#include <utility>

namespace plenkor {

class LocalStorageSegments {
 public:
  explicit LocalStorageSegments(const std::filesystem::path& folder);

  // word "." word "." digits, word characters being ASCII letters, digits and
  // the underscore.
  static bool isSegmentKey(const std::string& key);
  // The bytes are ISO BMFF boxes end to end, one of them media data: what
  // every stored fragment is, and what a fragment cut short or emptied is
  // not.
  static bool holdsWholeFragment(const std::string& bytes);
  // <folder>/<xx>/<key>, xx a hash of the key.
  std::filesystem::path filePath(const std::string& key) const;

  // Replaces the file in one step (a temporary file, synced, then renamed);
  // on failure errno says why, so that the caller can tell a full volume.
  bool writeFile(const std::filesystem::path& file, const std::string& value);
  // The value of a segment key whose database entry was found.
  std::pair<std::string, Error> read(const std::string& key);

 private:
  bool readFile(const std::filesystem::path& file, std::string& content);
  // Makes the bucket folder of a file about to be written; false with errno set.
  static bool makeBucketFolder(const std::filesystem::path& bucket);

  const std::filesystem::path mFolder;
};

}  // namespace plenkor
