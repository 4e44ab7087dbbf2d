// Decode + resample + filter speed for AAC, FLAC and MP3, against the ffmpeg
// program decoding the same file through the same filter chain to a null
// output in the same run. Counters: "realtime_x" is seconds of audio per
// second of CPU for our chain; "cpu_vs_ffmpeg" is our CPU time divided by the
// ffmpeg program's processing CPU time (its start-up taken off) for the same
// work; below 1 is faster.
#include "BenchSupport.h"
#include "decode/EqualizerCommandUtil.h"
#include "decode/FFmpegUtil.h"
#include "decode/Filter.h"
#include "decode/FragmentBuilder.h"
#include "decode/Resampler.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <sys/resource.h>
#include <time.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace plenkor {
namespace {

// Long enough that the ffmpeg program's processing is well above the noise
// of its start-up.
constexpr int kSeconds = 120;
constexpr int kBassGain = 300;
constexpr int kTrebleGain = -200;

// Made once per process with the ffmpeg program.
std::string mediaFile(const std::string& name, const std::string& codec) {
  static std::map<std::string, std::string> made;
  auto found = made.find(name);
  if (found != made.end()) return found->second;
  if (bench::mediaFolder().empty()) std::abort();
  const std::string path = (bench::mediaFolder() / name).string();
  const std::string command =
      "ffmpeg -nostdin -v error -y -f lavfi -i \"sine=frequency=440:sample_rate=44100:duration=" +
      std::to_string(kSeconds) + ",aformat=channel_layouts=stereo\" " + codec + " '" + path + "'";
  if (std::system(command.c_str()) != 0) return {};
  made[name] = path;
  return path;
}

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

double childrenCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

AudioDriver::AudioFormat deviceFormat() {
  AudioDriver::AudioFormat format;
  format.sampleRate = 48000;
  format.channelLayout = AV_CH_LAYOUT_STEREO;
  format.sampleFormat = AV_SAMPLE_FMT_FLT;
  format.channelCount = 2;
  return format;
}

// The whole file through builder, decoder, resampler and filter graph; the
// number of filtered samples.
int64_t runChain(const std::string& bytes) {
  auto builder = std::make_shared<FragmentBuilder>();
  FragmentLocator request;
  Fragment::Ptr fragment = builder->parseFragment(bytes, request, nullptr);
  if (!fragment) return -1;
  AVCodecContext* context = fragment->getCodecContext().get();
  const AudioDriver::AudioFormat input = AudioDriver::AudioFormat::fromCodecContext(*context);
  const AudioDriver::AudioFormat output = deviceFormat();
  Resampler resampler(input, output);
  EqualizerSettings equalizer = EqualizerCommandUtil::defaultSettings(1);
  Filter filter(Filter::kAllStages, equalizer, kBassGain, kTrebleGain);
  filter.reinitialize(output, -9.0);

  FFmpegUtil::FramePtr decoded(av_frame_alloc());
  FFmpegUtil::FramePtr converted(av_frame_alloc());
  FFmpegUtil::FramePtr filtered(av_frame_alloc());
  int64_t samples = 0;
  auto pull = [&] {
    while (filter.getFrame(filtered.get())) {
      samples += filtered->nb_samples;
      av_frame_unref(filtered.get());
    }
  };
  for (const auto& packet : fragment->getPackets()) {
    if (avcodec_send_packet(context, packet->getAVPacket().get()) < 0) continue;
    while (avcodec_receive_frame(context, decoded.get()) >= 0) {
      av_frame_unref(converted.get());
      av_channel_layout_from_mask(&converted->ch_layout, output.channelLayout);
      converted->sample_rate = static_cast<int>(output.sampleRate);
      converted->format = output.sampleFormat;
      if (resampler.convert(decoded.get(), converted.get())) filter.addFrame(converted.get());
      av_frame_unref(decoded.get());
      pull();
    }
  }
  filter.flush();
  pull();
  return samples;
}

// The same chain in the ffmpeg program, to a null output: its CPU seconds
// for `limit` (all of it when empty).
double ffmpegRunCpuSeconds(const std::string& path, const std::string& limit) {
  const std::string chain =
      "volume=-5dB," +
      EqualizerCommandUtil::initCommand(EqualizerCommandUtil::defaultSettings(1).bands, 2)
          .insert(0, "anequalizer=params='") +
      "',bass=g=" + std::to_string(kBassGain / 100) +
      ",treble=g=" + std::to_string(kTrebleGain / 100) +
      ",aformat=sample_fmts=flt:sample_rates=48000:channel_layouts=3,asetnsamples=n=1114:p=0";
  const std::string command = "ffmpeg -nostdin -v error -threads 1 " + limit + " -i '" + path +
                              "' -af \"" + chain + "\" -f null - ";
  const double before = childrenCpuSeconds();
  if (std::system(command.c_str()) != 0) return -1;
  return childrenCpuSeconds() - before;
}

// The program's start-up (loading its libraries, probing, building the
// graph) is most of its CPU time on a short file; a run over a tenth of a
// second of the same file is taken off, leaving the processing.
double ffmpegCpuSeconds(const std::string& path) {
  const double whole = ffmpegRunCpuSeconds(path, "");
  const double startup = ffmpegRunCpuSeconds(path, "-t 0.1");
  if (whole < 0 || startup < 0) return -1;
  return std::max(whole - startup, 0.0);
}

void decodeChain(benchmark::State& state, const std::string& name, const std::string& codec) {
  const std::string path = mediaFile(name, codec);
  if (path.empty()) {
    state.SkipWithError("ffmpeg could not make the media");
    return;
  }
  const std::string bytes = readBytes(path);
  double ourCpu = 0;
  double theirCpu = 0;
  int64_t iterations = 0;
  for (auto _ : state) {
    const double start = processCpuSeconds();
    const int64_t samples = runChain(bytes);
    ourCpu += processCpuSeconds() - start;
    benchmark::DoNotOptimize(samples);
    if (samples <= 0) {
      state.SkipWithError("the chain produced nothing");
      return;
    }
    state.PauseTiming();
    const double ffmpeg = ffmpegCpuSeconds(path);
    if (ffmpeg < 0) {
      state.SkipWithError("the ffmpeg program failed");
      return;
    }
    theirCpu += ffmpeg;
    state.ResumeTiming();
    ++iterations;
  }
  if (iterations == 0 || ourCpu <= 0) return;
  state.counters["realtime_x"] = kSeconds * iterations / ourCpu;
  // On a busy machine the start-up runs can eat the whole difference; then
  // there is no ratio to report.
  if (theirCpu > 0) state.counters["cpu_vs_ffmpeg"] = ourCpu / theirCpu;
}

BENCHMARK_CAPTURE(decodeChain, aac, std::string("tone.m4a"), std::string("-c:a aac -b:a 256k"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeChain, flac, std::string("tone.flac"), std::string("-c:a flac"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeChain, mp3, std::string("tone.mp3"),
                  std::string("-c:a libmp3lame -b:a 256k"))
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace plenkor
