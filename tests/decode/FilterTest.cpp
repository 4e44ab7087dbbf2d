#include "audio/Filter.h"

#include "audio/EqualizerCommandUtil.h"
#include "DecodeMedia.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"
#include "support/ScopedSettings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace plenkor {
namespace {

using test::frameRms;
using test::makeSineFrame;

AudioDriver::AudioFormat floatStereo(uint64_t rate) {
  AudioDriver::AudioFormat format;
  format.sampleRate = rate;
  format.channelLayout = AV_CH_LAYOUT_STEREO;
  format.sampleFormat = AV_SAMPLE_FMT_FLTP;
  format.channelCount = 2;
  return format;
}

struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override { Log::instance().setLogLevel(PlayerLogLevel::Trace); }

  // Pushes `count` frames of a tone and collects what comes out; with
  // `finish` the filter is flushed and drained to the end.
  std::vector<FramePtr> run(Filter& filter, int rate, int count, int samplesPerFrame,
                            double frequency, bool finish) {
    std::vector<FramePtr> out;
    for (int i = 0; i < count; ++i) {
      FramePtr in(makeSineFrame(rate, 2, samplesPerFrame,
                                static_cast<int64_t>(mPts), 0.25, frequency));
      mPts += samplesPerFrame;
      EXPECT_TRUE(filter.addFrame(in.get()));
      drain(filter, out);
    }
    if (finish) {
      EXPECT_TRUE(filter.flush());
      drain(filter, out);
    }
    return out;
  }

  void drain(Filter& filter, std::vector<FramePtr>& out) {
    while (true) {
      FramePtr frame(av_frame_alloc());
      if (!filter.getFrame(frame.get())) break;
      out.push_back(std::move(frame));
    }
  }

  static double rmsOf(const std::vector<FramePtr>& frames, size_t from) {
    double sum = 0;
    size_t count = 0;
    for (size_t i = from; i < frames.size(); ++i) {
      const double rms = frameRms(*frames[i]);
      sum += rms * rms * frames[i]->nb_samples;
      count += frames[i]->nb_samples;
    }
    return count == 0 ? 0 : std::sqrt(sum / count);
  }

  LogLevelGuard levelGuard;
  int64_t mPts = 0;
};

TEST_F(FilterTest, FramesHaveTheFixedDurationAtEveryRateExceptTheLast) {
  const struct {
    int rate;
    int expected;
  } cases[] = {{44100, 1024}, {48000, 1114}, {96000, 2229}};
  for (const auto& c : cases) {
    Filter filter(Filter::kAllStages, EqualizerCommandUtil::defaultSettings(0), 0, 0);
    filter.reinitialize(floatStereo(c.rate), std::nullopt);
    ASSERT_TRUE(filter.isReady());
    mPts = 0;
    const int pushed = 10 * 1000 + 7;  // 10 frames of 1000 and 7 more samples
    auto frames = run(filter, c.rate, 10, 1000, 440, false);
    FramePtr tail(makeSineFrame(c.rate, 2, 7, mPts, 0.25, 440));
    ASSERT_TRUE(filter.addFrame(tail.get()));
    ASSERT_TRUE(filter.flush());
    drain(filter, frames);
    EXPECT_TRUE(filter.reachedEndOfStream());
    ASSERT_GE(frames.size(), 2u);
    int total = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      if (i + 1 < frames.size()) {
        EXPECT_EQ(frames[i]->nb_samples, c.expected) << c.rate;
      }
      EXPECT_EQ(frames[i]->format, AV_SAMPLE_FMT_FLTP);
      EXPECT_EQ(frames[i]->sample_rate, c.rate);
      total += frames[i]->nb_samples;
    }
    EXPECT_LT(frames.back()->nb_samples, c.expected);
    EXPECT_EQ(total, pushed);
  }
}

TEST_F(FilterTest, FrameSizeFollowsTheSetting) {
  test::ScopedSettings settings(R"({"zarnel":{"frameQueue":{"frameSize":512}}})");
  Filter filter(Filter::kAllStages, EqualizerCommandUtil::defaultSettings(0), 0, 0);
  filter.reinitialize(floatStereo(48000), std::nullopt);
  auto frames = run(filter, 48000, 4, 1000, 440, true);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0]->nb_samples, 557);
}

TEST_F(FilterTest, ConvertsToTheOutputSampleFormat) {
  AudioDriver::AudioFormat format = floatStereo(44100);
  format.sampleFormat = AV_SAMPLE_FMT_S16;
  Filter filter(Filter::kAllStages, EqualizerCommandUtil::defaultSettings(0), 0, 0);
  filter.reinitialize(format, std::nullopt);
  // The graph's input is the format too; feed it s16 frames made by hand.
  FramePtr in(av_frame_alloc());
  in->format = AV_SAMPLE_FMT_S16;
  in->sample_rate = 44100;
  in->nb_samples = 2048;
  in->pts = 0;
  av_channel_layout_default(&in->ch_layout, 2);
  ASSERT_GE(av_frame_get_buffer(in.get(), 0), 0);
  auto* samples = reinterpret_cast<int16_t*>(in->data[0]);
  for (int i = 0; i < 2048 * 2; ++i) samples[i] = static_cast<int16_t>((i % 200) * 100 - 10000);
  ASSERT_TRUE(filter.addFrame(in.get()));
  FramePtr out(av_frame_alloc());
  ASSERT_TRUE(filter.getFrame(out.get()));
  EXPECT_EQ(out->format, AV_SAMPLE_FMT_S16);
  EXPECT_EQ(out->nb_samples, 1024);
  EXPECT_EQ(out->ch_layout.nb_channels, 2);
}

TEST_F(FilterTest, LoudnessGainOnlyLowersLoudTracks) {
  const struct {
    std::optional<double> measured;
    const char* text;
  } cases[] = {{std::nullopt, "0dB"}, {-20.0, "0dB"}, {-14.0, "0dB"},
               {-9.5, "-4.5dB"},      {-10.5, "-3.5dB"}};
  for (const auto& c : cases) EXPECT_EQ(Filter::loudnessVolumeText(c.measured), c.text);

  test::ScopedSettings settings(R"({"zarnel":{"device":{"targetLoudnessLUFS":-20.0}}})");
  EXPECT_EQ(Filter::loudnessVolumeText(-14.0), "-6dB");
  settings.load(R"({"zarnel":{"device":{"targetLoudnessLUFS":-2.1}}})");
  EXPECT_EQ(Filter::loudnessVolumeText(0.0), "-2.1000000000000001dB");
}

TEST_F(FilterTest, LoudnessVolumeChangesTheRunningGraph) {
  Filter filter(Filter::kAllStages, EqualizerCommandUtil::defaultSettings(0), 0, 0);
  filter.reinitialize(floatStereo(44100), std::nullopt);
  const double before = rmsOf(run(filter, 44100, 20, 1024, 1000, false), 2);
  filter.setLoudnessVolume(-8.0);  // 6 dB louder than the target: halves the level
  const double after = rmsOf(run(filter, 44100, 20, 1024, 1000, false), 4);
  EXPECT_NEAR(after / before, std::pow(10.0, -6.0 / 20.0), 0.02);

  // A graph built with a measured loudness starts lowered.
  Filter quieter(Filter::kAllStages, EqualizerCommandUtil::defaultSettings(0), 0, 0);
  quieter.reinitialize(floatStereo(44100), -8.0);
  mPts = 0;
  const double built = rmsOf(run(quieter, 44100, 20, 1024, 1000, false), 2);
  EXPECT_NEAR(built / before, std::pow(10.0, -6.0 / 20.0), 0.02);
}

TEST_F(FilterTest, BassAndTrebleCommandsChangeTheOutputWithoutARebuild) {
  Filter filter(Filter::kAllStages, EqualizerCommandUtil::defaultSettings(0), 0, 0);
  filter.reinitialize(floatStereo(44100), std::nullopt);
  const double lowFlat = rmsOf(run(filter, 44100, 20, 1024, 60, false), 4);
  LogCapture log;
  ASSERT_TRUE(filter.setBassGain(1200));
  EXPECT_EQ(log.containing("Update bass command success, gain: 1200").size(), 1u);
  const double lowBoosted = rmsOf(run(filter, 44100, 30, 1024, 60, false), 10);
  EXPECT_GT(lowBoosted / lowFlat, 2.5);  // about +12 dB at 60 Hz

  const double highFlat = rmsOf(run(filter, 44100, 20, 1024, 10000, false), 4);
  ASSERT_TRUE(filter.setTrebleGain(-1200));
  const double highCut = rmsOf(run(filter, 44100, 30, 1024, 10000, false), 10);
  EXPECT_LT(highCut / highFlat, 0.4);
}

TEST_F(FilterTest, ToneGainsAreClampedAndStartAsWholeDecibels) {
  Filter filter(Filter::kAllStages, EqualizerCommandUtil::defaultSettings(0), 0, 0);
  filter.reinitialize(floatStereo(44100), std::nullopt);
  LogCapture log;
  EXPECT_TRUE(filter.setBassGain(2500));
  EXPECT_EQ(filter.getBassGain(), 2000);
  EXPECT_EQ(log.containing("Update bass command success, gain: 2000").size(), 1u);
  EXPECT_TRUE(filter.setTrebleGain(-2600));
  EXPECT_EQ(filter.getTrebleGain(), -2000);

  // 350 starts a new graph at 3 dB, not 3.5: compare with a graph set to
  // 3 dB and to 3.5 dB at run time.
  auto lowLevel = [this](int32_t builtGain, std::optional<int32_t> runtimeGain) {
    Filter f(Filter::kBass, EqualizerSettings{}, builtGain, 0);
    f.reinitialize(floatStereo(44100), std::nullopt);
    if (runtimeGain) {
      EXPECT_TRUE(f.setBassGain(*runtimeGain));
    }
    mPts = 0;
    return rmsOf(run(f, 44100, 30, 1024, 50, false), 10);
  };
  const double built350 = lowLevel(350, std::nullopt);
  EXPECT_NEAR(built350, lowLevel(300, std::nullopt), 1e-6);
  EXPECT_GT(lowLevel(0, 350), built350 * 1.02);
}

TEST_F(FilterTest, ChangesBeforeTheFirstGraphAreStoredAndUsedByIt) {
  Filter filter(Filter::kAllStages, EqualizerCommandUtil::defaultSettings(0), 0, 0);
  LogCapture log;
  EXPECT_FALSE(filter.isReady());
  EXPECT_TRUE(filter.setBassGain(900));
  EXPECT_TRUE(filter.setTrebleGain(-300));
  EXPECT_TRUE(filter.setEqualizerSettings({{600, 1}}));
  EXPECT_EQ(log.containing("Attempting to update bass filter before initialization.").size(), 1u);
  EXPECT_EQ(log.containing("Attempting to update treble filter before initialization.").size(),
            1u);
  EXPECT_EQ(log.containing("Attempting to update equalizer filter before initialization.").size(),
            1u);
  EXPECT_EQ(filter.getEqualizerSettings().bands.at(1).gain, 600);

  filter.reinitialize(floatStereo(44100), std::nullopt);
  ASSERT_TRUE(filter.isReady());
  const auto init = log.containing("equalizer init command: ");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_NE(init[0].message.find(
                EqualizerCommandUtil::initCommand(filter.getEqualizerSettings().bands, 2)),
            std::string::npos);
  // The bass stage came up at 9 dB: a low tone is clearly louder than flat.
  const double boosted = rmsOf(run(filter, 44100, 30, 1024, 50, false), 10);
  Filter flat(Filter::kAllStages, EqualizerCommandUtil::defaultSettings(0), 0, 0);
  flat.reinitialize(floatStereo(44100), std::nullopt);
  mPts = 0;
  const double level = rmsOf(run(flat, 44100, 30, 1024, 50, false), 10);
  EXPECT_GT(boosted / level, 2.0);
}

TEST_F(FilterTest, EqualizerChangesApplyValidEntriesAndReportUnknownBands) {
  const EqualizerSettings settings = EqualizerCommandUtil::defaultSettings(0);
  ASSERT_FALSE(settings.bands.empty());
  Filter filter(Filter::kAllStages, settings, 0, 0);
  filter.reinitialize(floatStereo(44100), std::nullopt);
  const EqualizerBand& band = settings.bands.at(2);
  const double frequency = band.frequency;
  const double flat = rmsOf(run(filter, 44100, 20, 1024, frequency, false), 4);

  LogCapture log;
  EXPECT_FALSE(filter.setEqualizerSettings({{1200, 2}, {500, 99}}));
  EXPECT_EQ(filter.getEqualizerSettings().bands.at(2).gain, 1200);
  EXPECT_EQ(log.containing("Update anequalizer command success").size(), 2u);  // two channels
  const double boosted = rmsOf(run(filter, 44100, 30, 1024, frequency, false), 10);
  EXPECT_GT(boosted / flat, 2.5);
}

TEST_F(FilterTest, EndOfStreamStaysAfterARebuild) {
  Filter filter(Filter::kAllStages, EqualizerCommandUtil::defaultSettings(0), 0, 0);
  filter.reinitialize(floatStereo(44100), std::nullopt);
  LogCapture log;
  run(filter, 44100, 2, 1024, 440, true);
  EXPECT_TRUE(filter.reachedEndOfStream());
  EXPECT_EQ(log.containing("Could not get frame: EOF").size(), 1u);
  filter.reinitialize(floatStereo(48000), std::nullopt);
  EXPECT_TRUE(filter.isReady());
  EXPECT_TRUE(filter.reachedEndOfStream());
}

TEST_F(FilterTest, WithoutAGraphFramesAreRefusedAndNothingCrashes) {
  Filter filter(Filter::kAllStages, EqualizerCommandUtil::defaultSettings(0), 0, 0);
  FramePtr frame(makeSineFrame(44100, 2, 64, 0, 0.1, 440));
  LogCapture log;
  EXPECT_FALSE(filter.addFrame(frame.get()));
  EXPECT_FALSE(filter.flush());
  EXPECT_FALSE(filter.getFrame(frame.get()));
  filter.setLoudnessVolume(-9.5);
  EXPECT_EQ(log.containing("Could not send update volume command to filter graph").size(), 1u);
}

TEST_F(FilterTest, AnUnusableFormatThrowsAndAValidOneStillBuildsAfterwards) {
  Filter filter(Filter::kAllStages, EqualizerCommandUtil::defaultSettings(0), 0, 0);
  AudioDriver::AudioFormat bad = floatStereo(44100);
  bad.sampleFormat = 1000;
  EXPECT_THROW(filter.reinitialize(bad, std::nullopt), std::runtime_error);
  EXPECT_FALSE(filter.isReady());
  filter.reinitialize(floatStereo(44100), std::nullopt);
  EXPECT_TRUE(filter.isReady());
}

}  // namespace
}  // namespace plenkor
