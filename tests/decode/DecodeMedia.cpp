/*
 * Makes, cuts and measures audio for the decode tests, mostly by running the ffmpeg and ffprobe
 * programs through a shell. DecodeMedia owns a temporary folder, writes generated files into it
 * and removes it when destroyed, so paths it returned are valid no longer than the object. The
 * free functions read what was made: they split a fragmented MP4 into its parts, count samples and
 * list packet times. Two more work on libav frames directly, one to make a sine tone and one to
 * measure its level. Both programs must be on the PATH.
 */
#include "DecodeMedia.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include <stdlib.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace plenkor {
namespace test {
namespace {

// Returns what the command wrote to standard output, or an empty string if no pipe could be
// opened. The exit status is not passed on, so a caller that needs it has the shell print it.
std::string runAndRead(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, count);
  ::pclose(pipe);
  return output;
}

// Needs four readable bytes from the given position. Each byte goes through uint8_t first, since a
// plain char may be negative and would spread its sign over the upper bits. The bytes 00 00 01 10
// give 272.
uint32_t readBigEndian32(const std::string& bytes, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3]));
}

}  // namespace

DecodeMedia::DecodeMedia() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "plenkor-decode-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the pattern has to be a writable string, and it
  // holds the real name afterwards. On failure the folder path stays empty, which the destructor
  // checks.
  if (::mkdtemp(pattern.data()) != nullptr) mFolder = pattern;
  EXPECT_FALSE(mFolder.empty()) << "no temporary folder";
}

DecodeMedia::~DecodeMedia() {
  std::error_code ignored;
  // The overload with an error code is used so that a failed removal does not throw out of the
  // destructor.
  if (!mFolder.empty()) std::filesystem::remove_all(mFolder, ignored);
}

std::string DecodeMedia::path(const std::string& name) const { return (mFolder / name).string(); }

std::string DecodeMedia::make(const std::string& name, const std::string& arguments) const {
  const std::string out = path(name);
  const std::string command =
      "ffmpeg -nostdin -v error -y " + arguments + " '" + out + "' 2>&1";
  // The shell prints the exit status after the command, and since ffmpeg's error output is folded
  // into the same stream, one string holds both the verdict and the reason.
  const std::string errors = runAndRead(command + "; echo \"exit=$?\"");
  if (errors.find("exit=0") == std::string::npos) {
    ADD_FAILURE() << "ffmpeg failed: " << command << "\n" << errors;
    // The failure is recorded but does not stop the test, so the caller gets an empty path back.
    return {};
  }
  return out;
}

// The fragment duration is in microseconds, so 88200 samples, two seconds at 44100 Hz, are cut
// into pieces of about one second. With empty_moov the header comes first and describes no samples
// itself.
std::string DecodeMedia::makeFragmentedAac(const std::string& name, int64_t samples) const {
  return make(name, sineInput(44100, samples) +
                        " -c:a aac -b:a 128k -movflags +empty_moov+default_base_moof+frag_keyframe "
                        "-frag_duration 1000000");
}

// The filter graph stands in double quotes because the text becomes part of a shell command. atrim
// cuts by sample number and not by time, so the length is exact at any rate.
std::string DecodeMedia::sineInput(int sampleRate, int64_t samples, int frequency) {
  std::ostringstream text;
  text << "-f lavfi -i \"sine=frequency=" << frequency << ":sample_rate=" << sampleRate
       << ",aformat=channel_layouts=stereo,atrim=end_sample=" << samples << "\"";
  return text.str();
}

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string.
std::string readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void writeFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Walks the top-level boxes, each of which starts with a four-byte big-endian size, header
// included, and a four-byte type. For ftyp, moov, moof, mdat, moof, mdat the first two go to the
// initialisation part, and each moof opens a fragment that also takes its mdat.
FragmentedMp4 splitFragmentedMp4(const std::string& bytes) {
  FragmentedMp4 result;
  std::string* current = &result.init;
  size_t at = 0;
  while (at + 8 <= bytes.size()) {
    const uint32_t size = readBigEndian32(bytes, at);
    const std::string type = bytes.substr(at + 4, 4);
    // A size below 8 could not even cover the header, and a size of 0 would keep the loop in
    // place. Here, or at a box that runs past the end, the walk stops and returns what it has so
    // far.
    if (size < 8 || at + size > bytes.size()) break;
    if (type == "moof") {
      result.fragments.emplace_back();
      // The pointer must be set again after each emplace_back, because a growing vector may move
      // its strings.
      current = &result.fragments.back();
    }
    // The mfra box is an index of the fragments within the whole file, so it belongs to no single
    // fragment.
    if (type != "mfra") current->append(bytes, at, size);
    at += size;
  }
  return result;
}

int64_t ffmpegSampleCount(const std::string& path) {
  // Decoding through ffmpeg and counting the samples it writes.
  const std::string raw = path + ".count.raw";
  // Mixing down to one channel makes each 32-bit float stand for one sample per channel, so 176400
  // bytes mean 44100 samples.
  const std::string command = "ffmpeg -nostdin -v error -y -i '" + path +
                              "' -map 0:a:0 -f f32le -ac 1 '" + raw + "' 2>&1";
  runAndRead(command);
  std::error_code error;
  const auto size = std::filesystem::file_size(raw, error);
  std::filesystem::remove(raw, error);
  return error ? -1 : static_cast<int64_t>(size / 4);
}

std::vector<int64_t> ffprobePacketPts(const std::string& path) {
  const std::string output =
      runAndRead("ffprobe -v error -select_streams a:0 -show_entries packet=pts -of csv=p=0 '" +
                 path + "'");
  std::vector<int64_t> pts;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    // Blank lines are skipped because std::stoll throws on them.
    if (!line.empty()) pts.push_back(std::stoll(line));
  }
  return pts;
}

// The pts counts samples here and feeds the phase, so consecutive frames join without a jump: a
// frame of 1024 samples at pts 0 is continued by one at pts 1024. Returns null if the sample
// buffers cannot be allocated.
AVFrame* makeSineFrame(int sampleRate, int channels, int samples, int64_t pts, double amplitude,
                       double frequency) {
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_SAMPLE_FMT_FLTP;
  frame->sample_rate = sampleRate;
  frame->nb_samples = samples;
  frame->pts = pts;
  av_channel_layout_default(&frame->ch_layout, channels);
  // Format, sample count and channel layout must be set before this call, which derives the buffer
  // sizes from them.
  if (av_frame_get_buffer(frame, 0) < 0) {
    av_frame_free(&frame);
    return nullptr;
  }
  constexpr double kPi = 3.14159265358979323846;
  for (int c = 0; c < channels; ++c) {
    auto* plane = reinterpret_cast<float*>(frame->extended_data[c]);
    for (int i = 0; i < samples; ++i) {
      plane[i] = static_cast<float>(amplitude *
                                    std::sin(2 * kPi * frequency * (pts + i) / sampleRate));
    }
  }
  return frame;
}

// A planar frame has one plane per channel and a packed one has a single interleaved plane: 1024
// stereo samples are two planes of 1024 values or one of 2048. 16-bit samples are divided by 32768
// so that both formats share one scale. A sine of amplitude 0.5 over whole periods measures about
// 0.354, and a frame without samples gives 0.
double frameRms(const AVFrame& frame) {
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const int channels = frame.ch_layout.nb_channels;
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  const int planes = planar ? channels : 1;
  const int perPlane = planar ? frame.nb_samples : frame.nb_samples * channels;
  double sum = 0;
  int64_t count = 0;
  for (int p = 0; p < planes; ++p) {
    for (int i = 0; i < perPlane; ++i) {
      double value = 0;
      if (format == AV_SAMPLE_FMT_FLT || format == AV_SAMPLE_FMT_FLTP) {
        value = reinterpret_cast<const float*>(frame.extended_data[p])[i];
      } else if (format == AV_SAMPLE_FMT_S16 || format == AV_SAMPLE_FMT_S16P) {
        value = reinterpret_cast<const int16_t*>(frame.extended_data[p])[i] / 32768.0;
      }
      sum += value * value;
      ++count;
    }
  }
  return count == 0 ? 0 : std::sqrt(sum / count);
}

}  // namespace test
}  // namespace plenkor
