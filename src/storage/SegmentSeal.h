// What a store keeps in the database entry of a segment key: the length and
// the SHA-256 of the file's bytes as they were written, so that a file cut,
// emptied or changed on disk is told apart from the fragment it held. The
// file itself stays the bare bytes.
//
// Stores written before seals existed hold an empty entry; such a segment is
// checked by its length alone where the reader knows it, and sealed then.
//
// A read that finds a file's bytes are not those sealed marks the seal as
// damaged, so that what the store says of the track without reading its
// bytes again (whether it plays offline) is what it has found. Writing the
// segment again writes a new seal without the mark.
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

  // "sha256:<64 lower-case hex digits>:<length in decimal>", followed by
  // ":damaged" once a read has found the file's bytes are not those.
  std::string toString() const;
  // Whether the bytes are those sealed, whatever the mark says.
  bool matches(const std::string& bytes) const;
  uint64_t length() const { return mLength; }
  bool damaged() const { return mDamaged; }
  SegmentSeal markedDamaged() const;

 private:
  SegmentSeal(uint64_t length, std::string digest, bool damaged = false)
      : mLength(length), mDigest(std::move(digest)), mDamaged(damaged) {}

  uint64_t mLength;
  // Lower-case hexadecimal.
  std::string mDigest;
  bool mDamaged;
};

}  // namespace plenkor
