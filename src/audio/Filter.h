// The per-track audio filter graph: loudness volume, equaliser, bass, treble,
// output format and fixed-size frames. Gain changes reach the running graph
// as filter commands, without a rebuild. Main thread only; no lock.
#pragma once

#include "audio/AudioDriver.h"

#include <plenkor/EqualizerBandGain.h>
#include <plenkor/EqualizerSettings.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct AVFilterContext;
struct AVFilterGraph;
struct AVFrame;

namespace plenkor {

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
  void reinitialize(const AudioDriver::AudioFormat& format,
                    std::optional<double> measuredLoudness);

  // The graph takes the frame's data; the frame comes back empty.
  bool addFrame(AVFrame* frame);
  // Marks the end of the input so the buffered samples come out.
  bool flush();
  // False when no frame is ready yet, at the end, or on an error.
  bool getFrame(AVFrame* frame);

  bool isReady() const;
  bool reachedEndOfStream() const { return mEndReached; }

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
  bool enabled(Stage stage) const { return (mEnabledStages & stage) != 0; }
  void buildGraph(const AudioDriver::AudioFormat& input, const AudioDriver::AudioFormat& output,
                  std::optional<double> measuredLoudness);
  void createStages(const AudioDriver::AudioFormat& input, const AudioDriver::AudioFormat& output,
                    std::optional<double> measuredLoudness);
  AVFilterContext* allocateStage(const char* filterName, const char* instanceName);
  void linkFilters();
  void freeGraph();
  bool updateGain(const std::string& name, int32_t gain);
  bool sendEqualizerCommands(const std::vector<EqualizerBandGain>& gains);

  bool mLinked = false;
  bool mEndReached = false;
  EqualizerSettings mEqualizerSettings;
  int32_t mBassGain = 0;
  int32_t mTrebleGain = 0;
  AVFilterGraph* mGraph = nullptr;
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
};

}  // namespace plenkor
