// Damage done to a stored file on disk, the ways a disk or a user may leave
// it, for the tests of what reading, merging or downloading a stored copy
// does with it.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace plenkor {
namespace test {

enum class Damage {
  kNone,
  // The first half of its bytes kept.
  kCut,
  kEmptied,
  // One bit changed three quarters of the way in: inside a fragment's
  // audio, past its boxes' headers.
  kFlipped,
  // One byte more at its end.
  kGrown,
  kRemoved,
};

// False when the file could not be read, written or removed.
inline bool damageFile(const std::filesystem::path& file, Damage damage) {
  if (damage == Damage::kNone) return true;
  if (damage == Damage::kRemoved) {
    std::error_code error;
    return std::filesystem::remove(file, error);
  }
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  switch (damage) {
    case Damage::kCut:
      bytes.resize(bytes.size() / 2);
      break;
    case Damage::kEmptied:
      bytes.clear();
      break;
    case Damage::kFlipped:
      if (bytes.empty()) return false;
      bytes[bytes.size() * 3 / 4] = static_cast<char>(bytes[bytes.size() * 3 / 4] ^ 0x10);
      break;
    case Damage::kGrown:
      bytes += "x";
      break;
    case Damage::kNone:
    case Damage::kRemoved:
      break;
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

}  // namespace test
}  // namespace plenkor
