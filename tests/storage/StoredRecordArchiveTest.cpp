// Reading stored records: a length or an element count inside a damaged
// record is checked against the bytes the record holds before anything is
// allocated for it, and whole records read back as they were written.
#include "storage/ArchiveEnvelope.h"

#include <boost/archive/archive_exception.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/vector.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace plenkor {
namespace {

struct Record {
  std::string name;
  std::vector<int64_t> values;

  template <class Archive>
  void serialize(Archive& archive, unsigned int /*version*/) {
    archive& name;
    archive& values;
  }
};

// The process's peak resident size so far, in bytes.
uint64_t peakResidentBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

// Replaces the 8 bytes that hold `from` (the first place they occur after
// the text `after`) with `to`.
std::string withCount(std::string value, const std::string& after, uint64_t from, uint64_t to) {
  char fromBytes[8];
  char toBytes[8];
  std::memcpy(fromBytes, &from, 8);
  std::memcpy(toBytes, &to, 8);
  const size_t at = value.find(std::string(fromBytes, 8), value.find(after) + after.size());
  EXPECT_NE(std::string::npos, at);
  if (at != std::string::npos) value.replace(at, 8, toBytes, 8);
  return value;
}

TEST(StoredRecordArchiveTest, WholeRecordsReadBackAsWritten) {
  StorageItem item{StorageIdentifier("record")};
  writeArchive(item, Record{"seventeen chars!!", {1, -2, 3}});
  Record read;
  readArchive(item, read);
  EXPECT_EQ("seventeen chars!!", read.name);
  EXPECT_EQ((std::vector<int64_t>{1, -2, 3}), read.values);
}

TEST(StoredRecordArchiveTest, ALengthBeyondTheRecordFailsWithoutAllocatingIt) {
  constexpr uint64_t kGiB = uint64_t(1) << 30;
  StorageItem written{StorageIdentifier("record")};
  writeArchive(written, Record{"seventeen chars!!", {1, -2, 3}});
  const struct {
    const char* what;
    std::string value;
  } cases[] = {
      {"a text of 1 GiB", withCount(written.value, "serialization::archive", 17, kGiB)},
      {"a list of 1 GiB values", withCount(written.value, "chars!!", 3, kGiB / 8)},
      {"a text of 2^63 bytes",
       withCount(written.value, "serialization::archive", 17, uint64_t(1) << 63)},
      {"a list of 2^64 - 1 values", withCount(written.value, "chars!!", 3, ~uint64_t(0))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StorageItem damaged{StorageIdentifier("record")};
    damaged.value = c.value;
    const uint64_t peakBefore = peakResidentBytes();
    Record read;
    EXPECT_THROW(readArchive(damaged, read), boost::archive::archive_exception);
    // Allocating (and zero-filling) what the record claims would raise the
    // peak by the full gigabyte.
    EXPECT_LT(peakResidentBytes() - peakBefore, uint64_t(64) << 20);
  }
}

}  // namespace
}  // namespace plenkor
