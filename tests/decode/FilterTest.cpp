/*
 * Drives Filter with generated tones and judges it by what comes out: frame sizes, levels, exact
 * samples and log lines. A test builds a Filter, calls reinitialize to make its graph, then pushes
 * frames through run, which drains the output after each push. Gains can be given to the
 * constructor or changed while frames flow, and both ways are compared, in places with a plain
 * FFmpeg graph as the reference. The fixture's mPts carries on from run to run so that one filter
 * sees one unbroken stream; tests set it back to 0 before they feed a second filter.
 */
#include "decode/Filter.h"

#include "FilterGraph.h"
#include "decode/EqualizerCommandUtil.h"
#include "decode/FilterLibrary.h"
#include "support/DecodeMedia.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"
#include "support/ScopedSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace plenkor {
namespace {

using test::frameRms;
using test::makeSineFrame;

// Planar float matches how samplesOf reads frames, one plane per channel. channelLayout and
// channelCount describe the same two channels and must be changed together.
AudioDriver::AudioFormat floatStereo(uint64_t rate) {
  AudioDriver::AudioFormat format;
  format.sampleRate = rate;
  format.channelLayout = AV_CH_LAYOUT_STEREO;
  format.sampleFormat = AV_SAMPLE_FMT_FLTP;
  format.channelCount = 2;
  return format;
}

struct FrameFree {
  // av_frame_free wants the address of the pointer and clears it; here that is the parameter's
  // copy, which is enough because unique_ptr drops its own.
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

class FilterTest : public ::testing::Test {
 protected:
  // Many tests count log lines of different levels, so the level is opened up before each one.
  void SetUp() override { Log::instance().setLogLevel(PlayerLogLevel::Trace); }

  // Pushes `count` frames of a tone and collects what comes out; with
  // `finish` the filter is flushed and drained to the end.
  std::vector<FramePtr> run(Filter& filter, int rate, int count, int samplesPerFrame,
                            double frequency, bool finish) {
    std::vector<FramePtr> out;
    for (int i = 0; i < count; ++i) {
      FramePtr in(
          makeSineFrame(rate, 2, samplesPerFrame, static_cast<int64_t>(mPts), 0.25, frequency));
      // The timestamp counts samples, as the next frame begins where this one ends.
      mPts += samplesPerFrame;
      EXPECT_TRUE(filter.addFrame(in.get()));
      // Draining after each push keeps the output of one run out of the next, apart from samples
      // still held back to fill a frame.
      drain(filter, out);
    }
    if (finish) {
      // Samples too few for a full frame come out only after the flush, so a test that compares
      // totals needs `finish`.
      EXPECT_TRUE(filter.flush());
      drain(filter, out);
    }
    return out;
  }

  // Stops at the first refusal, whether the filter wants more input or has ended;
  // reachedEndOfStream tells the two apart. Each attempt uses a new frame, and the one that stays
  // empty is freed on the way out.
  void drain(Filter& filter, std::vector<FramePtr>& out) {
    while (true) {
      FramePtr frame(av_frame_alloc());
      if (!filter.getFrame(frame.get())) break;
      out.push_back(std::move(frame));
    }
  }

  // Leaves out the first `from` frames, where a changed filter may still be settling. The result
  // is 0 if no frames remain.
  static double rmsOf(const std::vector<FramePtr>& frames, size_t from) {
    double sum = 0;
    size_t count = 0;
    for (size_t i = from; i < frames.size(); ++i) {
      const double rms = frameRms(*frames[i]);
      // Squares are weighted by frame length, since the last frame can be shorter. 1024 samples at
      // 0.2 and 512 at 0.1 give sqrt(46.08 / 1536), about 0.173, where a plain average would say
      // 0.15.
      sum += rms * rms * frames[i]->nb_samples;
      count += frames[i]->nb_samples;
    }
    return count == 0 ? 0 : std::sqrt(sum / count);
  }

  LogLevelGuard levelGuard;
  int64_t mPts = 0;
};

// Every sample of a run of planar float frames, channel after channel within
// each frame, frame after frame.
std::vector<float> samplesOf(const std::vector<FramePtr>& frames) {
  std::vector<float> samples;
  for (const FramePtr& frame : frames) {
    for (int c = 0; c < frame->ch_layout.nb_channels; ++c) {
      const auto* plane = reinterpret_cast<const float*>(frame->extended_data[c]);
      samples.insert(samples.end(), plane, plane + frame->nb_samples);
    }
  }
  return samples;
}

float largestDifference(const std::vector<float>& a, const std::vector<float>& b) {
  // Different lengths start at 1.0, so they fail a small tolerance even when the shared part
  // agrees.
  float largest = a.size() == b.size() ? 0.0f : 1.0f;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    largest = std::max(largest, std::abs(a[i] - b[i]));
  return largest;
}

// A stage that is in the graph from the start, at its neutral setting, in a
// graph of FFmpeg's own: what a stage switched on at run time must sound like.
class ReferenceStage {
 public:
  // The time base of 1/44100 makes a pts a sample count. The closing aformat brings the samples
  // back to planar float, because a stage may work in another format and samplesOf reads floats.
  explicit ReferenceStage(const std::string& stage)
      : mGraph(
            "abuffer=sample_rate=44100:sample_fmt=fltp:channel_layout=stereo:time_base=1/44100," +
            stage + ",aformat=sample_fmts=fltp,abuffersink") {}

  bool ready() const { return mGraph.ready(); }
  bool send(const char* target, const char* command, const std::string& argument) {
    return mGraph.send(target, command, argument);
  }
  // The caller keeps pts, so a command can be sent between two calls without a break in the
  // stream.
  void run(int64_t& pts, int count, double frequency, std::vector<FramePtr>& out) {
    for (int i = 0; i < count; ++i) {
      FramePtr in(makeSineFrame(44100, 2, 1024, pts, 0.25, frequency));
      pts += 1024;
      // A failed ASSERT leaves only this function; the caller then sees too few frames.
      ASSERT_GE(mGraph.add(in.get()), 0);
      for (;;) {
        FramePtr frame(av_frame_alloc());
        if (mGraph.get(frame.get()) < 0) break;
        out.push_back(std::move(frame));
      }
    }
  }

 private:
  test::FilterGraph mGraph;
};

TEST_F(FilterTest, FramesHaveTheFixedDurationAtEveryRateExceptTheLast) {
  const struct {
    int rate;
    // The size is 1024 samples at 44100 Hz scaled to the rate and cut to a whole number: 1024 *
    // 48000 / 44100 = 1114.6 gives 1114, and 96000 Hz gives 2229.
    int expected;
  } cases[] = {{44100, 1024}, {48000, 1114}, {96000, 2229}};
  for (const auto& c : cases) {
    Filter filter(Filter::kAllStages, EqualizerCommandUtil::defaultSettings(0), 0, 0);
    filter.reinitialize(floatStereo(c.rate), std::nullopt);
    ASSERT_TRUE(filter.isReady());
    mPts = 0;
    const int pushed = 10 * 1000 + 7;  // 10 frames of 1000 and 7 more samples
    // Not finished yet, because the 7 extra samples must go in before the flush.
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
    // The rest is never a full frame here: at 44100 Hz, 10007 samples are 9 frames of 1024 and 791
    // more.
    EXPECT_LT(frames.back()->nb_samples, c.expected);
    // Nothing may be lost or padded: the total equals the samples pushed.
    EXPECT_EQ(total, pushed);
  }
}

TEST_F(FilterTest, FrameSizeFollowsTheSetting) {
  // The settings are in place before the filter is constructed, so they hold for the constructor
  // and for reinitialize alike.
  test::ScopedSettings settings(R"({"zarnel":{"frameQueue":{"frameSize":512}}})");
  Filter filter(Filter::kAllStages, EqualizerCommandUtil::defaultSettings(0), 0, 0);
  filter.reinitialize(floatStereo(48000), std::nullopt);
  auto frames = run(filter, 48000, 4, 1000, 440, true);
  ASSERT_GE(frames.size(), 2u);
  // 512 * 48000 / 44100 = 557.3, cut to 557.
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
  // The format, sample count and layout must be set before this call, which works out the buffer
  // size from them.
  ASSERT_GE(av_frame_get_buffer(in.get(), 0), 0);
  auto* samples = reinterpret_cast<int16_t*>(in->data[0]);
  // S16 is interleaved, so data[0] holds both channels, 2048 * 2 values. The ramp runs from -10000
  // to 9900 and stays within 16 bits.
  for (int i = 0; i < 2048 * 2; ++i) samples[i] = static_cast<int16_t>((i % 200) * 100 - 10000);
  // 2048 samples are two full output frames, so one can be fetched without a flush.
  ASSERT_TRUE(filter.addFrame(in.get()));
  FramePtr out(av_frame_alloc());
  ASSERT_TRUE(filter.getFrame(out.get()));
  EXPECT_EQ(out->format, AV_SAMPLE_FMT_S16);
  EXPECT_EQ(out->nb_samples, 1024);
  EXPECT_EQ(out->ch_layout.nb_channels, 2);
}

TEST_F(FilterTest, LoudnessGainOnlyLowersLoudTracks) {
  // The gain is the target minus the measured loudness and is never above 0. The default target
  // these cases imply is -14: -14 - (-9.5) = -4.5, while -20 would need +6 and stays at 0. An
  // unmeasured track is left as it is.
  const struct {
    std::optional<double> measured;
    const char* text;
  } cases[] = {
      {std::nullopt, "0dB"}, {-20.0, "0dB"}, {-14.0, "0dB"}, {-9.5, "-4.5dB"}, {-10.5, "-3.5dB"}};
  for (const auto& c : cases) EXPECT_EQ(Filter::loudnessVolumeText(c.measured), c.text);

  test::ScopedSettings settings(R"({"zarnel":{"device":{"targetLoudnessLUFS":-20.0}}})");
  EXPECT_EQ(Filter::loudnessVolumeText(-14.0), "-6dB");
  settings.load(R"({"zarnel":{"device":{"targetLoudnessLUFS":-2.1}}})");
  // The text has 17 significant digits, so -2.1, which has no exact binary form, shows its
  // rounding, while -4.5 is exact and stays short.
  EXPECT_EQ(Filter::loudnessVolumeText(0.0), "-2.1000000000000001dB");
}

TEST_F(FilterTest, LoudnessVolumeChangesTheRunningGraph) {
  Filter filter(Filter::kAllStages, EqualizerCommandUtil::defaultSettings(0), 0, 0);
  filter.reinitialize(floatStereo(44100), std::nullopt);
  const double before = rmsOf(run(filter, 44100, 20, 1024, 1000, false), 2);
  // -14 - (-8) = -6 dB, a factor of 0.501.
  filter.setLoudnessVolume(-8.0);  // 6 dB louder than the target: halves the level
  const double after = rmsOf(run(filter, 44100, 20, 1024, 1000, false), 4);
  EXPECT_NEAR(after / before, std::pow(10.0, -6.0 / 20.0), 0.02);

  // A graph built with a measured loudness starts lowered.
  Filter quieter(Filter::kAllStages, EqualizerCommandUtil::defaultSettings(0), 0, 0);
  // The same loudness, handed over at build time, must give the same factor as the change at run
  // time.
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
  // Gains are in hundredths of a decibel, so 1200 is 12 dB.
  ASSERT_TRUE(filter.setBassGain(1200));
  EXPECT_EQ(log.containing("Update bass command success, gain: 1200").size(), 1u);
  const double lowBoosted = rmsOf(run(filter, 44100, 30, 1024, 60, false), 10);
  // The full 12 dB would be a factor of 3.98; 2.5 leaves room for a shelf that is not at its full
  // height at 60 Hz.
  EXPECT_GT(lowBoosted / lowFlat, 2.5);  // about +12 dB at 60 Hz

  // The bass boost is still on, but it is on for both treble measurements and so drops out of
  // their ratio.
  const double highFlat = rmsOf(run(filter, 44100, 20, 1024, 10000, false), 4);
  ASSERT_TRUE(filter.setTrebleGain(-1200));
  const double highCut = rmsOf(run(filter, 44100, 30, 1024, 10000, false), 10);
  // A full -12 dB would be 0.25; the limit of 0.4 is about -8 dB.
  EXPECT_LT(highCut / highFlat, 0.4);
}

TEST_F(FilterTest, ToneGainsAreClampedAndStartAsWholeDecibels) {
  Filter filter(Filter::kAllStages, EqualizerCommandUtil::defaultSettings(0), 0, 0);
  filter.reinitialize(floatStereo(44100), std::nullopt);
  LogCapture log;
  EXPECT_TRUE(filter.setBassGain(2500));
  // The limit is 2000 either way, and the getter and the log line both give the clamped value, not
  // the one asked for.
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
  // 350 hundredths are cut to 3 dB when the graph is built, so 350 and 300 sound alike.
  EXPECT_NEAR(built350, lowLevel(300, std::nullopt), 1e-6);
  // The run-time command keeps the half decibel, at most a factor of 1.059, so 1.02 is enough to
  // tell them apart.
  EXPECT_GT(lowLevel(0, 350), built350 * 1.02);
}

TEST_F(FilterTest, ChangesBeforeTheFirstGraphAreStoredAndUsedByIt) {
  Filter filter(Filter::kAllStages, EqualizerCommandUtil::defaultSettings(0), 0, 0);
  LogCapture log;
  EXPECT_FALSE(filter.isReady());
  // Before a graph exists, a setter stores the value, logs a line and still returns true; that is
  // not a failure.
  EXPECT_TRUE(filter.setBassGain(900));
  EXPECT_TRUE(filter.setTrebleGain(-300));
  EXPECT_TRUE(filter.setEqualizerSettings({{600, 1}}));
  EXPECT_EQ(log.containing("Attempting to update bass filter before initialization.").size(), 1u);
  EXPECT_EQ(log.containing("Attempting to update treble filter before initialization.").size(), 1u);
  EXPECT_EQ(log.containing("Attempting to update equalizer filter before initialization.").size(),
            1u);
  // An entry is the gain first, then the band's index: {600, 1} puts 600 on band 1.
  EXPECT_EQ(filter.getEqualizerSettings().bands.at(1).gain, 600);

  filter.reinitialize(floatStereo(44100), std::nullopt);
  ASSERT_TRUE(filter.isReady());
  const auto init = log.containing("equalizer init command: ");
  ASSERT_EQ(init.size(), 1u);
  // The init command is worked out again from the stored bands for two channels, which shows the
  // new graph used the stored gains.
  EXPECT_NE(init[0].message.find(
                EqualizerCommandUtil::initCommand(filter.getEqualizerSettings().bands, 2)),
            std::string::npos);
  // The bass stage came up at 9 dB: a low tone is clearly louder than flat.
  const double boosted = rmsOf(run(filter, 44100, 30, 1024, 50, false), 10);
  Filter flat(Filter::kAllStages, EqualizerCommandUtil::defaultSettings(0), 0, 0);
  flat.reinitialize(floatStereo(44100), std::nullopt);
  mPts = 0;
  const double level = rmsOf(run(flat, 44100, 30, 1024, 50, false), 10);
  // 9 dB is a factor of 2.82 at full height.
  EXPECT_GT(boosted / level, 2.0);
}

TEST_F(FilterTest, EqualizerChangesApplyValidEntriesAndReportUnknownBands) {
  const EqualizerSettings settings = EqualizerCommandUtil::defaultSettings(0);
  ASSERT_FALSE(settings.bands.empty());
  Filter filter(Filter::kAllStages, settings, 0, 0);
  filter.reinitialize(floatStereo(44100), std::nullopt);
  const EqualizerBand& band = settings.bands.at(2);
  // The tone sits on the band's own frequency, where its gain acts most.
  const double frequency = band.frequency;
  const double flat = rmsOf(run(filter, 44100, 20, 1024, frequency, false), 4);

  LogCapture log;
  // Band 2 exists and band 99 does not. The result is false because of the unknown one, yet the
  // valid entry is still applied.
  EXPECT_FALSE(filter.setEqualizerSettings({{1200, 2}, {500, 99}}));
  EXPECT_EQ(filter.getEqualizerSettings().bands.at(2).gain, 1200);
  EXPECT_EQ(log.containing("Update anequalizer command success").size(), 2u);  // two channels
  const double boosted = rmsOf(run(filter, 44100, 30, 1024, frequency, false), 10);
  EXPECT_GT(boosted / flat, 2.5);
}

// A graph built with every gain stage at its neutral setting leaves them
// out: what comes out is what went in, bit for bit (a biquad at 0 dB is not
// an exact identity).
TEST_F(FilterTest, AtNeutralSettingsTheSamplesPassUnchanged) {
  Filter filter(Filter::kAllStages, EqualizerCommandUtil::defaultSettings(1), 0, 0);
  filter.reinitialize(floatStereo(44100), std::nullopt);
  ASSERT_TRUE(filter.isReady());
  // Finished, so that the tail comes out too: 12000 samples are 11 frames of 1024 and a last one
  // of 736.
  const std::vector<FramePtr> out = run(filter, 44100, 12, 1000, 997, true);
  std::vector<FramePtr> in;
  // The same tone and timestamps as run used from mPts 0, so the expected samples need no stored
  // copy.
  for (int i = 0; i < 12; ++i) in.emplace_back(makeSineFrame(44100, 2, 1000, i * 1000, 0.25, 997));
  // Frames of 1024 out, of 1000 in: compare the streams channel by channel.
  auto channel = [](const std::vector<FramePtr>& frames, int c) {
    std::vector<float> samples;
    for (const FramePtr& frame : frames) {
      const auto* plane = reinterpret_cast<const float*>(frame->extended_data[c]);
      samples.insert(samples.end(), plane, plane + frame->nb_samples);
    }
    return samples;
  };
  // Compared with ==, not within a tolerance: one changed bit fails.
  for (int c = 0; c < 2; ++c) EXPECT_TRUE(channel(out, c) == channel(in, c)) << "channel " << c;

  // Settings that change nothing at run time keep it so.
  EXPECT_TRUE(filter.setBassGain(0));
  EXPECT_TRUE(filter.setEqualizerSettings({{0, 3}}));
  filter.setLoudnessVolume(-20.0);  // quieter than the target: 0 dB
  // The first filter has been flushed to its end, so the samples are compared on a fresh one.
  // Setting a gain of 0 must not bring a stage into the path, or the exact match would be lost.
  Filter other(Filter::kAllStages, EqualizerCommandUtil::defaultSettings(1), 0, 0);
  other.reinitialize(floatStereo(44100), std::nullopt);
  EXPECT_TRUE(other.setBassGain(0));
  EXPECT_TRUE(other.setTrebleGain(0));
  mPts = 0;
  const std::vector<FramePtr> again = run(other, 44100, 12, 1000, 997, true);
  for (int c = 0; c < 2; ++c) EXPECT_TRUE(channel(again, c) == channel(in, c)) << "channel " << c;
}

// At neutral settings the graph is not run, but a frame is taken or refused
// exactly as the graph's source takes or refuses it.
TEST_F(FilterTest, AtNeutralSettingsFramesAreCheckedAsTheGraphChecksThem) {
  struct Variant {
    const char* name;
    // Changes only the frame's description; the samples stay as they were made.
    std::function<void(AVFrame&)> change;
  };
  const Variant variants[] = {
      {"as the input", [](AVFrame&) {}},
      {"another rate", [](AVFrame& f) { f.sample_rate = 48000; }},
      {"another format", [](AVFrame& f) { f.format = AV_SAMPLE_FMT_S32P; }},
      {"no layout named",
       [](AVFrame& f) {
         av_channel_layout_uninit(&f.ch_layout);
         f.ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
         f.ch_layout.nb_channels = 2;
       }},
      {"another stereo order",
       [](AVFrame& f) {
         av_channel_layout_uninit(&f.ch_layout);
         av_channel_layout_from_mask(&f.ch_layout, AV_CH_FRONT_LEFT | AV_CH_BACK_LEFT);
       }},
  };
  LogCapture log;
  for (const Variant& variant : variants) {
    // Both filters are new for each variant, so a frame refused earlier cannot affect the next
    // answer.
    Filter neutral(Filter::kAllStages, EqualizerCommandUtil::defaultSettings(0), 0, 0);
    neutral.reinitialize(floatStereo(44100), std::nullopt);
    // A bass stage keeps the graph running: the reference answer.
    Filter running(Filter::kAllStages, EqualizerCommandUtil::defaultSettings(0), 300, 0);
    running.reinitialize(floatStereo(44100), std::nullopt);
    FramePtr one(makeSineFrame(44100, 2, 1024, 0, 0.25, 440));
    // Each filter gets a frame of its own, as adding a frame may take its data.
    FramePtr two(makeSineFrame(44100, 2, 1024, 0, 0.25, 440));
    variant.change(*one);
    variant.change(*two);
    // The expected answer is whatever the running graph says, so the test holds no list of its own
    // of what is accepted.
    EXPECT_EQ(neutral.addFrame(one.get()), running.addFrame(two.get())) << variant.name;
  }
}

// A stage left out at 0 dB and switched on while frames flow sounds exactly
// like one that ran at 0 dB from the start and got the same command: no
// gap, and its filter memory is already warm, so no click.
TEST_F(FilterTest, AStageSwitchedOnAtRunTimeSoundsAsIfItHadRunAllAlong) {
  const struct {
    const char* name;
    Filter::Stage stage;
    std::string referenceStage;
    std::function<bool(Filter&)> change;
    const char* target;
    const char* command;
    // The command's text is the gain in decibels with six decimals, so 900 becomes "9.000000". The
    // equaliser leaves it empty because its commands are made per channel below.
    std::string argument;
    double frequency;
  } cases[] = {
      {"bass", Filter::kBass, "bass=g=0", [](Filter& f) { return f.setBassGain(900); }, "bass", "g",
       "9.000000", 80},
      {"treble", Filter::kTreble, "treble=g=0", [](Filter& f) { return f.setTrebleGain(-700); },
       "treble", "g", "-7.000000", 6000},
      {"equaliser", Filter::kEqualizer,
       "anequalizer=params='" +
           EqualizerCommandUtil::initCommand(EqualizerCommandUtil::defaultSettings(0).bands, 2) +
           "'",
       [](Filter& f) {
         return f.setEqualizerSettings({{1200, 1}});
       },
       "anequalizer", "change", "", 230},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReferenceStage reference(c.referenceStage);
    ASSERT_TRUE(reference.ready());
    int64_t referencePts = 0;
    std::vector<FramePtr> expected;
    // Both sides get 7 frames before the change and 9 after it, so the switch falls on the same
    // sample.
    reference.run(referencePts, 7, c.frequency, expected);
    if (c.stage == Filter::kEqualizer) {
      const EqualizerBand band = EqualizerCommandUtil::defaultSettings(0).bands.at(1);
      for (int channel = 0; channel < 2; ++channel) {
        // The equaliser numbers its filters band by band with one per channel: band 1 of two
        // channels has numbers 2 and 3.
        ASSERT_TRUE(reference.send(
            c.target, c.command, EqualizerCommandUtil::changeCommand(band, 1200, 1 * 2 + channel)));
      }
    } else {
      ASSERT_TRUE(reference.send(c.target, c.command, c.argument));
    }
    reference.run(referencePts, 9, c.frequency, expected);

    // Only the stage under test is allowed, at 0 dB, so the graph starts without it.
    Filter filter(c.stage, EqualizerCommandUtil::defaultSettings(0), 0, 0);
    filter.reinitialize(floatStereo(44100), std::nullopt);
    mPts = 0;
    std::vector<FramePtr> heard = run(filter, 44100, 7, 1024, c.frequency, false);
    LogCapture log;
    ASSERT_TRUE(c.change(filter));
    EXPECT_TRUE(log.containing("Could not").empty());
    for (FramePtr& frame : run(filter, 44100, 9, 1024, c.frequency, false))
      heard.push_back(std::move(frame));

    // samplesOf lays samples out frame by frame, so the two lists line up only if both sides give
    // frames of the same size: the filter's fixed 1024 at 44100 Hz and the 1024 pushed into the
    // reference.
    const std::vector<float> wanted = samplesOf(expected);
    const std::vector<float> got = samplesOf(heard);
    // Equal counts show there is no gap and nothing is repeated at the switch.
    ASSERT_EQ(got.size(), wanted.size());
    EXPECT_LT(largestDifference(got, wanted), 1e-6f);
    // The change was heard: the last frames differ from the first ones' level.
    EXPECT_GT(std::abs(frameRms(*heard.back()) - frameRms(*heard.front())), 0.02);
  }
}

// Linux lists one directory per thread of the process under /proc/self/task, so the number of
// entries is the number of threads.
size_t threadCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

// Every stage runs on the thread that pushes the frames: a graph that handed
// its channels to worker threads would wake them for every few
// milliseconds of audio.
TEST_F(FilterTest, TheStagesRunOnTheCallingThread) {
  // Counted before a filter exists, so threads started by either one would show.
  const size_t before = threadCount();
  EqualizerSettings equalizer = EqualizerCommandUtil::defaultSettings(1);
  EqualizerCommandUtil::clampBandGain(equalizer.bands, {{600, 0}, {-300, 5}});
  Filter filter(Filter::kAllStages, equalizer, 600, -400);
  // The graph is built with bass, treble, equaliser and a loudness cut of 6 dB all active.
  filter.reinitialize(floatStereo(48000), -8.0);
  ASSERT_TRUE(filter.isReady());
  run(filter, 48000, 5, 1024, 440, false);
  // This filter starts neutral and gets its stages while running, the other way a graph can come
  // about.
  Filter inserted(Filter::kAllStages, EqualizerCommandUtil::defaultSettings(1), 0, 0);
  inserted.reinitialize(floatStereo(48000), std::nullopt);
  run(inserted, 48000, 2, 1024, 440, false);
  ASSERT_TRUE(inserted.setBassGain(600));
  ASSERT_TRUE(inserted.setEqualizerSettings({{600, 0}}));
  run(inserted, 48000, 5, 1024, 440, false);
  // Both filters are still alive here, so worker threads they held would be counted.
  EXPECT_EQ(threadCount(), before);
}

TEST_F(FilterTest, EndOfStreamStaysAfterARebuild) {
  Filter filter(Filter::kAllStages, EqualizerCommandUtil::defaultSettings(0), 0, 0);
  filter.reinitialize(floatStereo(44100), std::nullopt);
  LogCapture log;
  run(filter, 44100, 2, 1024, 440, true);
  EXPECT_TRUE(filter.reachedEndOfStream());
  EXPECT_EQ(log.containing("Could not get frame: EOF").size(), 1u);
  // The rebuild even changes the rate. The end of the stream belongs to the filter, not to the
  // graph, so a new graph does not reopen a stream that was flushed.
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
  // This call returns nothing, so the log line is the only sign that the command went nowhere.
  filter.setLoudnessVolume(-9.5);
  EXPECT_EQ(log.containing("Could not send update volume command to filter graph").size(), 1u);
}

TEST_F(FilterTest, AnUnusableFormatThrowsAndAValidOneStillBuildsAfterwards) {
  Filter filter(Filter::kAllStages, EqualizerCommandUtil::defaultSettings(0), 0, 0);
  AudioDriver::AudioFormat bad = floatStereo(44100);
  // 1000 is no FFmpeg sample format, so no graph can be made from it.
  bad.sampleFormat = 1000;
  EXPECT_THROW(filter.reinitialize(bad, std::nullopt), std::runtime_error);
  // A failed build must leave the filter not ready, and the same object must still accept a good
  // format later.
  EXPECT_FALSE(filter.isReady());
  filter.reinitialize(floatStereo(44100), std::nullopt);
  EXPECT_TRUE(filter.isReady());
}

// The filter library is opened by the soname of the headers the engine was
// built with; one that cannot be opened is named, with the loader's reason,
// and a filter that needs a graph fails as a graph that cannot be made does.
TEST_F(FilterTest, AFilterLibraryThatCannotBeOpenedIsNamedWithTheReason) {
  EXPECT_EQ(FilterLibrary::defaultName(),
            "libavfilter.so." + std::to_string(LIBAVFILTER_VERSION_MAJOR));
  EXPECT_NO_THROW(FilterLibrary::get());
  try {
    FilterLibrary missing("libplenkor-no-such-filter-library.so.1");
    // Reached only if the constructor did not throw; without it a library that opened would pass
    // unnoticed.
    ADD_FAILURE() << "a library that does not exist was opened";
  } catch (const std::runtime_error& failure) {
    const std::string text = failure.what();
    EXPECT_NE(text.find("The audio filters are unavailable"), std::string::npos) << text;
    EXPECT_NE(text.find("cannot open libplenkor-no-such-filter-library.so.1"), std::string::npos)
        << text;
    // This part is the system loader's own reason, carried into the message.
    EXPECT_NE(text.find("No such file"), std::string::npos) << text;
  }
  // A library that opens but is not the filter library lacks its calls.
  try {
    // The utility library is there because the engine uses it, so opening works and the failure
    // comes from looking up avfilter_graph_alloc, which it does not have.
    FilterLibrary other("libavutil.so." + std::to_string(LIBAVUTIL_VERSION_MAJOR));
    ADD_FAILURE() << "the utility library was taken for the filter library";
  } catch (const std::runtime_error& failure) {
    EXPECT_NE(std::string(failure.what()).find("has no avfilter_graph_alloc"), std::string::npos)
        << failure.what();
  }
}

}  // namespace
}  // namespace plenkor
