// The per-track audio filter graph: loudness volume, equaliser, bass, treble,
// output format and fixed-size frames. Gain changes reach the running graph
// as filter commands, without a rebuild. Main thread only; no lock.
//
// A gain stage whose setting leaves the sound unchanged (0 dB, every band
// flat, no loudness correction) is left out of the graph, so it costs
// nothing; so is the format stage when the graph then holds no gain stage
// and its input is already in the output format. A run-time change that
// switches a gain stage on puts it in front of the graph at once, in a
// small graph of its own that converts back to the graph's input: the
// main graph, with the samples it holds and the memory of its other stages,
// runs on untouched. The stages are linear and time-invariant, so the order
// in which they run does not change the sound. The inserted stage starts at
// its neutral setting and has the last input samples run through it first,
// so that its filter memory holds what it would have held had it been there
// all along; then the change is sent to it as to any running stage. A stage
// switched off at run time stays where it is until the graph is next built,
// so that its filter memory dies away as it always did.
//
// When the main graph would hold the frame sizer alone (every gain stage
// neutral, the input already in the output format), no graph is built:
// frames go straight to a FrameSizer, which cuts the same frames with the
// same time stamps, and the input is checked as the graph's source checks
// it. Stages switched on later feed the sizer as they would feed the graph.
// FFmpeg's filter library is opened only when a graph is first built
// (FilterLibrary), so a play that changes nothing never loads it.
#pragma once

#include "decode/AudioDriver.h"
#include "decode/FFmpegPointers.h"

#include <plenkor/EqualizerBandGain.h>
#include <plenkor/EqualizerSettings.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct AVFilterContext;
struct AVChannelLayout;
struct AVFilterGraph;
struct AVFrame;

namespace plenkor {

class FrameSizer;

class Filter {
 public:
  // The stages a filter may enable; source and sink are always present.
  enum Stage : uint32_t {
    kVolume = 0x01,
    kEqualizer = 0x02,
    kBass = 0x04,
    kTreble = 0x08,
    kFormat = 0x10,
    kFrameSizer = 0x20,
    kAllStages = 0x3F,
  };

  Filter(uint32_t enabledStages, const EqualizerSettings& equalizerSettings, int32_t bassGain,
         int32_t trebleGain);
  ~Filter();
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  // Builds the graph for the format (as input and output), with the volume
  // stage set for the measured loudness. Throws std::runtime_error when a
  // stage cannot be made, linked or configured.
  void reinitialize(const AudioDriver::AudioFormat& format, std::optional<double> measuredLoudness);

  // The graph takes the frame's data; the frame comes back empty.
  bool addFrame(AVFrame* frame);
  // Marks the end of the input so the buffered samples come out.
  bool flush();
  // False when no frame is ready yet, at the end, or on an error.
  bool getFrame(AVFrame* frame);

  bool isReady() const;
  bool reachedEndOfStream() const { return mEndReached; }
  // The end was reached only because the graph was drained to be rebuilt
  // for another format: the stream goes on in the new graph.
  void resumeAfterDrain() { mEndReached = false; }

  void setLoudnessVolume(std::optional<double> measuredLoudness);
  bool setBassGain(int32_t gain);
  bool setTrebleGain(int32_t gain);
  bool setEqualizerSettings(const std::vector<EqualizerBandGain>& gains);

  int32_t getBassGain() const { return mBassGain; }
  int32_t getTrebleGain() const { return mTrebleGain; }
  const EqualizerSettings& getEqualizerSettings() const { return mEqualizerSettings; }

  // The volume stage's text for a measured loudness: the gain with 17
  // significant digits followed by "dB".
  static std::string loudnessVolumeText(std::optional<double> measuredLoudness);
  // min(0, target - measured); 0 without a measurement.
  static double computeLoudnessGain(std::optional<double> measuredLoudness);

 private:
  // A gain stage switched on at run time, in front of the main graph.
  struct InsertedStage;

  // The stages a build holds, worked out before anything is made.
  struct Plan {
    double loudnessGain = 0.0;
    bool volume = false;
    bool equalizer = false;
    bool bass = false;
    bool treble = false;
    bool format = false;
    uint64_t sizerSamples = 0;
    // The frame sizer alone: no graph at all.
    bool direct = false;
  };

  bool enabled(Stage stage) const { return (mEnabledStages & stage) != 0; }
  void buildGraph(const AudioDriver::AudioFormat& input, const AudioDriver::AudioFormat& output,
                  std::optional<double> measuredLoudness);
  Plan plan(const AudioDriver::AudioFormat& input, const AudioDriver::AudioFormat& output,
            std::optional<double> measuredLoudness) const;
  void createStages(const Plan& planned, const AudioDriver::AudioFormat& input,
                    const AudioDriver::AudioFormat& output);
  // Built, by a graph or by the sizer that stands in for it.
  bool takesFrames() const { return mSource != nullptr || mDirectSizer != nullptr; }
  AVFilterContext* allocateStage(AVFilterGraph* graph, const char* filterName,
                                 const char* instanceName);
  AVFilterContext* createSource(AVFilterGraph* graph, const AudioDriver::AudioFormat& input);
  AVFilterContext* createFormat(AVFilterGraph* graph, const AudioDriver::AudioFormat& output);
  // A gain stage at its neutral setting, or at the stored one.
  AVFilterContext* createGainStage(AVFilterGraph* graph, Stage stage, bool neutral, int channels,
                                   double loudnessGain);
  void linkFilters();
  void freeGraph();
  bool updateGain(Stage stage, const std::string& name, int32_t gain);
  bool sendEqualizerCommands(const std::vector<EqualizerBandGain>& gains);
  // The graph that holds the stage now; null when the graph has none. When
  // it has none and `switchOn`, the stage is inserted first.
  AVFilterGraph* graphOf(Stage stage, bool switchOn);
  AVFilterGraph* insertStage(Stage stage);
  bool equalizerIsFlat() const;
  // Keeps the last input samples, for a stage inserted later.
  void keepTail(const AVFrame& frame);
  // Runs a frame through the inserted stages from `index` on, then into the
  // main graph; the frame comes back empty.
  int pushFrom(size_t index, AVFrame* frame);

  bool mLinked = false;
  bool mEndReached = false;
  EqualizerSettings mEqualizerSettings;
  int32_t mBassGain = 0;
  int32_t mTrebleGain = 0;
  FFmpegUtil::FilterGraphPtr mGraph;
  AVFilterContext* mSource = nullptr;
  AVFilterContext* mVolume = nullptr;
  AVFilterContext* mFormat = nullptr;
  AVFilterContext* mFrameSizer = nullptr;
  AVFilterContext* mSink = nullptr;
  AVFilterContext* mEqualizer = nullptr;
  AVFilterContext* mBass = nullptr;
  AVFilterContext* mTreble = nullptr;
  int32_t mChannels = 0;
  uint32_t mEnabledStages = 0;
  // The stages the main graph was built with.
  uint32_t mBuiltStages = 0;
  // The format the main graph takes in, for stages inserted in front of it.
  AudioDriver::AudioFormat mInputFormat;
  // Newest first: each inserted stage runs before those inserted earlier.
  std::vector<std::unique_ptr<InsertedStage>> mInserted;
  // The last input samples, in the input format; empty until a frame came.
  FFmpegUtil::FramePtr mTail;
  // Set while the main graph is bypassed: the frames' only stage.
  std::unique_ptr<FrameSizer> mDirectSizer;
  // Frames the main graph's source takes in, checked for the bypass.
  bool takesInput(const AVFrame& frame) const;
  // Into the main graph, or into the sizer that stands in for it.
  int pushToMain(AVFrame* frame);
};

}  // namespace plenkor
