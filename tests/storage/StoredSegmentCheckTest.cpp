// A segment's file read back is checked against what was stored: the seal
// in its database entry (length and SHA-256) for stores written now, the
// length its owner knows for an older store's entry, which holds nothing and
// is sealed once found right.
#include "storage/LocalStorage.h"
#include "storage/SegmentSeal.h"

#include "support/DamagedFile.h"
#include "support/StorageTestSupport.h"

#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

namespace plenkor {
namespace {

namespace fs = std::filesystem;

constexpr char kKey[] = "T7.High.3";

class StoredSegmentCheckTest : public test::StorageFixture {
 protected:
  void SetUp() override {
    StorageFixture::SetUp();
    mFolder = mTemp / "db";
    makeSegmentFolders(mFolder);
    mStorage = std::make_shared<LocalStorage>(mFolder);
    ASSERT_EQ(mStorage->open(), Error::kNoError);
  }
  void TearDown() override {
    mStorage.reset();
    StorageFixture::TearDown();
  }

  std::pair<std::string, Error> readSegment(uint64_t expectedLength) {
    std::pair<std::string, Error> answer{"<no answer>", Error::kUnknown};
    onIO([&] {
      mStorage->getSegmentAsync(kKey, expectedLength,
                                [&](const std::string& value, const Error& error) {
                                  answer = {value, error};
                                });
    });
    return answer;
  }

  // The entry as a store written before seals leaves it: the key with an
  // empty value.
  void unseal() {
    mStorage->close();
    rocksdb::DB* raw = nullptr;
    ASSERT_TRUE(rocksdb::DB::Open(rocksdb::Options(), mFolder.string(), &raw).ok());
    std::unique_ptr<rocksdb::DB> database(raw);
    ASSERT_TRUE(database->Put(rocksdb::WriteOptions(), kKey, "").ok());
    database.reset();
    ASSERT_EQ(mStorage->open(), Error::kNoError);
  }

  // The value as a merge's copy reads it.
  std::pair<std::string, Error> readPart() {
    std::pair<std::string, Error> answer{"<no answer>", Error::kUnknown};
    onIO([&] {
      mStorage->getPartAsync(kKey, [&](const std::string& value, const Error& error) {
        answer = {value, error};
      });
    });
    return answer;
  }

  std::string entry() {
    mStorage->close();
    rocksdb::DB* raw = nullptr;
    EXPECT_TRUE(rocksdb::DB::Open(rocksdb::Options(), mFolder.string(), &raw).ok());
    std::unique_ptr<rocksdb::DB> database(raw);
    std::string value;
    if (database) database->Get(rocksdb::ReadOptions(), kKey, &value);
    database.reset();
    EXPECT_EQ(mStorage->open(), Error::kNoError);
    return value;
  }

  fs::path mFolder;
  std::shared_ptr<LocalStorage> mStorage;
};

TEST_F(StoredSegmentCheckTest, BytesThatAreNotThoseStoredAreRefusedAsAReadFailure) {
  using test::Damage;
  const struct {
    const char* name;
    Damage damage;
    bool sealed;
    // The length the owner knows; 0 when it knows none.
    uint64_t expected;
    Error::Code answer;
  } cases[] = {
      {"sealed, whole", Damage::kNone, true, 0, Error::kNoError},
      {"sealed, cut", Damage::kCut, true, 0, Error::kFileReadFailed},
      {"sealed, emptied", Damage::kEmptied, true, 0, Error::kFileReadFailed},
      {"sealed, bit flipped", Damage::kFlipped, true, 0, Error::kFileReadFailed},
      {"sealed, grown", Damage::kGrown, true, 0, Error::kFileReadFailed},
      {"sealed, file gone", Damage::kRemoved, true, 0, Error::kContentNotFound},
      {"older, whole", Damage::kNone, false, 5000, Error::kNoError},
      {"older, cut", Damage::kCut, false, 5000, Error::kFileReadFailed},
      {"older, emptied", Damage::kEmptied, false, 5000, Error::kFileReadFailed},
      {"older, length unknown", Damage::kCut, false, 0, Error::kNoError},
      {"older, file gone", Damage::kRemoved, false, 5000, Error::kContentNotFound},
  };
  std::string stored(5000, '\0');
  for (size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<char>(i * 31 + 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(write(*mStorage, kKey, stored), Error::kNoError);
    EXPECT_TRUE(SegmentSeal::parse(entry()).has_value());
    if (!c.sealed) unseal();
    const fs::path file = mStorage->segmentFilePath(kKey);
    ASSERT_TRUE(test::damageFile(file, c.damage));
    const std::string onDisk = c.damage == Damage::kRemoved ? std::string() : test::readBytes(file);
    const auto [bytes, error] = readSegment(c.expected);
    EXPECT_EQ(error, c.answer);
    EXPECT_EQ(bytes, c.answer == Error::kNoError ? onDisk : std::string());
    // A plain read of the key checks the seal too.
    if (c.sealed) {
      EXPECT_EQ(read(*mStorage, kKey).second, c.answer);
    }
  }
}

// An older store's segment found right is sealed then: damage done to it
// afterwards is found even by a reader that knows no length.
TEST_F(StoredSegmentCheckTest, AnOlderSegmentFoundRightIsSealedForLaterReads) {
  const std::string stored(3000, 's');
  ASSERT_EQ(write(*mStorage, kKey, stored), Error::kNoError);
  unseal();
  ASSERT_EQ(entry(), "");
  EXPECT_EQ(readSegment(3000), std::make_pair(stored, Error(Error::kNoError)));
  const std::optional<SegmentSeal> seal = SegmentSeal::parse(entry());
  ASSERT_TRUE(seal.has_value());
  EXPECT_EQ(seal->length(), 3000u);
  EXPECT_TRUE(seal->matches(stored));

  ASSERT_TRUE(test::damageFile(mStorage->segmentFilePath(kKey), test::Damage::kFlipped));
  EXPECT_EQ(readSegment(0).second, Error::kFileReadFailed);
  // A wrong length is no seal: the older entry stays as it was.
  ASSERT_EQ(write(*mStorage, kKey, stored), Error::kNoError);
  unseal();
  EXPECT_EQ(readSegment(2999).second, Error::kFileReadFailed);
  EXPECT_EQ(entry(), "");
}

// A changed byte is found only by reading: the read marks the seal, so that
// the look at sizes alone (whether the track plays offline) knows it too,
// until the file holds the bytes sealed again.
TEST_F(StoredSegmentCheckTest, AReadThatFindsChangedBytesMarksTheSealUntilTheyAreWholeAgain) {
  const std::string stored(3000, 's');
  const std::string prefix = std::string(kKey).substr(0, std::string(kKey).rfind('.') + 1);
  ASSERT_EQ(write(*mStorage, kKey, stored), Error::kNoError);
  const fs::path file = mStorage->segmentFilePath(kKey);
  ASSERT_TRUE(test::damageFile(file, test::Damage::kFlipped));
  EXPECT_FALSE(mStorage->findDamagedSegment(prefix, false).has_value());

  EXPECT_EQ(readSegment(0).second, Error::kFileReadFailed);
  std::optional<SegmentSeal> seal = SegmentSeal::parse(entry());
  ASSERT_TRUE(seal.has_value());
  EXPECT_TRUE(seal->damaged());
  EXPECT_TRUE(seal->matches(stored));
  EXPECT_EQ(mStorage->findDamagedSegment(prefix, false), std::optional<std::string>(kKey));
  // Read again, still damaged: the same answer, the mark stays.
  EXPECT_EQ(readSegment(0).second, Error::kFileReadFailed);
  EXPECT_TRUE(SegmentSeal::parse(entry())->damaged());

  // The bytes sealed, put back: they read, and the mark goes.
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << stored;
  }
  EXPECT_EQ(readSegment(0), std::make_pair(stored, Error(Error::kNoError)));
  seal = SegmentSeal::parse(entry());
  ASSERT_TRUE(seal.has_value());
  EXPECT_FALSE(seal->damaged());
  EXPECT_FALSE(mStorage->findDamagedSegment(prefix, false).has_value());

  // Written again (a repair), the seal is a new one without the mark.
  ASSERT_TRUE(test::damageFile(file, test::Damage::kFlipped));
  EXPECT_EQ(readSegment(0).second, Error::kFileReadFailed);
  ASSERT_EQ(write(*mStorage, kKey, stored), Error::kNoError);
  EXPECT_EQ(entry(), SegmentSeal::of(stored).toString());
  EXPECT_FALSE(mStorage->findDamagedSegment(prefix, false).has_value());
}

// An ISO BMFF box: a 32-bit size, or 1 and a 64-bit size after the type.
std::string box(const std::string& type, const std::string& contents, bool largeSize = false) {
  const uint64_t size = contents.size() + (largeSize ? 16 : 8);
  std::string bytes;
  const auto bigEndian = [&bytes](uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bytes += static_cast<char>(value >> (8 * i));
  };
  bigEndian(largeSize ? 1 : size, 4);
  bytes += type;
  if (largeSize) bigEndian(size, 8);
  return bytes + contents;
}

// A copy takes a segment only as it was stored. Nothing tells the length of
// an older store's segment, so its bytes must at least be whole boxes with
// media data in them: a cut or emptied file is refused, a whole one taken.
TEST_F(StoredSegmentCheckTest, ACopyTakesAnOlderSegmentOnlyWhenItIsWholeBoxes) {
  const std::string moof = box("moof", std::string(40, 'm'));
  const std::string mdat = box("mdat", std::string(3000, 'a'));
  const struct {
    const char* name;
    std::string stored;
    test::Damage damage;
    bool sealed;
    Error::Code answer;
  } cases[] = {
      {"sealed, whole", moof + mdat, test::Damage::kNone, true, Error::kNoError},
      {"sealed, cut", moof + mdat, test::Damage::kCut, true, Error::kFileReadFailed},
      {"sealed, not boxes", std::string(3000, 'x'), test::Damage::kNone, true, Error::kNoError},
      {"older, whole", moof + mdat, test::Damage::kNone, false, Error::kNoError},
      {"older, 64-bit size", moof + box("mdat", std::string(300, 'a'), true), test::Damage::kNone,
       false, Error::kNoError},
      {"older, last box to the end", moof + std::string("\0\0\0\0mdat", 8) + "audio",
       test::Damage::kNone, false, Error::kNoError},
      {"older, cut", moof + mdat, test::Damage::kCut, false, Error::kFileReadFailed},
      {"older, emptied", moof + mdat, test::Damage::kEmptied, false, Error::kFileReadFailed},
      {"older, grown", moof + mdat, test::Damage::kGrown, false, Error::kFileReadFailed},
      {"older, no media data", moof, test::Damage::kNone, false, Error::kFileReadFailed},
      {"older, box sizes that do not add up", box("moof", "", false).replace(3, 1, "\x7f") + mdat,
       test::Damage::kNone, false, Error::kFileReadFailed},
      {"older, file gone", moof + mdat, test::Damage::kRemoved, false, Error::kContentNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(write(*mStorage, kKey, c.stored), Error::kNoError);
    if (!c.sealed) unseal();
    ASSERT_TRUE(test::damageFile(mStorage->segmentFilePath(kKey), c.damage));
    const auto [bytes, error] = readPart();
    EXPECT_EQ(error, c.answer);
    EXPECT_TRUE(bytes == (c.answer == Error::kNoError ? c.stored : std::string()));
    // Read for a copy, an older segment is not sealed: nothing told its length.
    if (!c.sealed && c.damage != test::Damage::kRemoved) {
      EXPECT_EQ(entry(), "");
    }
  }
}

TEST(SegmentSealTest, ASealReadsBackAndRefusesWhatIsNoSeal) {
  const SegmentSeal seal = SegmentSeal::of("abc");
  EXPECT_EQ(seal.toString(),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad:3");
  const std::optional<SegmentSeal> again = SegmentSeal::parse(seal.toString());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->matches("abc"));
  EXPECT_FALSE(again->matches("abd"));
  EXPECT_FALSE(again->matches("abcd"));
  EXPECT_FALSE(again->damaged());
  // Marked damaged by a read, it still tells the bytes stored.
  const std::optional<SegmentSeal> marked = SegmentSeal::parse(seal.markedDamaged().toString());
  ASSERT_TRUE(marked.has_value());
  EXPECT_EQ(marked->toString(), seal.toString() + ":damaged");
  EXPECT_TRUE(marked->damaged());
  EXPECT_TRUE(marked->matches("abc"));
  EXPECT_EQ(marked->length(), 3u);
  for (const char* text :
       {"", "sha256:", "sha256:ba7816bf:3",
        "sha256:BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD:3",
        "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad:",
        "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad:3x",
        "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad::damaged",
        "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad:3:damage",
        "md5:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad:3"}) {
    EXPECT_FALSE(SegmentSeal::parse(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace plenkor
