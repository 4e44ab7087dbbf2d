/*
 * Runs decoded audio through an FFmpeg filter graph, from a source through the enabled stages to a
 * sink. A build creates the stages, links them in a fixed order and configures the graph; after
 * that, frames go in with addFrame and come out of getFrame, and flush ends the input. Tone and
 * equaliser settings are kept in members as well as sent to the running graph, so the next build
 * starts from them. The measured loudness is not kept and has to be passed to each build.
 */
#include "audio/Filter.h"

#include "audio/ChannelLayoutMask.h"
#include "audio/EqualizerCommandUtil.h"
#include "audio/FFmpegUtil.h"
#include "config/SettingsKeys.h"
#include "core/Log.h"
#include "formats/GainBounds.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <utility>
#include <stdexcept>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace plenkor {
namespace {

constexpr uint64_t kReferenceSampleRate = 44100;

std::string avErrorText(int code) {
  char text[64] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

AVChannelLayout layoutOf(const AudioDriver::AudioFormat& format) {
  return FFmpegUtil::channelLayoutOf(format.channelLayout, static_cast<int>(format.channelCount));
}

// Describes the layout as text for the source's options, such as "stereo". The layout is released
// afterwards because an AVChannelLayout can own memory.
std::string layoutText(const AudioDriver::AudioFormat& format) {
  AVChannelLayout layout = layoutOf(format);
  char text[64] = {};
  av_channel_layout_describe(&layout, text, sizeof(text));
  av_channel_layout_uninit(&layout);
  return text;
}

// A mask of 0 means the format names no layout, so one is chosen from the channel count alone.
uint64_t layoutMask(const AudioDriver::AudioFormat& format) {
  if (format.channelLayout != 0) return format.channelLayout;
  return defaultChannelLayoutMask(static_cast<int>(format.channelCount));
}

// FFmpeg returns null for a format it does not know; the empty text stands in, since a std::string
// must not be built from null.
const char* sampleFormatName(int32_t sampleFormat) {
  const char* name = av_get_sample_fmt_name(static_cast<AVSampleFormat>(sampleFormat));
  return name != nullptr ? name : "";
}

// The tone stages start at a whole number of decibels.
int wholeDecibels(int32_t gain) {
  // Gains are in hundredths of a decibel, and the cast cuts towards zero: within the bounds, 250
  // gives 2 and -250 gives -2.
  return static_cast<int>(static_cast<float>(clampGain(gain)) / 100.0f);
}

}  // namespace

// Only stores the settings; no graph exists until reinitialize. The gains are kept as given here
// and clamped when a build turns them into decibels, whereas the setters clamp before storing.
Filter::Filter(uint32_t enabledStages, const EqualizerSettings& equalizerSettings,
               int32_t bassGain, int32_t trebleGain)
    : mEqualizerSettings(equalizerSettings),
      mBassGain(bassGain),
      mTrebleGain(trebleGain),
      mEnabledStages(enabledStages) {}

Filter::~Filter() { freeGraph(); }

void Filter::reinitialize(const AudioDriver::AudioFormat& format,
                          std::optional<double> measuredLoudness) {
  buildGraph(format, format, measuredLoudness);
}

void Filter::buildGraph(const AudioDriver::AudioFormat& input,
                        const AudioDriver::AudioFormat& output,
                        std::optional<double> measuredLoudness) {
  // The old graph goes first, so the stage members refer to one graph at a time and a stage that
  // is not enabled stays null. If a later step throws, mLinked is still false, isReady reports
  // false, and the next build or the destructor frees what was made.
  freeGraph();
  mGraph = avfilter_graph_alloc();
  if (mGraph == nullptr) throw std::runtime_error("Unable to allocate filter graph");
  createStages(input, output, measuredLoudness);
  // Kept for later equaliser changes, whose commands are built per channel count.
  mChannels = static_cast<int32_t>(input.channelCount);
  linkFilters();
  if (avfilter_graph_config(mGraph, nullptr) < 0) {
    // linkFilters has already set mLinked, so without this isReady would report true for a graph
    // that was never configured.
    freeGraph();
    throw std::runtime_error("Error configuring the filter graph");
  }
}

// The context is made inside mGraph, which must exist by now. The instance name matters beyond
// logging: the update methods address their commands to "volume", "anequalizer", "bass" and
// "treble".
AVFilterContext* Filter::allocateStage(const char* filterName, const char* instanceName) {
  const AVFilter* filter = avfilter_get_by_name(filterName);
  if (filter == nullptr) {
    throw std::runtime_error(std::string("Could not find the ") + filterName +
                             " filter; ffmpeg was built with the wrong configuration");
  }
  AVFilterContext* context = avfilter_graph_alloc_filter(mGraph, filter, instanceName);
  if (context == nullptr) {
    throw std::runtime_error(std::string("Could not allocate the ") + filterName + " instance");
  }
  return context;
}

namespace {

// Initialises a stage from its options; a stage that fails is freed, its
// slot cleared, and the error code returned.
int initStage(AVFilterContext*& stage, const std::vector<std::pair<std::string, std::string>>& options) {
  AVDictionary* dictionary = nullptr;
  for (const auto& [key, value] : options) av_dict_set(&dictionary, key.c_str(), value.c_str(), 0);
  // FFmpeg takes out the options it recognises and leaves the others in the dictionary without
  // failing, so what remains must be freed on success too.
  const int result = avfilter_init_dict(stage, &dictionary);
  av_dict_free(&dictionary);
  if (result < 0) {
    // Freeing a stage also removes it from its graph. The slot is passed by reference so that the
    // member becomes null and freeGraph does not free it a second time.
    avfilter_free(stage);
    stage = nullptr;
  }
  return result;
}

int initStageText(AVFilterContext*& stage, const char* text) {
  const int result = avfilter_init_str(stage, text);
  if (result < 0) {
    avfilter_free(stage);
    stage = nullptr;
  }
  return result;
}

}  // namespace

void Filter::createStages(const AudioDriver::AudioFormat& input,
                          const AudioDriver::AudioFormat& output,
                          std::optional<double> measuredLoudness) {
  mSource = allocateStage("abuffer", "src");
  // With a time base of one over the sample rate, a timestamp counts samples: at 48000 Hz, 48000
  // is one second.
  int result = initStage(mSource, {{"channel_layout", layoutText(input)},
                                   {"sample_fmt", sampleFormatName(input.sampleFormat)},
                                   {"time_base", "1/" + std::to_string(input.sampleRate)},
                                   {"sample_rate", std::to_string(input.sampleRate)}});
  if (result < 0) {
    ENGINE_LOG(error) << "FFmpeg failed in avfilter_init_dict: " << avErrorText(result);
    throw std::runtime_error("Could not initialize the abuffer filter");
  }

  mSink = allocateStage("abuffersink", "sink");
  if (initStageText(mSink, nullptr) < 0) {
    throw std::runtime_error("Could not initialize the abuffersink instance");
  }

  // From here on, each stage is made only when its bit is set. The order of creation has no effect
  // on the sound; linkFilters decides the order of processing.
  if (enabled(kVolume)) {
    mVolume = allocateStage("volume", "volume");
    if (initStage(mVolume, {{"volume", loudnessVolumeText(measuredLoudness)}}) < 0) {
      throw std::runtime_error("Could not initialize the volume filter");
    }
  }

  if (enabled(kFormat)) {
    mFormat = allocateStage("aformat", "format");
    if (initStage(mFormat, {{"sample_fmts", sampleFormatName(output.sampleFormat)},
                            {"sample_rates", std::to_string(output.sampleRate)},
                            {"channel_layouts", std::to_string(layoutMask(output))}}) < 0) {
      throw std::runtime_error("Could not initialize the format filter");
    }
  }

  if (enabled(kFrameSizer)) {
    mFrameSizer = allocateStage("asetnsamples", "samples");
    // The setting is a frame size at 44100 Hz, scaled to keep the same duration at other rates. A
    // setting of 1024 at 48000 Hz gives 49152000 / 44100 = 1114 samples. Multiplying first
    // matters: 48000 / 44100 alone would be cut to 1.
    const uint64_t samples = output.sampleRate *
                             static_cast<uint64_t>(settings::kFrameQueueFrameSize.get()) /
                             kReferenceSampleRate;
    // With padding off, the last frame after a flush may be shorter than the rest instead of being
    // filled up with silence.
    if (initStage(mFrameSizer, {{"p", "0"}, {"n", std::to_string(samples)}}) < 0) {
      throw std::runtime_error("Could not initialize the setnsamples filter");
    }
  }

  if (enabled(kEqualizer)) {
    mEqualizer = allocateStage("anequalizer", "anequalizer");
    // Uses the input's channel count because the equaliser runs ahead of the format stage.
    const std::string command = EqualizerCommandUtil::initCommand(
        mEqualizerSettings.bands, static_cast<int>(input.channelCount));
    ENGINE_LOG(debug) << "equalizer init command: " << command;
    result = initStageText(mEqualizer, command.c_str());
    if (result < 0) {
      ENGINE_LOG(error) << "FFmpeg failed in anequalizer avfilter_init_str: "
                        << avErrorText(result);
      throw std::runtime_error("Could not initialize the anequalizer filter");
    }
  }

  const std::pair<Stage, const char*> tones[] = {{kBass, "bass"}, {kTreble, "treble"}};
  for (const auto& [stage, name] : tones) {
    if (!enabled(stage)) continue;
    // A reference, so that the new context lands in the member and a failed initStage clears it
    // there.
    AVFilterContext*& context = stage == kBass ? mBass : mTreble;
    const int32_t gain = stage == kBass ? mBassGain : mTrebleGain;
    context = allocateStage(name, name);
    if (initStage(context, {{"gain", std::to_string(wholeDecibels(gain))}}) < 0) {
      throw std::runtime_error(std::string("Could not initialize the ") + name + " filter");
    }
  }
}

void Filter::linkFilters() {
  std::vector<AVFilterContext*> chain{mSource};
  // This is the processing order. The format stage follows the gain stages, and the frame sizer
  // follows the format stage because its sample count was worked out at the output rate. With only
  // kVolume and kFormat enabled, the chain is source, volume, format, sink, joined by three links.
  const std::pair<Stage, AVFilterContext*> optional[] = {
      {kVolume, mVolume}, {kEqualizer, mEqualizer}, {kBass, mBass},
      {kTreble, mTreble}, {kFormat, mFormat},       {kFrameSizer, mFrameSizer}};
  for (const auto& [stage, context] : optional) {
    if (enabled(stage) && context != nullptr) chain.push_back(context);
  }
  chain.push_back(mSink);
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    if (avfilter_link(chain[i], 0, chain[i + 1], 0) < 0) {
      throw std::runtime_error("Error linking filters");
    }
  }
  mLinked = true;
}

void Filter::freeGraph() {
  // Stages are freed before the graph, since freeing the graph would free any still in it and
  // leave these pointers dangling. Null stages and a null graph are accepted, so this may run at
  // any time, and FFmpeg sets mGraph back to null.
  for (AVFilterContext** stage : {&mSource, &mVolume, &mFormat, &mFrameSizer, &mSink,
                                  &mEqualizer, &mBass, &mTreble}) {
    if (*stage != nullptr) avfilter_free(*stage);
    *stage = nullptr;
  }
  avfilter_graph_free(&mGraph);
  mLinked = false;
}

bool Filter::isReady() const {
  const std::pair<Stage, AVFilterContext*> optional[] = {
      {kVolume, mVolume}, {kEqualizer, mEqualizer}, {kBass, mBass},
      {kTreble, mTreble}, {kFormat, mFormat},       {kFrameSizer, mFrameSizer}};
  for (const auto& [stage, context] : optional) {
    // A stage that is not enabled may be null; an enabled one may not.
    if (enabled(stage) && context == nullptr) return false;
  }
  return mGraph != nullptr && mSource != nullptr && mSink != nullptr && mLinked;
}

double Filter::computeLoudnessGain(std::optional<double> measuredLoudness) {
  const double target = settings::kDeviceTargetLoudnessLUFS.get();
  std::ostringstream shown;
  if (measuredLoudness) {
    shown << ' ' << *measuredLoudness;
  } else {
    shown << "--";
  }
  ENGINE_LOG(debug) << "Calculating loudness adjustment for target loudness: " << target
                    << ", measured loudness: " << shown.str() << " LUFS";
  if (!measuredLoudness) return 0.0;
  // The result only ever turns a track down. With a target of -14, a track measured at -8 gets -6
  // dB, while one at -20 gets 0 and is not boosted.
  return std::min(0.0, target - *measuredLoudness);
}

std::string Filter::loudnessVolumeText(std::optional<double> measuredLoudness) {
  const double gain = computeLoudnessGain(measuredLoudness);
  ENGINE_LOG(debug) << "Calculated loudness adjustment of " << gain;
  char text[64] = {};
  // Seventeen significant digits carry a double through text without loss; a gain of -6 still
  // prints briefly, as "-6dB".
  std::snprintf(text, sizeof(text), "%.*g", 17, gain);
  return std::string(text) + "dB";
}

// A failure is only logged, as nothing is returned. ENOSYS is also what FFmpeg reports when no
// filter takes the command, for instance with the volume stage not enabled.
void Filter::setLoudnessVolume(std::optional<double> measuredLoudness) {
  const std::string volume = loudnessVolumeText(measuredLoudness);
  // Before a graph exists there is nothing to send to; that counts as a
  // failed send.
  const int result =
      mGraph == nullptr
          ? AVERROR(ENOSYS)
          : avfilter_graph_send_command(mGraph, "volume", "volume", volume.c_str(), nullptr, 0, 0);
  if (result < 0) {
    ENGINE_LOG(error) << "Could not send update volume command to filter graph, error code = "
                      << FFmpegUtil::errorString(result) << ", volume:" << volume;
  }
}

bool Filter::setBassGain(int32_t gain) {
  // Stored before sending, so the clamped gain holds for the next build even if the running graph
  // refuses it.
  mBassGain = clampGain(gain);
  return updateGain("bass", mBassGain);
}

bool Filter::setTrebleGain(int32_t gain) {
  mTrebleGain = clampGain(gain);
  return updateGain("treble", mTrebleGain);
}

bool Filter::updateGain(const std::string& name, int32_t gain) {
  if (!isReady()) {
    ENGINE_LOG(info) << "Attempting to update " << name << " filter before initialization.";
    // Counts as success because the gain is already stored and the build will apply it.
    return true;
  }
  char argument[32] = {};
  // Unlike at a build, fractions of a decibel are kept: 250 is sent as "2.500000". If the stage is
  // not enabled, no filter answers to the name and the result is false.
  std::snprintf(argument, sizeof(argument), "%f", static_cast<float>(gain) / 100.0f);
  const int result =
      avfilter_graph_send_command(mGraph, name.c_str(), "g", argument, nullptr, 0, 0);
  if (result < 0) {
    ENGINE_LOG(error) << "Could not send update " << name
                      << " command to filter graph, error code = "
                      << FFmpegUtil::errorString(result) << ", gain:" << gain;
    return false;
  }
  ENGINE_LOG(debug) << "Update " << name << " command success, gain: " << gain;
  return true;
}

bool Filter::setEqualizerSettings(const std::vector<EqualizerBandGain>& gains) {
  // Sent before storing, because the commands are built from the bands as they stand before the
  // change. Both steps run whatever the other returns, so a failed send still leaves the new gains
  // for the next build.
  const bool sent = sendEqualizerCommands(gains);
  const bool stored = EqualizerCommandUtil::clampBandGain(mEqualizerSettings.bands, gains);
  return sent && stored;
}

bool Filter::sendEqualizerCommands(const std::vector<EqualizerBandGain>& gains) {
  if (!isReady()) {
    ENGINE_LOG(info) << "Attempting to update equalizer filter before initialization.";
    return true;
  }
  bool allSent = true;
  for (const std::string& command :
       EqualizerCommandUtil::changeCommands(mEqualizerSettings.bands, gains, mChannels)) {
    const int result = avfilter_graph_send_command(mGraph, "anequalizer", "change",
                                                   command.c_str(), nullptr, 0, 0);
    if (result < 0) {
      ENGINE_LOG(error)
          << "Could not send update anequalizer command to filter graph, error code = "
          << FFmpegUtil::errorString(result) << ", comand:" << command;
      // One failed band does not stop the others; the failure is only remembered for the result.
      allSent = false;
    } else {
      ENGINE_LOG(debug) << "Update anequalizer command success";
    }
  }
  return allSent;
}

// The frame must not be null, which FFmpeg would take as the end of the input.
bool Filter::addFrame(AVFrame* frame) {
  const int result = mSource == nullptr ? AVERROR(EINVAL) : av_buffersrc_add_frame(mSource, frame);
  if (result < 0) {
    ENGINE_LOG(error) << "Could not add frame, error code = " << FFmpegUtil::errorString(result);
    return false;
  }
  return true;
}

bool Filter::flush() {
  const int result =
      mSource == nullptr ? AVERROR(EINVAL) : av_buffersrc_add_frame(mSource, nullptr);
  if (result < 0) {
    ENGINE_LOG(error) << "Could not flush filter, error code = " << result;
    return false;
  }
  return true;
}

// One input frame may yield none or several here, because the frame sizer regroups samples, so
// callers repeat this until it returns false. A frame that is returned holds a reference the
// caller must release.
bool Filter::getFrame(AVFrame* frame) {
  const int result = mSink == nullptr ? AVERROR(EINVAL) : av_buffersink_get_frame(mSink, frame);
  // Not a failure: the graph needs more input before it can give a frame.
  if (result == AVERROR(EAGAIN)) {
    ENGINE_LOG(trace) << "Could not get frame: no frames available.";
    return false;
  }
  if (result == AVERROR_EOF) {
    // Lets callers tell the end from the other reasons for false, through reachedEndOfStream.
    mEndReached = true;
    ENGINE_LOG(info) << "Could not get frame: EOF";
    return false;
  }
  if (result < 0) {
    ENGINE_LOG(error) << "Could not get frame: FFmpeg error code = " << result;
    return false;
  }
  return true;
}

}  // namespace plenkor
