/*
 * Checks that the public configuration and information records compare by value over their fields,
 * and that audio qualities convert to names and back. For each record, a sample function or local
 * object supplies filled-in values, and expectEveryFieldCounts applies a list of single edits to
 * fresh copies, each of which must make the copy unequal. Separate tests cover what single edits
 * do not show: defaults, optionals absent on both sides, and the order of path lists. The samples
 * and the edit lists depend on each other, so a sample value must differ from the one its edit
 * sets. The last two tests pin the numeric value and name of each quality and the handling of
 * input outside that table.
 */
#include "storage/PlayerAudioQualityNames.h"

#include <plenkor/AudioAttributes.h>
#include <plenkor/ClientInfo.h>
#include <plenkor/DeviceCapability.h>
#include <plenkor/DownloadCoordinatorConfig.h>
#include <plenkor/PlayerConfig.h>
#include <plenkor/VexlConfig.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace plenkor {
namespace {

// A label for failure messages and an edit to apply to a copy. The label is a bare pointer, so it
// must outlive the list; the tests use string literals.
template <typename T>
using Change = std::pair<const char*, std::function<void(T&)>>;

// Each change touches one field only; the changed copy must differ from the
// original through both operators, so a field left out of the comparison is
// caught.
template <typename T>
void expectEveryFieldCounts(const T& original, const std::vector<Change<T>>& changes) {
  // The untouched copy comes first: without it, an operator== that always returned false would
  // satisfy every check in the loop.
  const T copy = original;
  EXPECT_TRUE(copy == original);
  EXPECT_FALSE(copy != original);
  for (const auto& [field, change] : changes) {
    // Starts again from the original each time. If edits piled up, an earlier difference would
    // hide a field that the comparison leaves out.
    T changed = original;
    // The edit must really alter the sample; setting the value already there leaves the copies
    // equal and fails the row.
    change(changed);
    EXPECT_FALSE(changed == original) << field;
    EXPECT_TRUE(changed != original) << field;
    // The same pair with its sides swapped catches a lopsided comparison, such as one that looks
    // at an optional only when the left side holds a value.
    EXPECT_FALSE(original == changed) << field;
    EXPECT_TRUE(original != changed) << field;
  }
}

// Also nested in sampleAttributes, so a new value here must differ from the edits in both tests:
// maxBitDepth 24 is changed to 16 in one and to 32 in the other.
DeviceCapability sampleCapability() {
  DeviceCapability capability;
  capability.supportsUHD = true;
  capability.maxBitDepth = 24;
  capability.maxSampleRate = 96000;
  return capability;
}

// The current and best available values differ (16 and 24 bits, 48000 and 96000), so a comparison
// that paired one with the other would find even a plain copy unequal.
AudioAttributes sampleAttributes() {
  AudioAttributes attributes;
  attributes.audioQuality = PlayerAudioQuality::HD48;
  attributes.bitrate = 1411000;
  attributes.bitDepth = 16;
  attributes.sampleRate = 48000;
  attributes.bestAvailableBitDepth = 24;
  attributes.bestAvailableSampleRate = 96000;
  attributes.bestAvailableAudioQuality = PlayerAudioQuality::UHD96;
  attributes.deviceCapability = sampleCapability();
  attributes.downloadedTrack = true;
  return attributes;
}

// Each string is different, so a comparison that mixed up two fields would already fail on the
// unedited copy.
VexlConfig sampleVexlConfig() {
  VexlConfig config;
  config.customerId = "customer";
  config.deviceTypeId = "type";
  config.deviceId = "device";
  config.appVersion = "1.0";
  config.marketplaceId = "market";
  config.musicTerritory = "territory";
  config.flag = true;
  return config;
}

PlayerConfig samplePlayerConfig() {
  PlayerConfig config;
  config.configFilePath = "/etc/settings.json";
  config.vexlConfig = sampleVexlConfig();
  config.backupExcludedPath = "/var/excluded";
  // Filled in so that the edits can both remove it and replace it.
  config.drmFolder = "/var/drm";
  config.streamingConcurrencyCheck = true;
  config.storageFolder = "/var/storage";
  config.authStrategy = 1;
  // Counts in the comparison like the other fields: the edit to 6 must make the records unequal.
  config.reserved = 5;
  return config;
}

DownloadCoordinatorConfig sampleDownloadConfig() {
  DownloadCoordinatorConfig config;
  config.downloadStoragePath = "/downloads";
  config.primaryDownloadStoragePath = "/primary";
  config.extraDownloadStoragePath = "/extra";
  // Must be present and not empty, because the edits call back() and push_back() through the
  // optional without checking it.
  config.additionalDownloadStoragePaths = std::vector<std::string>{"/a", "/b"};
  // The value is 1099511627776, whose low 32 bits are zero. The edit to 2 << 40 also has zero low
  // bits, so a comparison cut to 32 bits would see 0 on both sides. The shift needs int64_t, as a
  // 32-bit int cannot be shifted by 40.
  config.optionalStorageValue = int64_t{1} << 40;
  config.storageFlag = true;
  config.concurrentDownloadLimit = 3;
  config.alternateConcurrentDownloadLimit = 1;
  // The edit adds 4294967296, giving 4294971392. The low 32 bits remain 4096, so only a full
  // 64-bit comparison sees the change.
  config.maximumStorageSizeMB = 4096;
  config.minimumFreeSpaceMB = 512;
  config.storageValue1 = 7;
  config.storageValue2 = 8;
  config.optionalStorageCount = 100;
  config.storageValue3 = 2;
  return config;
}

// The edits are listed by hand, here and in the tests like it: a field added to a record is
// checked only once it has a sample value and an edit.
TEST(PublicRecordsTest, DeviceCapabilityComparesEveryField) {
  expectEveryFieldCounts<DeviceCapability>(
      sampleCapability(), {
                              {"supportsUHD", [](auto& r) { r.supportsUHD = false; }},
                              {"maxBitDepth", [](auto& r) { r.maxBitDepth = 16; }},
                              {"maxSampleRate", [](auto& r) { r.maxSampleRate = 44100; }},
                          });
}

// Each field of the nested capability is edited through the outer record, so comparing only some
// of them would be caught.
TEST(PublicRecordsTest, AudioAttributesCompareEveryFieldAndTheNestedCapability) {
  expectEveryFieldCounts<AudioAttributes>(
      sampleAttributes(),
      {
          {"audioQuality", [](auto& r) { r.audioQuality = PlayerAudioQuality::HD44; }},
          {"bitrate", [](auto& r) { r.bitrate = 320000; }},
          {"bitDepth", [](auto& r) { r.bitDepth = 24; }},
          {"sampleRate", [](auto& r) { r.sampleRate = 44100; }},
          {"bestAvailableBitDepth", [](auto& r) { r.bestAvailableBitDepth = 16; }},
          {"bestAvailableSampleRate", [](auto& r) { r.bestAvailableSampleRate = 192000; }},
          {"bestAvailableAudioQuality",
           [](auto& r) { r.bestAvailableAudioQuality = PlayerAudioQuality::UHD192; }},
          {"deviceCapability.supportsUHD", [](auto& r) { r.deviceCapability.supportsUHD = false; }},
          {"deviceCapability.maxBitDepth", [](auto& r) { r.deviceCapability.maxBitDepth = 32; }},
          {"deviceCapability.maxSampleRate",
           [](auto& r) { r.deviceCapability.maxSampleRate = 48000; }},
          {"downloadedTrack", [](auto& r) { r.downloadedTrack = false; }},
      });
}

TEST(PublicRecordsTest, DefaultAttributesAreAllZeroWithUnknownQuality) {
  // Declared without braces, so the zeros must come from the record itself: a plain int member
  // with no initialiser would hold an indeterminate value.
  const AudioAttributes attributes;
  EXPECT_EQ(attributes.audioQuality, PlayerAudioQuality::Unknown);
  EXPECT_EQ(attributes.bestAvailableAudioQuality, PlayerAudioQuality::Unknown);
  EXPECT_EQ(attributes.bitrate, 0);
  EXPECT_EQ(attributes.sampleRate, 0);
  EXPECT_FALSE(attributes.downloadedTrack);
  // Checks the nested record as a whole, so this line needs no change when a capability field is
  // added.
  EXPECT_TRUE(attributes.deviceCapability == DeviceCapability{});
}

// The edits are near misses: one digit, one letter's case, a trailing blank, an emptied string. A
// comparison that trimmed blanks or ignored case would fail.
TEST(PublicRecordsTest, ClientInfoComparesEveryStringCaseSensitively) {
  ClientInfo info;
  info.versionId = "1.2.3";
  info.osVersion = "Debian 12";
  info.deviceDescription = "desk";
  info.deviceCategory = "pc";
  expectEveryFieldCounts<ClientInfo>(
      info, {
                {"versionId", [](auto& r) { r.versionId = "1.2.4"; }},
                {"osVersion", [](auto& r) { r.osVersion = "debian 12"; }},
                {"deviceDescription", [](auto& r) { r.deviceDescription = "desk "; }},
                {"deviceCategory", [](auto& r) { r.deviceCategory.clear(); }},
            });
  // A string with an embedded NUL is longer, not equal.
  ClientInfo withNul = info;
  // The explicit length 3 keeps the NUL. Without it the constructor would stop there and give
  // "pc", equal to the original.
  withNul.deviceCategory = std::string("pc\0", 3);
  EXPECT_TRUE(withNul != info);
}

// The deviceTypeId edit changes "type" to "TYPE", so case counts here too.
TEST(PublicRecordsTest, VexlConfigComparesEveryFieldIncludingTheFlag) {
  expectEveryFieldCounts<VexlConfig>(
      sampleVexlConfig(), {
                              {"customerId", [](auto& r) { r.customerId.clear(); }},
                              {"deviceTypeId", [](auto& r) { r.deviceTypeId = "TYPE"; }},
                              {"deviceId", [](auto& r) { r.deviceId = "device2"; }},
                              {"appVersion", [](auto& r) { r.appVersion = "1.1"; }},
                              {"marketplaceId", [](auto& r) { r.marketplaceId = "other"; }},
                              {"musicTerritory", [](auto& r) { r.musicTerritory = "XX"; }},
                              {"flag", [](auto& r) { r.flag = false; }},
                          });
}

// The optional drmFolder has two edits, since a missing value and a different value are separate
// ways to be unequal. Two edits inside vexlConfig show that the nested record takes part; its
// other fields are covered by the test above.
TEST(PublicRecordsTest, PlayerConfigComparesEveryFieldIncludingReservedAndNestedConfig) {
  expectEveryFieldCounts<PlayerConfig>(
      samplePlayerConfig(),
      {
          {"configFilePath", [](auto& r) { r.configFilePath = "/etc/other.json"; }},
          {"vexlConfig.deviceId", [](auto& r) { r.vexlConfig.deviceId = "x"; }},
          {"vexlConfig.flag", [](auto& r) { r.vexlConfig.flag = false; }},
          {"backupExcludedPath", [](auto& r) { r.backupExcludedPath.clear(); }},
          {"drmFolder absent", [](auto& r) { r.drmFolder.reset(); }},
          {"drmFolder other", [](auto& r) { r.drmFolder = "/var/drm2"; }},
          {"streamingConcurrencyCheck", [](auto& r) { r.streamingConcurrencyCheck = false; }},
          {"storageFolder", [](auto& r) { r.storageFolder = "/tmp"; }},
          {"authStrategy", [](auto& r) { r.authStrategy = 0; }},
          {"reserved", [](auto& r) { r.reserved = 6; }},
      });
}

// The edit lists only ever make one side absent; here both are.
TEST(PublicRecordsTest, OptionalFieldsAbsentOnBothSidesAreEqual) {
  PlayerConfig a = samplePlayerConfig();
  PlayerConfig b = a;
  a.drmFolder.reset();
  b.drmFolder.reset();
  EXPECT_TRUE(a == b);

  // Present and empty is a value, not absence.
  PlayerConfig empty = a;
  // At this point a has no drmFolder, so an empty string is compared with no string at all.
  empty.drmFolder = std::string();
  EXPECT_TRUE(empty != a);
}

// The path list has three edits because each catches a different shortcut: absence, a changed last
// element at the same length, and an extra element after an unchanged beginning. Comparing sizes
// alone would miss the second, and comparing only the shared beginning would miss the third.
TEST(PublicRecordsTest, DownloadCoordinatorConfigComparesEveryField) {
  expectEveryFieldCounts<DownloadCoordinatorConfig>(
      sampleDownloadConfig(),
      {
          {"downloadStoragePath", [](auto& r) { r.downloadStoragePath = "/d"; }},
          {"primaryDownloadStoragePath", [](auto& r) { r.primaryDownloadStoragePath = "/p"; }},
          {"extraDownloadStoragePath absent", [](auto& r) { r.extraDownloadStoragePath.reset(); }},
          {"extraDownloadStoragePath other", [](auto& r) { r.extraDownloadStoragePath = "/e"; }},
          {"additionalDownloadStoragePaths absent",
           [](auto& r) { r.additionalDownloadStoragePaths.reset(); }},
          {"additionalDownloadStoragePaths element",
           [](auto& r) { r.additionalDownloadStoragePaths->back() = "/c"; }},
          {"additionalDownloadStoragePaths longer",
           [](auto& r) { r.additionalDownloadStoragePaths->push_back("/c"); }},
          {"optionalStorageValue absent", [](auto& r) { r.optionalStorageValue.reset(); }},
          // Differs only in the high 32 bits: the whole 64-bit value counts.
          {"optionalStorageValue high bits",
           [](auto& r) { r.optionalStorageValue = (int64_t{2} << 40); }},
          {"storageFlag", [](auto& r) { r.storageFlag = false; }},
          {"concurrentDownloadLimit", [](auto& r) { r.concurrentDownloadLimit = 4; }},
          {"alternateConcurrentDownloadLimit",
           [](auto& r) { r.alternateConcurrentDownloadLimit = 2; }},
          {"maximumStorageSizeMB", [](auto& r) { r.maximumStorageSizeMB += int64_t{1} << 32; }},
          {"minimumFreeSpaceMB", [](auto& r) { r.minimumFreeSpaceMB = 0; }},
          {"storageValue1", [](auto& r) { r.storageValue1 = 0; }},
          {"storageValue2", [](auto& r) { r.storageValue2 = 0; }},
          {"optionalStorageCount absent", [](auto& r) { r.optionalStorageCount.reset(); }},
          {"optionalStorageCount other", [](auto& r) { r.optionalStorageCount = 101; }},
          {"storageValue3", [](auto& r) { r.storageValue3 = 3; }},
      });
}

TEST(PublicRecordsTest, PathListsCompareInOrderAndAbsentDiffersFromEmpty) {
  DownloadCoordinatorConfig a = sampleDownloadConfig();
  // From here on only the path list changes on either side, so each result below depends on it
  // alone.
  DownloadCoordinatorConfig b = a;
  // The same two paths in the other order, so a comparison that treated the list as a set would
  // fail.
  b.additionalDownloadStoragePaths = std::vector<std::string>{"/b", "/a"};
  EXPECT_TRUE(a != b);

  a.additionalDownloadStoragePaths.reset();
  // One side has no list and the other an empty one. Treating absence as an empty list would
  // wrongly make them equal.
  b.additionalDownloadStoragePaths = std::vector<std::string>{};
  EXPECT_TRUE(a != b);

  b.additionalDownloadStoragePaths.reset();
  EXPECT_TRUE(a == b);

  // Two empty lists are equal, which completes the four pairings of absent and empty when taken
  // with the checks above.
  a.additionalDownloadStoragePaths = std::vector<std::string>{};
  b.additionalDownloadStoragePaths = std::vector<std::string>{};
  EXPECT_TRUE(a == b);
}

TEST(PlayerAudioQualityNamesTest, EveryQualityHasItsNameAndBack) {
  // The position in this table is the expected numeric value, so the order matters: a quality
  // inserted in the middle shifts all that follow and fails the loop.
  const std::vector<std::pair<PlayerAudioQuality, std::string>> table = {
      {PlayerAudioQuality::Unknown, "Unknown"}, {PlayerAudioQuality::Low, "Low"},
      {PlayerAudioQuality::Medium, "Medium"},   {PlayerAudioQuality::High, "High"},
      {PlayerAudioQuality::HD44, "HD44"},       {PlayerAudioQuality::HD48, "HD48"},
      {PlayerAudioQuality::HD96, "HD96"},       {PlayerAudioQuality::HD192, "HD192"},
      {PlayerAudioQuality::UHD44, "UHD44"},     {PlayerAudioQuality::UHD48, "UHD48"},
      {PlayerAudioQuality::UHD96, "UHD96"},     {PlayerAudioQuality::UHD192, "UHD192"},
  };
  for (size_t value = 0; value < table.size(); ++value) {
    const auto& [quality, name] = table[value];
    EXPECT_EQ(static_cast<int32_t>(quality), static_cast<int32_t>(value));
    EXPECT_EQ(toString(quality), name);
    // The parser returns an optional, and an empty one equals no quality, so an unrecognised name
    // fails here without being dereferenced.
    EXPECT_EQ(playerAudioQualityFromString(name), quality) << name;
  }
  // Repeats the step from HD to UHD with plain numbers: counting from Unknown at 0, HD44 is 4,
  // HD192 is 7 and UHD44 is 8.
  EXPECT_EQ(toString(static_cast<PlayerAudioQuality>(7)), "HD192");
  EXPECT_EQ(toString(static_cast<PlayerAudioQuality>(8)), "UHD44");
}

// The table ends with UHD192 at 11, so 12 is the first value past it.
TEST(PlayerAudioQualityNamesTest, ValuesOutsideTheTablePrintAsNumbersAndUnknownNamesFail) {
  // A number can never be read back as a quality, so it cannot pass for
  // "Unknown" in a storage key.
  EXPECT_EQ(toString(static_cast<PlayerAudioQuality>(12)), "12");
  // Tests the lower end as well, where a check of the upper bound alone would let a negative value
  // through.
  EXPECT_EQ(toString(static_cast<PlayerAudioQuality>(-1)), "-1");
  // Near misses in case and spacing, an empty name, and "12", the very text that toString gives
  // for 12. Each must yield no value; falling back to Unknown would fail the check too.
  for (const char* name : {"hd192", "UHD 44", "", "12", "Unknown ", "unknown"}) {
    EXPECT_FALSE(playerAudioQualityFromString(name).has_value()) << '"' << name << '"';
  }
}

}  // namespace
}  // namespace plenkor
