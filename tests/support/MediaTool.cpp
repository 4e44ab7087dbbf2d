/*
 * Runs ffmpeg and ffprobe as child processes and turns what they print into samples, counts and
 * durations, and makes, reads and alters media files for tests. Each run goes through
 * spawnAndWait, which collects the child's output until its pipes close and then reaps it. The
 * helpers above it only build arguments and parse text. Failure is reported by value, as an empty
 * string, -1, 0 or false depending on the helper, so callers have to check for it.
 */
#include "support/MediaTool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace plenkor {
namespace test {
namespace {

// Prints one key=value line per entry for the first audio stream. The exit status is dropped: a
// failed probe shows up as keys that valueOf does not find.
std::string ffprobe(const std::string& path, const std::string& entries) {
  return runProgram({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", entries,
                     "-of", "default=noprint_wrappers=1", path})
      .output;
}

// The value after "key=" on the first line that starts with it; empty when
// there is none or it is "N/A".
std::string valueOf(const std::string& output, const std::string& key) {
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(key + "=", 0) == 0) {
      const std::string value = line.substr(key.size() + 1);
      return value == "N/A" ? std::string() : value;
    }
  }
  return std::string();
}

// One number per non-empty line.
std::vector<int64_t> numbersPerLine(const std::string& output) {
  std::vector<int64_t> numbers;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    // stoll stops at the first character that is not part of the number, so a line such as "1024,"
    // still reads as 1024.
    if (!line.empty()) numbers.push_back(std::stoll(line));
  }
  return numbers;
}

// Writes headerless samples to standard output. With channels at 0 or below the file's own channel
// count is kept.
ProgramResult decodeFirstAudioStream(const std::string& path, const std::string& rawFormat,
                                     int channels) {
  std::vector<std::string> arguments = {"-i", path, "-map", "0:a:0", "-f", rawFormat};
  if (channels > 0) arguments.insert(arguments.end(), {"-ac", std::to_string(channels)});
  arguments.push_back("-");
  return runFfmpeg(arguments);
}

}  // namespace

namespace {

// Where the child's standard error goes: to this process's own, to the result's errors, or into
// the same pipe as its output.
enum class ErrorOutput { kInherited, kApart, kMerged };

ProgramResult spawnAndWait(const std::vector<std::string>& argv, ErrorOutput errorOutput) {
  const bool captureErrors = errorOutput == ErrorOutput::kApart;
  ProgramResult result;
  if (argv.empty()) return result;
  int outputEnds[2] = {-1, -1};
  int errorEnds[2] = {-1, -1};
  // Close-on-exec keeps these ends out of other children started meanwhile, which would otherwise
  // hold the pipe open. The copies that dup2 makes in our child do not carry the flag.
  if (::pipe2(outputEnds, O_CLOEXEC) != 0) return result;
  if (captureErrors && ::pipe2(errorEnds, O_CLOEXEC) != 0) {
    ::close(outputEnds[0]);
    ::close(outputEnds[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outputEnds[1], STDOUT_FILENO);
  if (captureErrors) posix_spawn_file_actions_adddup2(&actions, errorEnds[1], STDERR_FILENO);
  if (errorOutput == ErrorOutput::kMerged) {
    posix_spawn_file_actions_adddup2(&actions, outputEnds[1], STDERR_FILENO);
  }
  // A child that reads its input gets end of file at once instead of waiting on the terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::vector<char*> args;
  for (const std::string& each : argv) args.push_back(const_cast<char*>(each.c_str()));
  args.push_back(nullptr);
  pid_t child = -1;
  // A failure is not handled until the pipes are closed: with no child holding a write end, the
  // loop below sees end of file at once and finishes.
  const int spawned = ::posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outputEnds[1]);
  // This process has to give up its own write ends before reading, or read would never report end
  // of file and the loop would not end.
  if (captureErrors) ::close(errorEnds[1]);

  // Both pipes are read as data comes, so that neither fills while the
  // other is waited on.
  std::vector<pollfd> open{{outputEnds[0], POLLIN, 0}};
  if (captureErrors) open.push_back({errorEnds[0], POLLIN, 0});
  char buffer[4096];
  while (!open.empty()) {
    if (::poll(open.data(), open.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Goes backwards because erasing an entry shifts only those after it, which have had their
    // turn.
    for (size_t i = open.size(); i-- > 0;) {
      // A hang-up also sets revents, without POLLIN; the read then returns 0 and the pipe is
      // closed.
      if (open[i].revents == 0) continue;
      const ssize_t count = ::read(open[i].fd, buffer, sizeof(buffer));
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        ::close(open[i].fd);
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      std::string& target = open[i].fd == outputEnds[0] ? result.output : result.errors;
      target.append(buffer, static_cast<size_t>(count));
      if (&target == &result.output) {
        const std::chrono::duration<double, std::milli> now =
            std::chrono::steady_clock::now().time_since_epoch();
        // Stores the total so far, not the size of the piece: reads of 4096 and 100 bytes give
        // entries at 4096 and 4196.
        result.outputReadMs.emplace_back(result.output.size(), now.count());
      }
    }
  }
  // Pipes are left here only when poll itself failed.
  for (const pollfd& each : open) ::close(each.fd);
  if (spawned != 0) return result;
  int status = 0;
  pid_t waited = -1;
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  // A child ended by a signal has no exit code, so the status keeps its initial value.
  if (waited == child && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

}  // namespace

// Finds the first read whose running total lies beyond the offset. With totals 4096 and 4196,
// offset 4095 belongs to the first read, 4096 to the second, and 4196 was never read and gives -1.
double ProgramResult::readMsAt(size_t offset) const {
  const auto piece = std::upper_bound(
      outputReadMs.begin(), outputReadMs.end(), offset,
      [](size_t at, const std::pair<size_t, double>& read) { return at < read.first; });
  return piece == outputReadMs.end() ? -1.0 : piece->second;
}

ProgramResult runProgram(const std::vector<std::string>& argv) {
  return spawnAndWait(argv, ErrorOutput::kInherited);
}

ProgramResult runProgramCapturingErrors(const std::vector<std::string>& argv) {
  return spawnAndWait(argv, ErrorOutput::kApart);
}

ProgramResult runProgramMergingErrors(const std::vector<std::string>& argv) {
  return spawnAndWait(argv, ErrorOutput::kMerged);
}

// These options come first so that callers can add inputs and outputs in ffmpeg's order. With -y
// an existing output file is overwritten; there is no terminal to answer the question.
ProgramResult runFfmpeg(const std::vector<std::string>& arguments) {
  return runProgram(joinArgs({{"ffmpeg", "-nostdin", "-v", "error", "-y"}, arguments}));
}

std::vector<std::string> joinArgs(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> joined;
  for (const auto& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

// The tone is cut by sample count rather than by seconds, so its length is exact: 96000 samples at
// 48000 Hz last two seconds.
std::vector<std::string> sineInput(int sampleRate, int64_t samples, int frequency) {
  std::ostringstream source;
  source << "sine=frequency=" << frequency << ":sample_rate=" << sampleRate
         << ",aformat=channel_layouts=stereo,atrim=end_sample=" << samples;
  return {"-f", "lavfi", "-i", source.str()};
}

MediaFolder::MediaFolder(const std::string& prefix) {
  // mkdtemp replaces the six X characters in this very string, which is why it is a writable copy
  // and becomes the folder's path.
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) != nullptr) mFolder = pattern;
  EXPECT_FALSE(mFolder.empty()) << "no temporary folder";
}

MediaFolder::~MediaFolder() {
  // The overload with an error code does not throw for a file system error, which would be fatal
  // in a destructor.
  std::error_code ignored;
  if (!mFolder.empty()) std::filesystem::remove_all(mFolder, ignored);
}

std::string MediaFolder::path(const std::string& name) const { return (mFolder / name).string(); }

std::string MediaFolder::make(const std::string& name,
                              const std::vector<std::string>& arguments) const {
  const std::filesystem::path out = mFolder / name;
  std::error_code ignored;
  // The name may contain subfolders, which ffmpeg does not create itself.
  std::filesystem::create_directories(out.parent_path(), ignored);
  return runFfmpeg(joinArgs({arguments, {out.string()}})).succeeded() ? out.string()
                                                                      : std::string();
}

// The extra arguments follow the input, so ffmpeg applies them to the output file, as with a codec
// or bit rate.
std::string MediaFolder::makeTone(const std::string& name, int sampleRate, double seconds,
                                  const std::vector<std::string>& extra) const {
  std::ostringstream source;
  source << "sine=frequency=440:sample_rate=" << sampleRate << ":duration=" << seconds;
  return make(name, joinArgs({{"-f", "lavfi", "-i", source.str(), "-ac", "2"}, extra}));
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool writeFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Closing flushes the stream, so a write that fails only at that point is still seen by the
  // check below.
  out.close();
  return !out.fail();
}

// Flips bits in the body of each top-level mdat box it reaches and leaves headers and sizes alone,
// so the container still parses. A second run restores the bytes, since XOR undoes itself. Without
// an mdat box the file is not written and the result is false.
bool scrambleMediaData(const std::string& path) {
  std::string bytes = readFileBytes(path);
  size_t at = 0;
  bool scrambled = false;
  while (at + 8 <= bytes.size()) {
    const auto byte = [&](size_t i) {
      return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i]));
    };
    const size_t size = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
    // Only plain 32-bit sizes are followed. The special values 0 and 1 are below 8 and end the
    // walk.
    if (size < 8 || at + size > bytes.size()) break;
    if (bytes.compare(at + 4, 4, "mdat") == 0) {
      for (size_t i = at + 8; i < at + size; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
      scrambled = true;
    }
    at += size;
  }
  return scrambled && writeFileBytes(path, bytes);
}

std::string fileUri(const std::string& path) { return "file://" + percentEncode(path, "/"); }

std::string percentEncode(const std::string& text, const std::string& keep) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // Bytes from 0x80 up would be negative as a signed char, which isalnum does not accept and
    // which would spoil the table index below.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~' ||
        keep.find(c) != std::string::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

// Timestamps are in the stream's time base, not in milliseconds.
std::vector<int64_t> ffprobePacketPts(const std::string& path) {
  return numbersPerLine(runProgram({"ffprobe", "-v", "error", "-select_streams", "a:0",
                                    "-show_entries", "packet=pts", "-of", "csv=p=0", path})
                            .output);
}

// Counts the decoded samples but stops at the end the file states, so padding after it is left
// out. At 48000 Hz, a start of 0 and a duration of 1 second put the end at 48000, and 48128
// decoded samples count as 48000.
int64_t ffprobeSampleCount(const std::string& path) {
  const ProgramResult frames =
      runProgram({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                  "frame=nb_samples", "-of", "csv=p=0", path});
  if (!frames.succeeded()) return -1;
  int64_t decoded = 0;
  for (const int64_t samples : numbersPerLine(frames.output)) decoded += samples;

  const std::string stream = ffprobe(path, "stream=sample_rate,start_time,duration");
  const std::string rate = valueOf(stream, "sample_rate");
  if (rate.empty()) return -1;
  const std::string start = valueOf(stream, "start_time");
  std::string duration = valueOf(stream, "duration");
  // Some containers state a duration only for the whole file. If that is missing too, the decoded
  // count stands uncapped.
  if (duration.empty()) duration = valueOf(ffprobe(path, "format=duration"), "duration");
  if (duration.empty()) return decoded;
  const double endSeconds = (start.empty() ? 0.0 : std::stod(start)) + std::stod(duration);
  const auto end = static_cast<int64_t>(std::llround(endSeconds * std::stod(rate)));
  return std::min(decoded, end);
}

int64_t ffprobeDurationMs(const std::string& path) {
  const std::string stream = ffprobe(path, "stream=time_base,duration_ts");
  const std::string ticks = valueOf(stream, "duration_ts");
  const std::string base = valueOf(stream, "time_base");
  const size_t slash = base.find('/');
  if (!ticks.empty() && slash != std::string::npos) {
    // Multiplies before dividing to keep the integer precision: 96000 ticks at 1/48000 give
    // 96000000 / 48000 = 2000 ms.
    return std::stoll(ticks) * 1000 * std::stoll(base.substr(0, slash)) /
           std::stoll(base.substr(slash + 1));
  }
  const std::string seconds = valueOf(ffprobe(path, "format=duration"), "duration");
  return seconds.empty() ? 0 : static_cast<int64_t>(std::stod(seconds) * 1000.0);
}

std::string ffmpegDecodeRaw(const std::string& path, const std::string& rawFormat, int channels) {
  ProgramResult decoded = decodeFirstAudioStream(path, rawFormat, channels);
  // Output that arrived before a failure is discarded, so a partial decode is not taken for a
  // whole one.
  return decoded.succeeded() ? std::move(decoded.output) : std::string();
}

int64_t ffmpegSampleCount(const std::string& path) {
  // One channel of 32-bit floats, so the byte count gives the samples.
  const ProgramResult decoded = decodeFirstAudioStream(path, "f32le", 1);
  // A failed decode gives -1, distinct from a file that decodes to no samples.
  return decoded.succeeded() ? static_cast<int64_t>(decoded.output.size() / 4) : -1;
}

}  // namespace test
}  // namespace plenkor
