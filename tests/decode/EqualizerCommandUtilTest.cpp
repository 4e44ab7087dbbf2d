/*
 * Pins down the band presets of the equalizer and the exact command strings made from them. Most
 * tests take the bands of a default layout, apply or pass a list of gain and band pairs, and
 * compare the outcome with literal text. Gains are integers in hundredths of the printed unit and
 * are limited to the range from -1500 to 1500, both when stored in a band and when written into a
 * command. An init command describes each filter in a fixed order, and later change commands
 * address the filters by their number in that order.
 */
#include "decode/EqualizerCommandUtil.h"

#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plenkor {
namespace {

namespace Eq = EqualizerCommandUtil;

TEST(EqualizerCommandUtilTest, PresetLayouts) {
  struct Preset {
    int32_t layout;
    std::vector<int> frequencies;
    std::vector<float> widths;
  };
  const Preset presets[] = {
      {0, {60, 230, 910, 3600, 14000}, {42.4f, 162.6f, 643.5f, 2545.6f, 9899.5f}},
      {1,
       {32, 62, 125, 250, 500, 1000, 2000, 4000, 8000, 16000},
       {22.1f, 44.2f, 88.4f, 176.8f, 353.6f, 707.1f, 1412.2f, 2828.4f, 5656.9f, 11313.7f}},
  };
  for (const Preset& preset : presets) {
    SCOPED_TRACE(preset.layout);
    const EqualizerSettings settings = Eq::defaultSettings(preset.layout);
    EXPECT_EQ(settings.bandLayout, preset.layout);
    EXPECT_EQ(settings.minGain, -1500);
    EXPECT_EQ(settings.maxGain, 1500);
    ASSERT_EQ(settings.bands.size(), preset.frequencies.size());
    for (size_t i = 0; i < settings.bands.size(); ++i) {
      EXPECT_EQ(settings.bands[i].frequency, preset.frequencies[i]);
      // Compared exactly, without a tolerance, so the presets must hold the same float values as
      // this table.
      EXPECT_EQ(settings.bands[i].width, preset.widths[i]);
      EXPECT_EQ(settings.bands[i].gain, 0);
      EXPECT_EQ(settings.bands[i].bandIndex, static_cast<int8_t>(i));
    }
  }
}

// An unknown layout number is kept in the settings and still gets the gain limits; it just has no
// bands.
TEST(EqualizerCommandUtilTest, OtherLayoutsHaveNoBands) {
  for (int32_t layout : {7, 2, -1}) {
    const EqualizerSettings settings = Eq::defaultSettings(layout);
    EXPECT_TRUE(settings.bands.empty()) << layout;
    EXPECT_EQ(settings.bandLayout, layout);
    EXPECT_EQ(settings.minGain, -1500);
    EXPECT_EQ(settings.maxGain, 1500);
  }
}

TEST(EqualizerCommandUtilTest, ClampBandGainClampsAppliesValidEntriesAndReportsInvalidOnes) {
  std::vector<EqualizerBand> bands = Eq::defaultSettings(0).bands;
  // Each pair is a gain followed by a band index. 2000 for band 2 is limited to 1500, while band 9
  // does not exist among five. The result is false, yet the valid entry has been applied.
  EXPECT_FALSE(Eq::clampBandGain(bands, {{2000, 2}, {-100, 9}}));
  for (size_t i = 0; i < bands.size(); ++i) {
    EXPECT_EQ(bands[i].gain, i == 2 ? 1500 : 0) << i;
  }

  // Again one entry is applied, limited to -1500, and one is refused, this time for a negative
  // index.
  EXPECT_FALSE(Eq::clampBandGain(bands, {{-1600, 0}, {300, -1}}));
  EXPECT_EQ(bands[0].gain, -1500);

  // Later entries for a band win; a list of valid entries returns true.
  EXPECT_TRUE(Eq::clampBandGain(bands, {{100, 4}, {-250, 4}}));
  EXPECT_EQ(bands[4].gain, -250);
  // An empty list contains nothing invalid, so it counts as success.
  EXPECT_TRUE(Eq::clampBandGain(bands, {}));
}

// The arguments are channel, frequency, width and gain. The gain is limited first and then printed
// divided by 100 with two decimals: 350 gives 3.50 and -1600 gives -15.00. The case of -1 makes
// sure the sign survives when the whole part is zero. The closing bar lets entries be joined
// without a separator.
TEST(EqualizerCommandUtilTest, InitEntryFormatsChannelFrequencyWidthAndGain) {
  EXPECT_EQ(Eq::initEntry(0, 60, 42.4f, 0), "c0 f=60 w=42.4 g=0.00|");
  EXPECT_EQ(Eq::initEntry(1, 230, 162.6f, 350), "c1 f=230 w=162.6 g=3.50|");
  EXPECT_EQ(Eq::initEntry(0, 60, 42.4f, -1600), "c0 f=60 w=42.4 g=-15.00|");
  EXPECT_EQ(Eq::initEntry(2, 16000, 11313.7f, 1501), "c2 f=16000 w=11313.7 g=15.00|");
  EXPECT_EQ(Eq::initEntry(0, 2000, 1412.2f, -1), "c0 f=2000 w=1412.2 g=-0.01|");
}

// The bands form the outer loop and the channels the inner one. This order fixes the filter
// numbers that change commands use, so the two must be altered together.
TEST(EqualizerCommandUtilTest, InitCommandGroupsTheChannelsOfEachBand) {
  const std::vector<EqualizerBand> bands = Eq::defaultSettings(0).bands;
  const std::string command = Eq::initCommand(bands, 2);
  EXPECT_EQ(command,
            "c0 f=60 w=42.4 g=0.00|c1 f=60 w=42.4 g=0.00|"
            "c0 f=230 w=162.6 g=0.00|c1 f=230 w=162.6 g=0.00|"
            "c0 f=910 w=643.5 g=0.00|c1 f=910 w=643.5 g=0.00|"
            "c0 f=3600 w=2545.6 g=0.00|c1 f=3600 w=2545.6 g=0.00|"
            "c0 f=14000 w=9899.5 g=0.00|c1 f=14000 w=9899.5 g=0.00|");

  // No bands or no channels both mean no filters, and the command is then empty.
  EXPECT_EQ(Eq::initCommand({}, 2), "");
  EXPECT_EQ(Eq::initCommand(bands, 0), "");
}

TEST(EqualizerCommandUtilTest, InitCommandUsesTheStoredGainsClamped) {
  std::vector<EqualizerBand> bands = Eq::defaultSettings(0).bands;
  bands[1].gain = -1600;  // stored out of range by a caller
  const std::string command = Eq::initCommand(bands, 1);
  // The limit is applied again while formatting, so a band that was written directly without
  // clampBandGain still yields -15.00.
  EXPECT_NE(command.find("c0 f=230 w=162.6 g=-15.00|"), std::string::npos) << command;
}

TEST(EqualizerCommandUtilTest, ChangeCommandFormat) {
  const std::vector<EqualizerBand> bands = Eq::defaultSettings(0).bands;
  // Band 1 on channel 1 of a stereo graph is filter 3.
  EXPECT_EQ(Eq::changeCommand(bands[1], 350, 3), "3|f=230|w=162.6|g=3.50");
  // The gain argument is used, not the one stored in the band, and it is limited like the others.
  EXPECT_EQ(Eq::changeCommand(bands[0], -1600, 0), "0|f=60|w=42.4|g=-15.00");
}

TEST(EqualizerCommandUtilTest, ChangeCommandsNumberFiltersBandTimesChannelsPlusChannel) {
  const std::vector<EqualizerBand> bands = Eq::defaultSettings(0).bands;
  // With two channels, band 1 owns filters 1*2+0 and 1*2+1, so one entry yields commands for
  // filters 2 and 3.
  EXPECT_EQ(Eq::changeCommands(bands, {{350, 1}}, 2),
            (std::vector<std::string>{"2|f=230|w=162.6|g=3.50", "3|f=230|w=162.6|g=3.50"}));

  const std::vector<std::string> threeChannels = Eq::changeCommands(bands, {{100, 2}}, 3);
  ASSERT_EQ(threeChannels.size(), 3u);
  // Band 2 of a three-channel graph starts at filter 2*3, and its last channel is therefore 6+2.
  EXPECT_EQ(threeChannels[2], "8|f=910|w=643.5|g=1.00");

  // List order is kept; the gains come from the list, not from the bands.
  EXPECT_EQ(Eq::changeCommands(bands, {{-1600, 4}, {0, 0}}, 1),
            (std::vector<std::string>{"4|f=14000|w=9899.5|g=-15.00", "0|f=60|w=42.4|g=0.00"}));
}

TEST(EqualizerCommandUtilTest, ChangeCommandsSkipAndLogEntriesNamingNoBand) {
  LogLevelGuard levelGuard;
  // The message is logged at Debug level, so that level is set, and the capture started, before
  // the commands are built.
  Log::instance().setLogLevel(PlayerLogLevel::Debug);
  LogCapture capture;

  const std::vector<EqualizerBand> bands = Eq::defaultSettings(0).bands;
  // The indexes -1 and 5 lie just outside the five bands on either side. The valid entry comes
  // last, which shows that a bad entry is skipped and does not end the loop.
  const std::vector<std::string> commands =
      Eq::changeCommands(bands, {{100, -1}, {200, 5}, {300, 0}}, 2);
  EXPECT_EQ(commands, (std::vector<std::string>{"0|f=60|w=42.4|g=3.00", "1|f=60|w=42.4|g=3.00"}));

  const auto lines =
      capture.containing("Attempted to update EqualizerSettings that is out of index.");
  // One line is logged per skipped entry, not one per channel, although the graph has two
  // channels.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].message.find("Attempted to update EqualizerSettings that is out of index. "
                                  "BandList size:5 bandIndex:-1"),
            std::string::npos)
      << lines[0].message;
  EXPECT_NE(lines[1].message.find("BandList size:5 bandIndex:5"), std::string::npos)
      << lines[1].message;
  EXPECT_EQ(lines[0].level, PlayerLogLevel::Debug);
}

}  // namespace
}  // namespace plenkor
