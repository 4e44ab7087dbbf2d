/*
 * These tests follow a device mix format through the provider to an AudioOutputFormat, and from
 * there to the driver's AudioFormat and DeviceCapability. The main test is table driven: each row
 * gives a mix format, the expected output format or its absence, and the exact log lines in order.
 * Further tests check one format along the whole chain, the channel count and equality of
 * AudioOutputFormat, and the mapping from device sample formats to FFmpeg codes. The provider
 * tests need the log level at Info before the provider runs, because Info lines are part of what
 * is compared.
 */
#include "audio/AudioOutputFormatProviderImpl.h"
#include "decode/AudioDriver.h"
#include "decode/AudioOutputFormat.h"
#include "platform/audio/DeviceMixFormat.h"

#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace plenkor {
namespace {

using SubFormat = DeviceMixFormat::SubFormat;

// The defaults suit the plain PCM and float tags, where the rows give no mask or sub-format.
// Extensible rows pass both explicitly.
DeviceMixFormat mixFormat(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                          uint32_t mask = 0, SubFormat subFormat = SubFormat::kOther,
                          uint16_t validBits = 0) {
  DeviceMixFormat format;
  format.formatTag = tag;
  format.channels = channels;
  format.samplesPerSec = rate;
  format.bitsPerSample = bits;
  // Zero means "same as the container", so a row only names validBits when they differ, as with 24
  // valid bits in a 32-bit container.
  format.validBitsPerSample = validBits ? validBits : bits;
  format.channelMask = mask;
  format.subFormat = subFormat;
  return format;
}

constexpr uint16_t kExtensible = DeviceMixFormat::kTagExtensible;
constexpr uint16_t kPcm = DeviceMixFormat::kTagPcm;
constexpr uint16_t kFloat = DeviceMixFormat::kTagIeeeFloat;

// One table row: the input mix format and what the provider must answer and log for it. The
// expected sample rate has no field, as it is read from mix.
struct Case {
  const char* name;
  DeviceMixFormat mix;
  bool hasFormat;
  // This and the layout and channel count are compared only when hasFormat is true; rows without a
  // format fill them with None and zeros.
  AudioSampleFormat sampleFormat;
  uint64_t layout;
  int32_t channelCount;
  // Log lines in order (message texts after the "[file:line] " prefix).
  std::vector<std::string> logs;
  bool inconsistent;
};

class AudioOutputFormatProviderImplTest : public ::testing::Test {
 protected:
  // Most expected log lists hold Info lines, which a stricter level could filter out before they
  // are captured.
  void SetUp() override { Log::instance().setLogLevel(PlayerLogLevel::Info); }

  // Being a member, it is constructed before SetUp changes the level and destroyed after the test
  // body has finished.
  LogLevelGuard mLevelGuard;
};

// The trailing space belongs to the message; lines are compared as whole strings, so trimming it
// would break the rows that expect no format.
const char kUnknownFormat[] = "unknown sample format: AudioSampleFormat::kSampleFormatNone ";
const char kInconsistent[] =
    "The channel layout converted from WAVEFORMATEXTENSIBLE format was inconsistent with the "
    "number of audio channels";
const char kNotExtensible[] = "WAVEFORMATEXTENSIBLE format was not found in the format tag";

// Both numbers appear in decimal, and they differ when bits of the mask are dropped: mask 0x3003
// with layout 0x3 gives 12291 and 3.
std::string maskLine(uint32_t mask, uint64_t layout) {
  return "The channel bitmask from WAVEFORMATEXTENSIBLE format was: " + std::to_string(mask) +
         " and the av channel layout is " + std::to_string(layout);
}

// For PCM the container width picks the sample format, not the valid bits: 8, 16 and 32 give U8,
// S16 and S32, while 24 and 64 give no format. A rejected format logs the unknown-format error
// alone, without the channel count line, so the sample format has to be settled before any channel
// logging.
TEST_F(AudioOutputFormatProviderImplTest, MixFormatTable) {
  using F = AudioSampleFormat;
  // The last rows cover the mask. Its converted layout is kept if its bit count equals the channel
  // count: 0x107 has four bits for four channels, and 0x3003 is cut to 0x3, two bits for two.
  // Otherwise an error is logged and the default layout for the count is used: 0x7 has three bits
  // for two channels and becomes 0x3, while 0x1000 converts to 0 and becomes 0x4 for one channel.
  // Plain tags bring no mask, so two channels give 0x3 directly.
  const std::vector<Case> cases = {
      {"extensible float 48k stereo",
       mixFormat(kExtensible, 2, 48000, 32, 0x3, SubFormat::kIeeeFloat),
       true,
       F::kSampleFormatFloat,
       0x3,
       2,
       {"Detected 2 audio channels", maskLine(0x3, 0x3)},
       false},
      {"extensible PCM 24 valid bits in 32",
       mixFormat(kExtensible, 2, 96000, 32, 0x3, SubFormat::kPcm, 24),
       true,
       F::kSampleFormatS32,
       0x3,
       2,
       {"Detected 2 audio channels", maskLine(0x3, 0x3)},
       false},
      {"extensible PCM 16",
       mixFormat(kExtensible, 2, 44100, 16, 0x3, SubFormat::kPcm),
       true,
       F::kSampleFormatS16,
       0x3,
       2,
       {"Detected 2 audio channels", maskLine(0x3, 0x3)},
       false},
      {"extensible PCM 8",
       mixFormat(kExtensible, 1, 8000, 8, 0x4, SubFormat::kPcm),
       true,
       F::kSampleFormatU8,
       0x4,
       1,
       {"Detected 1 audio channels", maskLine(0x4, 0x4)},
       false},
      {"extensible PCM 24 container",
       mixFormat(kExtensible, 2, 48000, 24, 0x3, SubFormat::kPcm),
       false,
       F::kSampleFormatNone,
       0,
       0,
       {kUnknownFormat},
       false},
      {"extensible PCM 64 container",
       mixFormat(kExtensible, 2, 48000, 64, 0x3, SubFormat::kPcm),
       false,
       F::kSampleFormatNone,
       0,
       0,
       {kUnknownFormat},
       false},
      {"extensible float 64 container",
       mixFormat(kExtensible, 2, 48000, 64, 0x3, SubFormat::kIeeeFloat),
       true,
       F::kSampleFormatFloat,
       0x3,
       2,
       {"Detected 2 audio channels", maskLine(0x3, 0x3)},
       false},
      {"extensible other sub-format",
       mixFormat(kExtensible, 2, 48000, 32, 0x3, SubFormat::kOther),
       false,
       F::kSampleFormatNone,
       0,
       0,
       {kUnknownFormat},
       false},
      {"plain PCM 24",
       mixFormat(kPcm, 2, 48000, 24),
       false,
       F::kSampleFormatNone,
       0,
       0,
       {kUnknownFormat},
       false},
      {"plain PCM 16",
       mixFormat(kPcm, 2, 44100, 16),
       true,
       F::kSampleFormatS16,
       0x3,
       2,
       {"Detected 2 audio channels", kNotExtensible},
       false},
      {"plain float stereo",
       mixFormat(kFloat, 2, 48000, 32),
       true,
       F::kSampleFormatFloat,
       0x3,
       2,
       {"Detected 2 audio channels", kNotExtensible},
       false},
      {"unknown tag",
       mixFormat(0x0055, 2, 48000, 16),
       false,
       F::kSampleFormatNone,
       0,
       0,
       {kUnknownFormat},
       false},
      {"extensible 5.1",
       mixFormat(kExtensible, 6, 48000, 32, 0x3F, SubFormat::kIeeeFloat),
       true,
       F::kSampleFormatFloat,
       0x3F,
       6,
       {"Detected 6 audio channels", maskLine(0x3F, 0x3F)},
       false},
      {"mask with three positions for two channels",
       mixFormat(kExtensible, 2, 48000, 32, 0x7, SubFormat::kIeeeFloat),
       true,
       F::kSampleFormatFloat,
       0x3,
       2,
       {"Detected 2 audio channels", maskLine(0x7, 0x7), kInconsistent},
       true},
      {"front pair, centre and back centre",
       mixFormat(kExtensible, 4, 48000, 32, 0x107, SubFormat::kIeeeFloat),
       true,
       F::kSampleFormatFloat,
       0x107,
       4,
       {"Detected 4 audio channels", maskLine(0x107, 0x107)},
       false},
      {"only a position above top centre",
       mixFormat(kExtensible, 1, 48000, 32, 0x1000, SubFormat::kIeeeFloat),
       true,
       F::kSampleFormatFloat,
       0x4,
       1,
       {"Detected 1 audio channels", maskLine(0x1000, 0), kInconsistent},
       true},
      {"high bits dropped, rest consistent",
       mixFormat(kExtensible, 2, 48000, 32, 0x3003, SubFormat::kIeeeFloat),
       true,
       F::kSampleFormatFloat,
       0x3,
       2,
       {"Detected 2 audio channels", maskLine(0x3003, 0x3)},
       false},
  };

  for (const Case& c : cases) {
    // Adds the row's name to each failure inside the loop, which would otherwise show only the
    // shared line.
    SCOPED_TRACE(c.name);
    // What the provider logs itself, as it answers on this thread.
    LogCapture capture(LogCapture::Origin::kThisThread);
    // Constructed after the capture has started, so lines logged by the constructor would count as
    // well as those from getOutputFormat.
    const AudioOutputFormatProviderImpl provider(c.mix);
    const std::optional<AudioOutputFormat> format = provider.getOutputFormat();
    // A mismatch here is fatal and ends the test, so later rows do not run; the EXPECT checks
    // below let the loop go on.
    ASSERT_EQ(format.has_value(), c.hasFormat);
    if (format) {
      EXPECT_EQ(format->getSampleRate(), c.mix.samplesPerSec);
      EXPECT_EQ(format->getSampleFormat(), c.sampleFormat);
      EXPECT_EQ(format->getChannelLayout(), c.layout);
      EXPECT_EQ(format->getChannelCount(), c.channelCount);
    }

    std::vector<std::string> messages;
    for (const CapturedRecord& record : capture.records()) {
      messages.push_back(textOf(record));
      // The level is not stored in the rows but follows from the text: these two messages must be
      // errors and everything else Info.
      const bool isError = messages.back() == kUnknownFormat || messages.back() == kInconsistent;
      EXPECT_EQ(record.level, isError ? PlayerLogLevel::Error : PlayerLogLevel::Info)
          << messages.back();
    }
    // Comparing whole vectors catches a missing, extra or reordered line as well as a changed
    // text.
    EXPECT_EQ(messages, c.logs);
  }
}

// Walks one format through every conversion: extensible float becomes kSampleFormatFloat, then
// FFmpeg code 3, whose four-byte samples report a depth of 24, and with 48000 Hz that is enough
// for UHD.
TEST_F(AudioOutputFormatProviderImplTest, FormatTextAndDeviceCapabilityOfFloatStereo) {
  const AudioOutputFormatProviderImpl provider(
      mixFormat(kExtensible, 2, 48000, 32, 0x3, SubFormat::kIeeeFloat));
  const std::optional<AudioOutputFormat> format = provider.getOutputFormat();
  ASSERT_TRUE(format.has_value());
  // The text shows the layout mask as a plain number and leaves out the sample format.
  EXPECT_EQ(format->toString(), "sampleRate: 48000 channelLayout: 3 channelCount: 2");

  const AudioDriver::AudioFormat driverFormat = AudioDriver::AudioFormat::fromOutputFormat(*format);
  EXPECT_EQ(driverFormat.sampleRate, 48000u);
  EXPECT_EQ(driverFormat.channelLayout, 0x3u);
  EXPECT_EQ(driverFormat.sampleFormat, 3);  // FFmpeg's FLT
  EXPECT_EQ(driverFormat.channelCount, 2u);
  const DeviceCapability capability = driverFormat.toDeviceCapability();
  EXPECT_EQ(capability.maxBitDepth, 24);
  EXPECT_EQ(capability.maxSampleRate, 48000u);
  EXPECT_TRUE(capability.supportsUHD);
}

// The constructor takes no channel count; it comes from the bits set in the mask, so 0x3 gives 2,
// 0x3F gives 6 and an empty mask gives 0.
TEST(AudioOutputFormatTest, ChannelCountComesFromTheLayoutAndEqualityUsesEveryField) {
  const AudioOutputFormat stereo(48000, 0x3, AudioSampleFormat::kSampleFormatFloat);
  EXPECT_EQ(stereo.getChannelCount(), 2);
  EXPECT_EQ(AudioOutputFormat(48000, 0x3F, AudioSampleFormat::kSampleFormatFloat).getChannelCount(),
            6);
  EXPECT_EQ(AudioOutputFormat(48000, 0, AudioSampleFormat::kSampleFormatFloat).getChannelCount(),
            0);

  EXPECT_TRUE(stereo == AudioOutputFormat(48000, 0x3, AudioSampleFormat::kSampleFormatFloat));
  EXPECT_TRUE(stereo != AudioOutputFormat(44100, 0x3, AudioSampleFormat::kSampleFormatFloat));
  // A different mask also changes the derived count, here three bits against two.
  EXPECT_TRUE(stereo != AudioOutputFormat(48000, 0x7, AudioSampleFormat::kSampleFormatFloat));
  EXPECT_TRUE(stereo != AudioOutputFormat(48000, 0x3, AudioSampleFormat::kSampleFormatS16));
}

TEST(AudioOutputFormatTest, EveryDeviceSampleFormatMapsToItsFFmpegCode) {
  // The codes are written out as numbers instead of being taken from kSampleFormatTable, so an
  // accidental edit there shows up as a mismatch.
  const std::vector<std::pair<AudioSampleFormat, int32_t>> table = {
      {AudioSampleFormat::kSampleFormatNone, -1},
      {AudioSampleFormat::kSampleFormatU8, 0},
      {AudioSampleFormat::kSampleFormatS16, 1},
      {AudioSampleFormat::kSampleFormatS32, 2},
      {AudioSampleFormat::kSampleFormatFloat, 3},
      {AudioSampleFormat::kSampleFormatDouble, 4},
      {AudioSampleFormat::kSampleFormatU8Planar, 5},
      {AudioSampleFormat::kSampleFormatS16Planar, 6},
      {AudioSampleFormat::kSampleFormatS32Planar, 7},
      {AudioSampleFormat::kSampleFormatFloatPlanar, 8},
      {AudioSampleFormat::kSampleFormatDoublePlanar, 9},
      {AudioSampleFormat::kSampleFormatS64, 10},
  };
  // The loop only visits the rows listed here; the size check makes an entry added to
  // kSampleFormatTable fail until it gets a row too.
  EXPECT_EQ(kSampleFormatTable.size(), table.size());
  for (const auto& [deviceFormat, code] : table) {
    EXPECT_EQ(kSampleFormatTable.at(deviceFormat), code) << static_cast<int>(deviceFormat);
    const AudioOutputFormat format(44100, 0x3, deviceFormat);
    // Checks the conversion as well as the table, so both must agree on each code.
    EXPECT_EQ(AudioDriver::AudioFormat::fromOutputFormat(format).sampleFormat, code);
  }
  // None is a listed value and converts to -1 without an exception, whereas a value that has no
  // entry must throw rather than fall back to -1.
  const AudioOutputFormat outsideTable(44100, 0x3, static_cast<AudioSampleFormat>(12));
  EXPECT_THROW(AudioDriver::AudioFormat::fromOutputFormat(outsideTable), std::out_of_range);
}

}  // namespace
}  // namespace plenkor
