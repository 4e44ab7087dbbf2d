/*
 * Runs decoded audio through volume, equaliser, bass, treble, format and frame-size stages, and
 * lets the gains change during playback. buildGraph plans which stages would alter anything and
 * builds either one FFmpeg graph of those or, when only resizing is left, a plain FrameSizer. A
 * gain stage left out at first is added later as a small graph of its own in front of the main
 * one. Frames enter by addFrame, pass the inserted stages, then the main graph or sizer, and leave
 * by getFrame. The stored gains outlive a rebuild; graphs, inserted stages and the kept tail do
 * not.
 */
#include "decode/Filter.h"

#include "config/SettingsKeys.h"
#include "core/Log.h"
#include "decode/ChannelLayoutMask.h"
#include "decode/EqualizerCommandUtil.h"
#include "decode/FFmpegUtil.h"
#include "decode/FilterLibrary.h"
#include "decode/FrameSizer.h"
#include "decode/GainBounds.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>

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

// Calls that can run without a graph must not reach this, or the direct path would load the filter
// library after all.
const FilterLibrary& filters() { return FilterLibrary::get(); }

std::string avErrorText(int code) {
  char text[64] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

AVChannelLayout layoutOf(const AudioDriver::AudioFormat& format) {
  return FFmpegUtil::channelLayoutOf(format.channelLayout, static_cast<int>(format.channelCount));
}

std::string layoutText(const AudioDriver::AudioFormat& format) {
  AVChannelLayout layout = layoutOf(format);
  char text[64] = {};
  av_channel_layout_describe(&layout, text, sizeof(text));
  av_channel_layout_uninit(&layout);
  return text;
}

// Prefers the mask the format carries and falls back on the default for its channel count, which
// may be 0.
uint64_t layoutMask(const AudioDriver::AudioFormat& format) {
  if (format.channelLayout != 0) return format.channelLayout;
  return defaultChannelLayoutMask(static_cast<int>(format.channelCount));
}

const char* sampleFormatName(int32_t sampleFormat) {
  const char* name = av_get_sample_fmt_name(static_cast<AVSampleFormat>(sampleFormat));
  return name != nullptr ? name : "";
}

// The tone stages start at a whole number of decibels.
int wholeDecibels(int32_t gain) {
  // Truncates towards zero: 250 hundredths give 2, and anything from -99 to 99 gives 0, which
  // makes plan leave the stage out.
  return static_cast<int>(static_cast<float>(clampGain(gain)) / 100.0f);
}

// The volume stage's text for a gain in decibels: 17 significant digits.
std::string volumeText(double gain) {
  char text[64] = {};
  std::snprintf(text, sizeof(text), "%.*g", 17, gain);
  return std::string(text) + "dB";
}

// Input samples kept for a stage inserted at run time: more than any of the
// gain stages' filters remembers.
constexpr int kTailSamples = 64;

// The stages that can be inserted at run time. Format and frame sizer are missing because they
// exist only in the main graph or, for the sizer, as mDirectSizer.
constexpr Filter::Stage kGainStages[] = {Filter::kVolume, Filter::kEqualizer, Filter::kBass,
                                         Filter::kTreble};

// For bass and treble the name also serves as the FFmpeg filter name in createGainStage. The
// run-time commands address the stages by these same texts, so they must change together.
const char* instanceNameOf(Filter::Stage stage) {
  switch (stage) {
    case Filter::kVolume:
      return "volume";
    case Filter::kEqualizer:
      return "anequalizer";
    case Filter::kBass:
      return "bass";
    case Filter::kTreble:
      return "treble";
    default:
      return "";
  }
}

// A graph whose stages run on the calling thread. A frame is a few
// milliseconds of audio: handing its channels to a pool of worker threads
// costs two context switches per stage and frame, far more than the work
// it would spread (the main thread decoded the frame in less time).
FFmpegUtil::FilterGraphPtr allocateGraph() {
  FFmpegUtil::FilterGraphPtr graph(filters().graphAlloc());
  if (graph) graph->nb_threads = 1;
  return graph;
}

}  // namespace

// One gain stage in a graph of its own: source, gain, format, sink. The graph owns source and
// sink, which are only borrowed here. The output frame is reused for each frame passing through,
// and its allocation is checked in insertStage.
struct Filter::InsertedStage {
  Stage stage = kVolume;
  FFmpegUtil::FilterGraphPtr graph;
  AVFilterContext* source = nullptr;
  AVFilterContext* sink = nullptr;
  FFmpegUtil::FramePtr output{av_frame_alloc()};
};

Filter::Filter(uint32_t enabledStages, const EqualizerSettings& equalizerSettings, int32_t bassGain,
               int32_t trebleGain)
    : mEqualizerSettings(equalizerSettings),
      mBassGain(bassGain),
      mTrebleGain(trebleGain),
      mEnabledStages(enabledStages) {}

Filter::~Filter() { freeGraph(); }

// Input and output are the same format here, so a filter whose gains are all neutral can take the
// direct path.
void Filter::reinitialize(const AudioDriver::AudioFormat& format,
                          std::optional<double> measuredLoudness) {
  buildGraph(format, format, measuredLoudness);
}

// Can be called again at any time; the old graph goes first. When a step throws before linking is
// complete, mLinked stays false, so isReady refuses the half-built graph, and the next build or
// the destructor frees its remains.
void Filter::buildGraph(const AudioDriver::AudioFormat& input,
                        const AudioDriver::AudioFormat& output,
                        std::optional<double> measuredLoudness) {
  freeGraph();
  // The tail holds samples in the old input format and from before the rebuild, so it must not
  // prime a stage inserted later.
  mTail.reset();
  mInputFormat = input;
  mChannels = static_cast<int32_t>(input.channelCount);
  const Plan planned = plan(input, output, measuredLoudness);
  if (planned.direct) {
    // No graph at all, so the filter library is not even loaded.
    mDirectSizer = std::make_unique<FrameSizer>(static_cast<int>(planned.sizerSamples));
    // Marks the sizer as built although no FFmpeg stage exists; with mLinked set, isReady then
    // reports true without a graph.
    mBuiltStages = kFrameSizer;
    mLinked = true;
    return;
  }
  mGraph = allocateGraph();
  if (!mGraph) throw std::runtime_error("Unable to allocate filter graph");
  createStages(planned, input, output);
  linkFilters();
  if (filters().graphConfig(mGraph.get(), nullptr) < 0) {
    // Linking has already set mLinked, so without this an unconfigured graph would pass for a
    // ready one.
    freeGraph();
    throw std::runtime_error("Error configuring the filter graph");
  }
}

// The graph owns the returned context. It is not initialised yet: an init call must follow before
// it is linked.
AVFilterContext* Filter::allocateStage(AVFilterGraph* graph, const char* filterName,
                                       const char* instanceName) {
  const AVFilter* filter = filters().getByName(filterName);
  if (filter == nullptr) {
    throw std::runtime_error(std::string("Could not find the ") + filterName +
                             " filter; ffmpeg was built with the wrong configuration");
  }
  AVFilterContext* context = filters().graphAllocFilter(graph, filter, instanceName);
  if (context == nullptr) {
    throw std::runtime_error(std::string("Could not allocate the ") + filterName + " instance");
  }
  return context;
}

namespace {

// Initialises a stage from its options; a stage that fails is freed, its
// slot cleared, and the error code returned.
int initStage(AVFilterContext*& stage,
              const std::vector<std::pair<std::string, std::string>>& options) {
  AVDictionary* dictionary = nullptr;
  for (const auto& [key, value] : options) av_dict_set(&dictionary, key.c_str(), value.c_str(), 0);
  const int result = filters().initDict(stage, &dictionary);
  // The init call leaves options it did not recognise in the dictionary, so it is freed whatever
  // the result.
  av_dict_free(&dictionary);
  if (result < 0) {
    filters().free(stage);
    stage = nullptr;
  }
  return result;
}

// As initStage, for a filter that takes its options as one text; a null text means no options.
int initStageText(AVFilterContext*& stage, const char* text) {
  const int result = filters().initStr(stage, text);
  if (result < 0) {
    filters().free(stage);
    stage = nullptr;
  }
  return result;
}

}  // namespace

// The time base is one tick per sample, so a frame's pts counts samples. keepTail relies on this
// when it moves a pts forward by a number of samples.
AVFilterContext* Filter::createSource(AVFilterGraph* graph, const AudioDriver::AudioFormat& input) {
  AVFilterContext* source = allocateStage(graph, "abuffer", "src");
  const int result = initStage(source, {{"channel_layout", layoutText(input)},
                                        {"sample_fmt", sampleFormatName(input.sampleFormat)},
                                        {"time_base", "1/" + std::to_string(input.sampleRate)},
                                        {"sample_rate", std::to_string(input.sampleRate)}});
  if (result < 0) {
    ENGINE_LOG(error) << "FFmpeg failed in avfilter_init_dict: " << avErrorText(result);
    throw std::runtime_error("Could not initialize the abuffer filter");
  }
  return source;
}

// Each list names a single value, so when the graph is configured FFmpeg has to convert to exactly
// this format, whatever the gain stages before it give out.
AVFilterContext* Filter::createFormat(AVFilterGraph* graph,
                                      const AudioDriver::AudioFormat& output) {
  AVFilterContext* format = allocateStage(graph, "aformat", "format");
  if (initStage(format, {{"sample_fmts", sampleFormatName(output.sampleFormat)},
                         {"sample_rates", std::to_string(output.sampleRate)},
                         {"channel_layouts", std::to_string(layoutMask(output))}}) < 0) {
    throw std::runtime_error("Could not initialize the format filter");
  }
  return format;
}

// Makes one gain stage for the main graph or for an inserted one. Neutral means 0 dB whatever the
// stored settings say: an inserted stage starts that way and gets its real gain by command
// afterwards. Only the equaliser uses channels and only the volume uses loudnessGain, so callers
// pass 0 for the one that does not apply.
AVFilterContext* Filter::createGainStage(AVFilterGraph* graph, Stage stage, bool neutral,
                                         int channels, double loudnessGain) {
  AVFilterContext* context = nullptr;
  switch (stage) {
    case kVolume:
      context = allocateStage(graph, "volume", "volume");
      if (initStage(context, {{"volume", volumeText(neutral ? 0.0 : loudnessGain)}}) < 0) {
        throw std::runtime_error("Could not initialize the volume filter");
      }
      return context;
    case kEqualizer: {
      context = allocateStage(graph, "anequalizer", "anequalizer");
      // A copy, so that a neutral start leaves the stored gains alone. The bands stay in the list
      // at gain 0, because the filter numbers in later change commands count every band.
      std::vector<EqualizerBand> bands = mEqualizerSettings.bands;
      if (neutral) {
        for (EqualizerBand& band : bands) band.gain = 0;
      }
      const std::string command = EqualizerCommandUtil::initCommand(bands, channels);
      ENGINE_LOG(debug) << "equalizer init command: " << command;
      const int result = initStageText(context, command.c_str());
      if (result < 0) {
        ENGINE_LOG(error) << "FFmpeg failed in anequalizer avfilter_init_str: "
                          << avErrorText(result);
        throw std::runtime_error("Could not initialize the anequalizer filter");
      }
      return context;
    }
    case kBass:
    case kTreble: {
      const char* name = instanceNameOf(stage);
      const int32_t gain = neutral ? 0 : (stage == kBass ? mBassGain : mTrebleGain);
      context = allocateStage(graph, name, name);
      if (initStage(context, {{"gain", std::to_string(wholeDecibels(gain))}}) < 0) {
        throw std::runtime_error(std::string("Could not initialize the ") + name + " filter");
      }
      return context;
    }
    default:
      return nullptr;
  }
}

// Decides what to build without touching any member or loading the filter library. A gain stage is
// planned only when it is enabled and its gain is not zero; the rest are left out to save work on
// every frame, and graphOf adds them once they are needed.
Filter::Plan Filter::plan(const AudioDriver::AudioFormat& input,
                          const AudioDriver::AudioFormat& output,
                          std::optional<double> measuredLoudness) const {
  Plan planned;
  if (enabled(kVolume)) {
    planned.loudnessGain = computeLoudnessGain(measuredLoudness);
    ENGINE_LOG(debug) << "Calculated loudness adjustment of " << planned.loudnessGain;
  }
  planned.volume = enabled(kVolume) && planned.loudnessGain != 0.0;
  planned.equalizer = enabled(kEqualizer) && !equalizerIsFlat();
  planned.bass = enabled(kBass) && wholeDecibels(mBassGain) != 0;
  planned.treble = enabled(kTreble) && wholeDecibels(mTrebleGain) != 0;
  const bool anyGain = planned.volume || planned.equalizer || planned.bass || planned.treble;

  // Without a gain stage nothing in the graph can change the samples'
  // format; when they come in as they must go out, the format stage would
  // only hand each frame on. A format FFmpeg does not know still goes to the
  // stage, which refuses it.
  const bool knownFormat =
      av_get_sample_fmt_name(static_cast<AVSampleFormat>(output.sampleFormat)) != nullptr &&
      output.sampleRate > 0 && output.channelCount > 0;
  const bool formatNeeded = anyGain || !(input == output) || !knownFormat;
  // With the format stage disabled a needed conversion is not planned, but formatNeeded still
  // rules out the direct path below.
  planned.format = enabled(kFormat) && formatNeeded;

  if (enabled(kFrameSizer)) {
    // Scales the configured frame size, which is meant for 44100 Hz, to the output rate, so a
    // frame lasts about equally long at any rate. Multiplying in 64 bits before dividing keeps the
    // precision: a size of 1024 at 48000 Hz gives 49152000 / 44100 = 1114, truncated.
    planned.sizerSamples = output.sampleRate *
                           static_cast<uint64_t>(settings::kFrameQueueFrameSize.get()) /
                           kReferenceSampleRate;
    // FrameSizer takes an int, hence the upper limit. A count of 0, as from a rate of 0, also goes
    // to the graph instead.
    planned.direct = !anyGain && !formatNeeded && planned.sizerSamples > 0 &&
                     planned.sizerSamples <= static_cast<uint64_t>(INT32_MAX);
  }
  return planned;
}

// Creates and initialises the stages but does not connect them. The order here has no effect on
// the sound; linkFilters sets the order in which samples pass.
void Filter::createStages(const Plan& planned, const AudioDriver::AudioFormat& input,
                          const AudioDriver::AudioFormat& output) {
  mBuiltStages = 0;
  mSource = createSource(mGraph.get(), input);

  mSink = allocateStage(mGraph.get(), "abuffersink", "sink");
  if (initStageText(mSink, nullptr) < 0) {
    throw std::runtime_error("Could not initialize the abuffersink instance");
  }

  if (planned.volume) {
    mVolume = createGainStage(mGraph.get(), kVolume, false, 0, planned.loudnessGain);
    mBuiltStages |= kVolume;
  }
  if (planned.format) {
    mFormat = createFormat(mGraph.get(), output);
    mBuiltStages |= kFormat;
  }
  if (enabled(kFrameSizer)) {
    mFrameSizer = allocateStage(mGraph.get(), "asetnsamples", "samples");
    // With p at 0 the last frame is not padded with silence, so it may be shorter than the others.
    if (initStage(mFrameSizer, {{"p", "0"}, {"n", std::to_string(planned.sizerSamples)}}) < 0) {
      throw std::runtime_error("Could not initialize the setnsamples filter");
    }
    mBuiltStages |= kFrameSizer;
  }

  // The equaliser sits before the format stage and so sees the input's channels, not the output's.
  // sendEqualizerCommands numbers its filters with mChannels, which comes from the same count.
  const int channels = static_cast<int>(input.channelCount);
  if (planned.equalizer) {
    mEqualizer = createGainStage(mGraph.get(), kEqualizer, false, channels, 0.0);
    mBuiltStages |= kEqualizer;
  }
  if (planned.bass) {
    mBass = createGainStage(mGraph.get(), kBass, false, channels, 0.0);
    mBuiltStages |= kBass;
  }
  if (planned.treble) {
    mTreble = createGainStage(mGraph.get(), kTreble, false, channels, 0.0);
    mBuiltStages |= kTreble;
  }
}

// Also true with no bands at all, as for a layout without a preset, so such a filter gets no
// equaliser stage.
bool Filter::equalizerIsFlat() const {
  return std::all_of(mEqualizerSettings.bands.begin(), mEqualizerSettings.bands.end(),
                     [](const EqualizerBand& band) { return band.gain == 0; });
}

// Joins the stages that exist, in the order of the table. Format follows the gains because they
// may change the sample format, and the sizer comes last because its count is in samples at the
// output rate.
void Filter::linkFilters() {
  std::vector<AVFilterContext*> chain{mSource};
  const std::pair<Stage, AVFilterContext*> optional[] = {
      {kVolume, mVolume}, {kEqualizer, mEqualizer}, {kBass, mBass},
      {kTreble, mTreble}, {kFormat, mFormat},       {kFrameSizer, mFrameSizer}};
  for (const auto& [stage, context] : optional) {
    if (enabled(stage) && context != nullptr) chain.push_back(context);
  }
  chain.push_back(mSink);
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    if (filters().link(chain[i], 0, chain[i + 1], 0) < 0) {
      throw std::runtime_error("Error linking filters");
    }
  }
  mLinked = true;
}

void Filter::freeGraph() {
  // The inserted stages own separate graphs, so they go as a whole and independently of the main
  // one.
  mInserted.clear();
  for (AVFilterContext** stage :
       {&mSource, &mVolume, &mFormat, &mFrameSizer, &mSink, &mEqualizer, &mBass, &mTreble}) {
    if (*stage != nullptr) filters().free(*stage);
    *stage = nullptr;
  }
  // Comes after the stages: freeing a stage takes it out of its graph, so the graph does not free
  // it a second time. The library is called only for things that exist, so freeing a direct filter
  // does not load it.
  mGraph.reset();
  mDirectSizer.reset();
  mLinked = false;
  mBuiltStages = 0;
}

// Only stages in mBuiltStages must have a context. One that plan left out does not make the filter
// unready, since graphOf can still add it.
bool Filter::isReady() const {
  if (mDirectSizer) return mLinked;
  const std::pair<Stage, AVFilterContext*> optional[] = {
      {kVolume, mVolume}, {kEqualizer, mEqualizer}, {kBass, mBass},
      {kTreble, mTreble}, {kFormat, mFormat},       {kFrameSizer, mFrameSizer}};
  for (const auto& [stage, context] : optional) {
    const bool standsIn = stage == kFrameSizer && mDirectSizer != nullptr;
    if ((mBuiltStages & stage) != 0 && context == nullptr && !standsIn) return false;
  }
  return mGraph && mSource != nullptr && mSink != nullptr && mLinked;
}

// Finds the graph that a command for this gain stage must go to: the main graph if the stage was
// built there, else its inserted graph. With neither, switchOn decides between inserting it and
// returning null. An inserted stage stays until the next rebuild, even when its gain goes back to
// 0.
AVFilterGraph* Filter::graphOf(Stage stage, bool switchOn) {
  const std::pair<Stage, AVFilterContext*> built[] = {
      {kVolume, mVolume}, {kEqualizer, mEqualizer}, {kBass, mBass}, {kTreble, mTreble}};
  for (const auto& [builtStage, context] : built) {
    if (builtStage == stage && context != nullptr) return mGraph.get();
  }
  for (const auto& inserted : mInserted) {
    if (inserted->stage == stage) return inserted->graph.get();
  }
  return switchOn ? insertStage(stage) : nullptr;
}

// Builds everything in a local object and adds it to mInserted only at the end, so a failure
// leaves the running filter as it was. The failure is logged and returned as null, not thrown, and
// playback goes on without the stage.
AVFilterGraph* Filter::insertStage(Stage stage) {
  auto inserted = std::make_unique<InsertedStage>();
  inserted->stage = stage;
  try {
    inserted->graph = allocateGraph();
    if (!inserted->graph || !inserted->output)
      throw std::runtime_error("Unable to allocate filter graph");
    AVFilterGraph* graph = inserted->graph.get();
    inserted->source = createSource(graph, mInputFormat);
    AVFilterContext* gain =
        createGainStage(graph, stage, true, static_cast<int>(mInputFormat.channelCount), 0.0);
    // Back to the format the main graph takes in.
    AVFilterContext* format = createFormat(graph, mInputFormat);
    inserted->sink = allocateStage(graph, "abuffersink", "sink");
    if (initStageText(inserted->sink, nullptr) < 0) {
      throw std::runtime_error("Could not initialize the abuffersink instance");
    }
    if (filters().link(inserted->source, 0, gain, 0) < 0 ||
        filters().link(gain, 0, format, 0) < 0 ||
        filters().link(format, 0, inserted->sink, 0) < 0) {
      throw std::runtime_error("Error linking filters");
    }
    if (filters().graphConfig(graph, nullptr) < 0) {
      throw std::runtime_error("Error configuring the filter graph");
    }
  } catch (const std::exception& failure) {
    ENGINE_LOG(error) << "Could not switch on the " << instanceNameOf(stage)
                      << " filter: " << failure.what();
    return nullptr;
  }
  // At its neutral setting the stage passes the samples through; running
  // the last ones through it gives it the memory it would have had.
  if (mTail && mTail->nb_samples > 0) {
    // The source takes over the frame it is given, so it gets a second reference. Making that
    // writable copies the samples, because keepTail goes on writing into the tail's own buffer.
    FFmpegUtil::FramePtr prime(av_frame_alloc());
    if (prime && av_frame_ref(prime.get(), mTail.get()) >= 0 &&
        av_frame_make_writable(prime.get()) >= 0 &&
        filters().sourceAddFrame(inserted->source, prime.get()) >= 0) {
      // These samples have already gone through the main graph; passing them on would play them
      // twice, so they are dropped.
      while (filters().sinkGetFrame(inserted->sink, inserted->output.get()) >= 0) {
        av_frame_unref(inserted->output.get());
      }
    }
  }
  AVFilterGraph* graph = inserted->graph.get();
  // Goes to the front because the tail it was primed with holds samples as they enter the filter,
  // before any other stage. The newest stage therefore runs first.
  mInserted.insert(mInserted.begin(), std::move(inserted));
  return graph;
}

// Remembers the end of the newest input frame for priming in insertStage. The tail comes from that
// frame alone: a 1024-sample frame leaves samples 960 to 1023, and a 20-sample frame leaves just
// its 20.
void Filter::keepTail(const AVFrame& frame) {
  // Only while a stage may still be inserted.
  const bool insertable =
      std::any_of(std::begin(kGainStages), std::end(kGainStages), [this](Stage stage) {
        return enabled(stage) && (mBuiltStages & stage) == 0 &&
               std::none_of(mInserted.begin(), mInserted.end(),
                            [stage](const auto& inserted) { return inserted->stage == stage; });
      });
  if (!insertable) return;
  const int count = std::min(frame.nb_samples, kTailSamples);
  if (count <= 0) return;
  if (!mTail || mTail->format != frame.format ||
      av_channel_layout_compare(&mTail->ch_layout, &frame.ch_layout) != 0) {
    mTail.reset(av_frame_alloc());
    if (!mTail) return;
    mTail->format = frame.format;
    mTail->sample_rate = frame.sample_rate;
    // The buffer is allocated at full length even if this frame is shorter. Later frames reuse it
    // with their own count, so it must hold kTailSamples from the start.
    mTail->nb_samples = kTailSamples;
    if (av_channel_layout_copy(&mTail->ch_layout, &frame.ch_layout) < 0 ||
        av_frame_get_buffer(mTail.get(), 0) < 0) {
      mTail.reset();
      return;
    }
  }
  mTail->nb_samples = count;
  // The pts of the first kept sample: a 1024-sample frame with pts 48000 leaves a tail of 64
  // samples starting at 48960.
  mTail->pts = frame.pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : frame.pts + frame.nb_samples - count;
  av_samples_copy(mTail->extended_data, frame.extended_data, 0, frame.nb_samples - count, count,
                  frame.ch_layout.nb_channels, static_cast<AVSampleFormat>(frame.format));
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
  // Only ever turns down. With a target of -14, a track measured at -9.5 gets -4.5 dB, while one
  // at -20 would need +6 and gets 0.
  return std::min(0.0, target - *measuredLoudness);
}

std::string Filter::loudnessVolumeText(std::optional<double> measuredLoudness) {
  const double gain = computeLoudnessGain(measuredLoudness);
  ENGINE_LOG(debug) << "Calculated loudness adjustment of " << gain;
  return volumeText(gain);
}

// Changes the running graph only. The loudness is not stored, so a later rebuild has to be given
// the measurement again.
void Filter::setLoudnessVolume(std::optional<double> measuredLoudness) {
  const double gain = computeLoudnessGain(measuredLoudness);
  ENGINE_LOG(debug) << "Calculated loudness adjustment of " << gain;
  const std::string volume = volumeText(gain);
  // Before a graph exists there is nothing to send to; that counts as a
  // failed send. A graph without the stage at 0 dB already has the gain.
  const bool built = mGraph != nullptr || mDirectSizer != nullptr;
  // Only a gain other than 0 inserts a missing stage. A stage that is already there still receives
  // the 0 dB command, since it may hold an earlier gain.
  AVFilterGraph* graph = !built ? nullptr : graphOf(kVolume, gain != 0.0);
  if (built && graph == nullptr && gain == 0.0) return;
  const int result = graph == nullptr ? AVERROR(ENOSYS)
                                      : filters().graphSendCommand(graph, "volume", "volume",
                                                                   volume.c_str(), nullptr, 0, 0);
  if (result < 0) {
    ENGINE_LOG(error) << "Could not send update volume command to filter graph, error code = "
                      << FFmpegUtil::errorString(result) << ", volume:" << volume;
  }
}

// Stores the clamped gain before sending it, so one set before the first build, or one whose
// command failed, is used when the graph is next built.
bool Filter::setBassGain(int32_t gain) {
  mBassGain = clampGain(gain);
  return updateGain(kBass, "bass", mBassGain);
}

bool Filter::setTrebleGain(int32_t gain) {
  mTrebleGain = clampGain(gain);
  return updateGain(kTreble, "treble", mTrebleGain);
}

// Not being ready counts as success because the caller has already stored the gain and the next
// build picks it up. False means that a ready filter could not be changed.
bool Filter::updateGain(Stage stage, const std::string& name, int32_t gain) {
  if (!isReady()) {
    ENGINE_LOG(info) << "Attempting to update " << name << " filter before initialization.";
    return true;
  }
  // A stage that was not enabled is never inserted. Its command goes to the main graph, which has
  // no such stage and answers with an error.
  AVFilterGraph* graph = enabled(stage) ? graphOf(stage, gain != 0) : mGraph.get();
  // Left out at 0 dB, and still at 0 dB: nothing to change.
  if (graph == nullptr && gain == 0) return true;
  char argument[32] = {};
  std::snprintf(argument, sizeof(argument), "%f", static_cast<float>(gain) / 100.0f);
  const int result = graph == nullptr ? AVERROR(ENOSYS)
                                      : filters().graphSendCommand(graph, name.c_str(), "g",
                                                                   argument, nullptr, 0, 0);
  if (result < 0) {
    ENGINE_LOG(error) << "Could not send update " << name
                      << " command to filter graph, error code = "
                      << FFmpegUtil::errorString(result) << ", gain:" << gain;
    return false;
  }
  ENGINE_LOG(debug) << "Update " << name << " command success, gain: " << gain;
  return true;
}

// Both steps always run: the gains are stored even if sending failed, so the next build has them.
// An entry naming no band makes the result false, though the others are sent and stored.
bool Filter::setEqualizerSettings(const std::vector<EqualizerBandGain>& gains) {
  const bool sent = sendEqualizerCommands(gains);
  const bool stored = EqualizerCommandUtil::clampBandGain(mEqualizerSettings.bands, gains);
  return sent && stored;
}

// Sends only the listed bands. That is enough for a newly inserted equaliser too, because a stage
// is left out only while all bands are at 0, which is how the inserted one starts.
bool Filter::sendEqualizerCommands(const std::vector<EqualizerBandGain>& gains) {
  if (!isReady()) {
    ENGINE_LOG(info) << "Attempting to update equalizer filter before initialization.";
    return true;
  }
  const std::vector<std::string> commands =
      EqualizerCommandUtil::changeCommands(mEqualizerSettings.bands, gains, mChannels);
  // The stage is switched on only for a change that leaves a band off 0 dB.
  std::vector<EqualizerBand> after = mEqualizerSettings.bands;
  // Works out the result on a copy; the stored bands are changed by setEqualizerSettings after the
  // commands have gone out.
  EqualizerCommandUtil::clampBandGain(after, gains);
  const bool flatAfter = std::all_of(after.begin(), after.end(),
                                     [](const EqualizerBand& band) { return band.gain == 0; });
  AVFilterGraph* graph = enabled(kEqualizer) ? graphOf(kEqualizer, !flatAfter) : mGraph.get();
  if (graph == nullptr && flatAfter) return true;
  bool allSent = true;
  for (const std::string& command : commands) {
    const int result = graph == nullptr
                           ? AVERROR(ENOSYS)
                           : filters().graphSendCommand(graph, "anequalizer", "change",
                                                        command.c_str(), nullptr, 0, 0);
    if (result < 0) {
      ENGINE_LOG(error)
          << "Could not send update anequalizer command to filter graph, error code = "
          << FFmpegUtil::errorString(result) << ", comand:" << command;
      // The loop carries on after a failure, so the other channels and bands still get their new
      // gain.
      allSent = false;
    } else {
      ENGINE_LOG(debug) << "Update anequalizer command success";
    }
  }
  return allSent;
}

// Compares a frame with the format the filter was built for.
bool Filter::takesInput(const AVFrame& frame) const {
  if (frame.format != mInputFormat.sampleFormat ||
      frame.sample_rate != static_cast<int>(mInputFormat.sampleRate) ||
      frame.ch_layout.nb_channels != static_cast<int>(mInputFormat.channelCount)) {
    return false;
  }
  // A frame that names no layout takes the source's, as the source does.
  if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) return true;
  AVChannelLayout layout = layoutOf(mInputFormat);
  const bool same = av_channel_layout_compare(&layout, &frame.ch_layout) == 0;
  av_channel_layout_uninit(&layout);
  return same;
}

// The last step for each frame, and a null frame marks the end of the input. Without a graph there
// is no FFmpeg source to look at the frame's format, so it is checked here before the sizer takes
// it.
int Filter::pushToMain(AVFrame* frame) {
  if (!mDirectSizer) return filters().sourceAddFrame(mSource, frame);
  if (frame != nullptr && !takesInput(*frame)) {
    ENGINE_LOG(error) << "The frame's format differs from the filter's input format";
    return AVERROR(EINVAL);
  }
  return mDirectSizer->add(frame);
}

// Feeds the frame to the inserted stage at index and passes what comes out to index + 1; past the
// last stage the main graph follows. With two inserted stages a frame goes through indexes 0 and 1
// and reaches pushToMain at 2. The first error ends the whole chain.
int Filter::pushFrom(size_t index, AVFrame* frame) {
  if (index >= mInserted.size()) return pushToMain(frame);
  InsertedStage& inserted = *mInserted[index];
  int result = filters().sourceAddFrame(inserted.source, frame);
  if (result < 0) return result;
  // Each stage gives out what it was given at once; a flush gives nothing.
  while (filters().sinkGetFrame(inserted.sink, inserted.output.get()) >= 0) {
    result = pushFrom(index + 1, inserted.output.get());
    // Empties the shared output frame on failure as well as success, so that the next frame from
    // the sink does not overwrite data still held.
    av_frame_unref(inserted.output.get());
    if (result < 0) return result;
  }
  // The end of the input goes on to the next stage.
  return frame == nullptr ? pushFrom(index + 1, nullptr) : 0;
}

bool Filter::addFrame(AVFrame* frame) {
  // Must come before the push, which takes the samples out of the frame.
  if (takesFrames() && frame != nullptr) keepTail(*frame);
  const int result = !takesFrames() ? AVERROR(EINVAL) : pushFrom(0, frame);
  // The frame's data is given up even when the push failed or the filter was not ready; the caller
  // keeps just the empty frame for reuse.
  if (frame != nullptr) av_frame_unref(frame);
  if (result < 0) {
    ENGINE_LOG(error) << "Could not add frame, error code = " << FFmpegUtil::errorString(result);
    return false;
  }
  return true;
}

// Sends the end marker through the inserted stages to the main graph, so that samples still
// waiting for a full frame come out. getFrame must be called afterwards to collect them.
bool Filter::flush() {
  const int result = !takesFrames() ? AVERROR(EINVAL) : pushFrom(0, nullptr);
  if (result < 0) {
    ENGINE_LOG(error) << "Could not flush filter, error code = " << result;
    return false;
  }
  return true;
}

// Inserted stages were already run by addFrame, so only the end of the chain is read here. False
// can mean three things: more input is needed, the end was reached, or an error occurred;
// mEndReached is set for the end alone.
bool Filter::getFrame(AVFrame* frame) {
  const int result = mDirectSizer       ? mDirectSizer->get(frame)
                     : mSink == nullptr ? AVERROR(EINVAL)
                                        : filters().sinkGetFrame(mSink, frame);
  // The usual answer while the sizer is still collecting samples for a full frame, hence just a
  // trace line.
  if (result == AVERROR(EAGAIN)) {
    ENGINE_LOG(trace) << "Could not get frame: no frames available.";
    return false;
  }
  if (result == AVERROR_EOF) {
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
