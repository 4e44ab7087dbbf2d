// The equaliser and tone texts against FFmpeg's real filters: a graph
// abuffer -> anequalizer -> bass -> treble -> abuffersink is initialised with
// them and driven with them at run time, and the effect is measured.
#include "decode/EqualizerCommandUtil.h"
#include "decode/GainBounds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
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

namespace Eq = EqualizerCommandUtil;

constexpr int kSampleRate = 44100;
// At 44100 Hz one block lasts about 23 ms, so a run of 16 blocks feeds roughly 370 ms of sound.
constexpr int kFrameSamples = 1024;
constexpr double kPi = 3.14159265358979323846;

// FFmpeg's free functions take the address of a pointer and null it. Here that is the deleter's
// own parameter, which is enough because unique_ptr gives up its copy anyway.
struct GraphFree {
  void operator()(AVFilterGraph* graph) const { avfilter_graph_free(&graph); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using GraphPtr = std::unique_ptr<AVFilterGraph, GraphFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// The tone stages start at a whole number of decibels, as the filter graph
// builds them; run-time changes carry fractions ("%f").
std::string toneInitArgs(int gain) { return "gain=" + std::to_string(clampGain(gain) / 100); }

// Gains are in hundredths of a decibel: 350 becomes "3.500000" here, while toneInitArgs divides as
// integers and yields "gain=3".
std::string toneCommandArg(int gain) {
  char text[32];
  std::snprintf(text, sizeof(text), "%f", static_cast<float>(clampGain(gain)) / 100.0f);
  return text;
}

// Owns one filter graph and the running sample clock that feeds it. The constructor reports no
// error itself, so a caller must check ready() before sending commands or measuring.
class EqualizerGraph {
 public:
  EqualizerGraph(const std::vector<EqualizerBand>& bands, int channels, int bassGain = 0,
                 int trebleGain = 0)
      : mChannels(channels), mGraph(avfilter_graph_alloc()) {
    if (!mGraph) return;
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, channels);
    char layoutText[64] = {};
    av_channel_layout_describe(&layout, layoutText, sizeof(layoutText));
    av_channel_layout_uninit(&layout);
    // With a time base of one over the sample rate, a pts is simply a sample number, which is what
    // rmsOfSine writes into its frames.
    const std::string sourceArgs = "sample_rate=" + std::to_string(kSampleRate) +
                                   ":sample_fmt=fltp:channel_layout=" + layoutText +
                                   ":time_base=1/" + std::to_string(kSampleRate);
    mInitCommand = Eq::initCommand(bands, channels);
    // The && chain stops at the first filter that cannot be created, which leaves mReady false and
    // the remaining contexts null.
    const bool created = create(&mSource, "abuffer", "src", sourceArgs) &&
                         create(&mEqualizer, "anequalizer", "anequalizer", mInitCommand) &&
                         create(&mBass, "bass", "bass", toneInitArgs(bassGain)) &&
                         create(&mTreble, "treble", "treble", toneInitArgs(trebleGain)) &&
                         create(&mSink, "abuffersink", "sink", "");
    if (!created) return;
    // Configuration comes last because it negotiates formats over links that must already exist.
    // FFmpeg reports errors as negative values, hence the >= 0 on each step.
    mReady = avfilter_link(mSource, 0, mEqualizer, 0) >= 0 &&
             avfilter_link(mEqualizer, 0, mBass, 0) >= 0 &&
             avfilter_link(mBass, 0, mTreble, 0) >= 0 && avfilter_link(mTreble, 0, mSink, 0) >= 0 &&
             avfilter_graph_config(mGraph.get(), nullptr) >= 0;
  }

  bool ready() const { return mReady; }
  const std::string& initCommand() const { return mInitCommand; }

  // Returns FFmpeg's own code, negative when the command is refused. The target is the instance
  // name given in create, which here equals the filter's name.
  int send(const char* target, const char* command, const std::string& argument) {
    return avfilter_graph_send_command(mGraph.get(), target, command, argument.c_str(), nullptr, 0,
                                       0);
  }

  // Feeds `frames` blocks of a sine at `frequency` on every channel and
  // returns the RMS per channel of the last `measured` blocks that came out.
  std::vector<double> rmsOfSine(double frequency, int frames, int measured) {
    std::vector<std::vector<double>> output(static_cast<size_t>(mChannels));
    for (int block = 0; block < frames; ++block) {
      FramePtr input(av_frame_alloc());
      input->format = AV_SAMPLE_FMT_FLTP;
      input->sample_rate = kSampleRate;
      input->nb_samples = kFrameSamples;
      av_channel_layout_default(&input->ch_layout, mChannels);
      // Failures are reported as an empty vector, so callers assert the channel count before they
      // index the result.
      if (av_frame_get_buffer(input.get(), 0) < 0) return {};
      for (int channel = 0; channel < mChannels; ++channel) {
        auto* samples = reinterpret_cast<float*>(input->extended_data[channel]);
        for (int i = 0; i < kFrameSamples; ++i) {
          // The time runs on from mNextSample, so a later call continues the sine where the last
          // one ended. After 16 blocks the next sample is number 16384, and no jump in phase
          // disturbs the measurement.
          const double t = static_cast<double>(mNextSample + i) / kSampleRate;
          samples[i] = static_cast<float>(0.5 * std::sin(2.0 * kPi * frequency * t));
        }
      }
      input->pts = mNextSample;
      mNextSample += kFrameSamples;
      // This call takes over the frame's data reference and resets the frame; the unique_ptr then
      // frees only the empty frame.
      if (av_buffersrc_add_frame(mSource, input.get()) < 0) return {};
      pull(output);
    }
    std::vector<double> rms;
    // Only the end of the output is measured, so the filters' settling after a start or a command
    // stays out of the RMS. Four measured blocks make 4096 samples per channel.
    const size_t tail = static_cast<size_t>(measured * kFrameSamples);
    for (const std::vector<double>& channel : output) {
      // Without this check the subtraction below would wrap around for a channel shorter than the
      // tail and index far outside it.
      if (channel.size() < tail) return {};
      double sum = 0.0;
      for (size_t i = channel.size() - tail; i < channel.size(); ++i)
        sum += channel[i] * channel[i];
      rms.push_back(std::sqrt(sum / static_cast<double>(tail)));
    }
    return rms;
  }

 private:
  bool create(AVFilterContext** context, const char* filter, const char* name,
              const std::string& args) {
    return avfilter_graph_create_filter(context, avfilter_get_by_name(filter), name,
                                        args.empty() ? nullptr : args.c_str(), nullptr,
                                        mGraph.get()) >= 0;
  }

  // Drains what the sink has ready. The loop ends on any negative code, including the ordinary one
  // that asks for more input, and the one frame is unreferenced after each round so it can be
  // filled again.
  void pull(std::vector<std::vector<double>>& output) {
    FramePtr frame(av_frame_alloc());
    while (av_buffersink_get_frame(mSink, frame.get()) >= 0) {
      for (int channel = 0; channel < mChannels; ++channel) {
        for (int i = 0; i < frame->nb_samples; ++i) {
          output[static_cast<size_t>(channel)].push_back(sampleAt(*frame, channel, i));
        }
      }
      av_frame_unref(frame.get());
    }
  }

  // The sink is given no format, so negotiation decides which one arrives. Planar formats have a
  // plane per channel; packed ones interleave, so in stereo sample 3 of channel 1 is element 3 * 2
  // + 1 = 7.
  static double sampleAt(const AVFrame& frame, int channel, int index) {
    switch (frame.format) {
      case AV_SAMPLE_FMT_FLTP:
        return reinterpret_cast<const float*>(frame.extended_data[channel])[index];
      case AV_SAMPLE_FMT_DBLP:
        return reinterpret_cast<const double*>(frame.extended_data[channel])[index];
      case AV_SAMPLE_FMT_FLT:
        return reinterpret_cast<const float*>(
            frame.data[0])[index * frame.ch_layout.nb_channels + channel];
      case AV_SAMPLE_FMT_DBL:
        return reinterpret_cast<const double*>(
            frame.data[0])[index * frame.ch_layout.nb_channels + channel];
      default:
        ADD_FAILURE() << "unexpected sample format " << frame.format;
        return 0.0;
    }
  }

  int mChannels;
  // The graph owns the filter contexts below, so they are plain pointers that must not be freed
  // separately or used after it.
  GraphPtr mGraph;
  std::string mInitCommand;
  AVFilterContext* mSource = nullptr;
  AVFilterContext* mEqualizer = nullptr;
  AVFilterContext* mBass = nullptr;
  AVFilterContext* mTreble = nullptr;
  AVFilterContext* mSink = nullptr;
  bool mReady = false;
  int64_t mNextSample = 0;
};

TEST(EqualizerFilterGraphTest, GraphAcceptsTheInitTextsOfBothPresets) {
  for (int32_t layout : {0, 1}) {
    for (int channels : {1, 2, 3, 6}) {
      EqualizerSettings settings = Eq::defaultSettings(layout);
      settings.bands.front().gain = -1600;
      settings.bands.back().gain = 1250;
      EqualizerGraph graph(settings.bands, channels, 2500, -2500);
      EXPECT_TRUE(graph.ready()) << "layout " << layout << ", " << channels
                                 << " channels: " << graph.initCommand();
    }
  }
}

TEST(EqualizerFilterGraphTest, GraphAcceptsEveryRunTimeCommand) {
  const std::vector<EqualizerBand> bands = Eq::defaultSettings(1).bands;
  EqualizerGraph graph(bands, 2);
  ASSERT_TRUE(graph.ready());

  std::vector<EqualizerBandGain> gains;
  // The gains climb from -1600 for band 0 to 9 * 300 - 1600 = 1100 for band 9, so both cuts and
  // boosts are sent.
  for (int8_t band = 0; band < 10; ++band)
    gains.push_back({static_cast<int16_t>(band * 300 - 1600), band});
  for (const std::string& command : Eq::changeCommands(bands, gains, 2)) {
    EXPECT_GE(graph.send("anequalizer", "change", command), 0) << command;
  }
  for (int gain : {2500, -2500, 350, 0}) {
    EXPECT_GE(graph.send("bass", "g", toneCommandArg(gain)), 0) << toneCommandArg(gain);
    EXPECT_GE(graph.send("treble", "g", toneCommandArg(gain)), 0) << toneCommandArg(gain);
  }

  // The filter really checks: one number past the last filter is refused.
  EXPECT_LT(graph.send("anequalizer", "change", Eq::changeCommand(bands[9], 0, 20)), 0);
}

TEST(EqualizerFilterGraphTest, ChangeCommandsReachTheNamedBandOnEveryChannel) {
  const std::vector<EqualizerBand> bands = Eq::defaultSettings(1).bands;
  EqualizerGraph graph(bands, 2);
  ASSERT_TRUE(graph.ready());

  const std::vector<double> flat = graph.rmsOfSine(1000.0, 16, 4);
  ASSERT_EQ(flat.size(), 2u);
  // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354, so this shows that the
  // untouched presets pass the tone unchanged.
  EXPECT_NEAR(flat[0], 0.5 / std::sqrt(2.0), 0.02);

  // Cutting the 60 Hz band leaves a 1 kHz tone alone.
  for (const std::string& command : Eq::changeCommands(bands, {{-1500, 1}}, 2)) {
    ASSERT_GE(graph.send("anequalizer", "change", command), 0);
  }
  const std::vector<double> otherBand = graph.rmsOfSine(1000.0, 16, 4);
  ASSERT_EQ(otherBand.size(), 2u);
  EXPECT_NEAR(otherBand[0] / flat[0], 1.0, 0.05);
  EXPECT_NEAR(otherBand[1] / flat[1], 1.0, 0.05);

  // Cutting the 1 kHz band by 15 dB (x0.18) hits both channels.
  for (const std::string& command : Eq::changeCommands(bands, {{-1500, 5}}, 2)) {
    ASSERT_GE(graph.send("anequalizer", "change", command), 0);
  }
  const std::vector<double> cut = graph.rmsOfSine(1000.0, 16, 4);
  ASSERT_EQ(cut.size(), 2u);
  // A 15 dB cut gives a ratio near 0.18, while 0.3 is only about -10.5 dB. The bound leaves room
  // for the filter's shape yet fails if the command has no effect.
  EXPECT_LT(cut[0] / flat[0], 0.3);
  EXPECT_LT(cut[1] / flat[1], 0.3);
}

TEST(EqualizerFilterGraphTest, InitGainsApplyFromTheStart) {
  EqualizerSettings settings = Eq::defaultSettings(1);
  // The flat graph must be built before the gain is changed, since both graphs take their init
  // text from the same settings object.
  EqualizerGraph flatGraph(settings.bands, 2);
  settings.bands[5].gain = -1500;
  EqualizerGraph cutGraph(settings.bands, 2);
  ASSERT_TRUE(flatGraph.ready());
  ASSERT_TRUE(cutGraph.ready());

  const std::vector<double> flat = flatGraph.rmsOfSine(1000.0, 16, 4);
  const std::vector<double> cut = cutGraph.rmsOfSine(1000.0, 16, 4);
  ASSERT_EQ(flat.size(), 2u);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_LT(cut[0] / flat[0], 0.3);
  EXPECT_LT(cut[1] / flat[1], 0.3);
}

TEST(EqualizerFilterGraphTest, ToneCommandsChangeTheLevel) {
  EqualizerGraph graph(Eq::defaultSettings(0).bands, 2);
  ASSERT_TRUE(graph.ready());
  // A 60 Hz tone needs a longer window: 8 blocks hold about 11 periods, where 4 would hold fewer
  // than 6.
  const std::vector<double> flat = graph.rmsOfSine(60.0, 24, 8);
  ASSERT_EQ(flat.size(), 2u);

  ASSERT_GE(graph.send("bass", "g", toneCommandArg(-2500)), 0);
  const std::vector<double> cut = graph.rmsOfSine(60.0, 24, 8);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_LT(cut[0] / flat[0], 0.3);
}

}  // namespace
}  // namespace plenkor
