// What a store keeps in the database entry of a segment key: the length and
// the SHA-256 of the file's bytes as they were written, so that a file cut,
// emptied or changed on disk is told apart from the fragment it held. The
// file itself stays the bare bytes.
//
// Stores written before seals existed hold an empty entry; such a segment is
// checked by its length alone where the reader knows it, and sealed then.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace plenkor {

class SegmentSeal {
 public:
  static SegmentSeal of(const std::string& bytes);
  // Empty for an entry that holds no seal (an older store's empty value,
  // or a text that is no seal).
  static std::optional<SegmentSeal> parse(const std::string& entry);

  // "sha256:<64 lower-case hex digits>:<length in decimal>".
  std::string toString() const;
  bool matches(const std::string& bytes) const;
  uint64_t length() const { return mLength; }

 private:
  SegmentSeal(uint64_t length, std::string digest) : mLength(length), mDigest(std::move(digest)) {}

  uint64_t mLength;
  // Lower-case hexadecimal.
  std::string mDigest;
};

}  // namespace plenkor
