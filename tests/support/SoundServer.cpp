#include "support/SoundServer.h"

#include "support/MediaTool.h"
#include "support/PcmSamples.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

namespace plenkor {
namespace test {

namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
}  // namespace

bool onPath(const std::string& program) {
  return runProgram({"sh", "-c", "command -v " + program + " >/dev/null"}).succeeded();
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& outputFile,
            const std::string& errorFile, int* pipeReader) {
  int ends[2] = {-1, -1};
  if (pipeReader != nullptr && ::pipe(ends) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    if (pipeReader != nullptr) {
      ::dup2(ends[1], STDOUT_FILENO);
      ::close(ends[0]);
      ::close(ends[1]);
    } else {
      const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out >= 0) ::dup2(out, STDOUT_FILENO);
    }
    const int err = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (pipeReader != nullptr) {
    ::close(ends[1]);
    *pipeReader = ends[0];
  }
  return child;
}

void killAndReap(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

SoundServer::SoundServer(const std::filesystem::path& folder) : mFolder(folder) {
  std::filesystem::create_directories(mFolder / "run" / "pulse");
  std::filesystem::create_directories(mFolder / "home");
  const std::string alsaConfig = (mFolder / "asound.conf").string();
  writeFileBytes(alsaConfig, "pcm.!default { type pulse }\nctl.!default { type pulse }\n");
  mSocket = (mFolder / "run" / "pulse" / "native").string();
  mControlSocket = (mFolder / "run" / "pulse" / "control").string();
  mPipe = (mFolder / "sink.pipe").string();
  setVariable("XDG_RUNTIME_DIR", (mFolder / "run").string());
  setVariable("PULSE_RUNTIME_PATH", (mFolder / "run" / "pulse").string());
  setVariable("PULSE_STATE_PATH", (mFolder / "state").string());
  setVariable("HOME", (mFolder / "home").string());
  setVariable("PULSE_SERVER", "unix:" + mSocket);
  // ALSA's own configuration first, then the default device sent to the server.
  setVariable("ALSA_CONFIG_PATH", "/usr/share/alsa/alsa.conf:" + alsaConfig);
}

SoundServer::~SoundServer() {
  killAndReap(mRecorder);
  killAndReap(mServer);
  for (const auto& [name, value] : mSaved) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

bool SoundServer::start() { return launch(true); }

bool SoundServer::startRecording() {
  // Players find the server only once the recorder listens: a player that
  // is waiting for the server would otherwise play its first frames
  // before the recording begins, more than the pipe holds on a loaded
  // machine, and they would look lost.
  if (!launch(false)) return false;
  record();
  return runProgram({"pactl", "-s", "unix:" + mControlSocket, "load-module",
                     "module-native-protocol-unix", "auth-anonymous=1", "socket=" + mSocket})
      .succeeded();
}

bool SoundServer::launch(bool openToPlayers) {
  // The sink writes what it plays into a pipe, as it plays it, and the
  // recorder copies the pipe into a file. What the sink played is in the
  // pipe the moment it is played: a server that dies or a sink that is
  // suspended takes nothing of it along, as it would take the last part
  // of what a recording client had not been sent yet. The sink plays by
  // the system clock, in real time, and does not rewind: a rewind (as a
  // stream pauses) would play again what the pipe already holds.
  // The test's own tools speak on a socket of their own; players on the
  // one the environment names.
  std::vector<std::string> argv = {
      "pulseaudio",
      "-n",
      "--daemonize=no",
      "--system=no",
      "--disallow-exit",
      "--exit-idle-time=-1",
      "--use-pid-file=no",
      "--log-target=stderr",
      "--load=module-pipe-sink sink_name=plenkor rate=48000 format=float32le "
      "channels=2 use_system_clock_for_timing=yes file=" +
          mPipe,
      "--load=module-native-protocol-unix auth-anonymous=1 socket=" + mControlSocket};
  if (openToPlayers) {
    argv.push_back("--load=module-native-protocol-unix auth-anonymous=1 socket=" + mSocket);
  }
  mServer = spawn(argv, "/dev/null", (mFolder / "server.log").string());
  const auto deadline = Clock::now() + kSoundServerHangLimit;
  while (Clock::now() < deadline) {
    if (runProgram({"pactl", "-s", "unix:" + mControlSocket, "info"}).succeeded()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void SoundServer::kill() {
  killAndReap(mServer);
  // The recorder copies what the pipe still holds and ends with the
  // server, the pipe's only writer.
  if (mRecorder > 0) ::waitpid(mRecorder, nullptr, 0);
  mRecorder = -1;
}

std::string SoundServer::record() {
  const std::string file =
      (mFolder / ("recording-" + std::to_string(mRecordings.size()) + ".raw")).string();
  mRecordings.push_back(file);
  // The copier tells it has the pipe open (and large: a loaded machine may
  // hold it back for a while) by closing its end of `ready`.
  int ready[2] = {-1, -1};
  if (::pipe(ready) != 0) return file;
  mRecorder = ::fork();
  if (mRecorder == 0) {
    ::close(ready[0]);
    const int in = ::open(mPipe.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0) ::_exit(1);
    ::fcntl(in, F_SETPIPE_SZ, 1 << 20);
    ::close(ready[1]);
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(in, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) ::_exit(0);
      for (ssize_t at = 0; at < got;) {
        const ssize_t put = ::write(out, buffer + at, static_cast<size_t>(got - at));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) ::_exit(1);
        at += put;
      }
    }
  }
  ::close(ready[1]);
  char ignored = 0;
  while (::read(ready[0], &ignored, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  return file;
}

namespace {

// True when the recording ends on `frames` frames of exact silence: the sink
// has played on past what it was given, so all of that has reached the file.
bool endsOnSilence(const std::string& recording, size_t frames) {
  constexpr size_t kFrameBytes = 2 * sizeof(float);
  std::ifstream file(recording, std::ios::binary | std::ios::ate);
  const std::streamoff size = file ? static_cast<std::streamoff>(file.tellg()) : 0;
  const auto tailBytes = static_cast<std::streamoff>(frames * kFrameBytes);
  if (size < tailBytes) return false;
  file.seekg(size - size % static_cast<std::streamoff>(kFrameBytes) - tailBytes);
  std::vector<float> tail(frames * 2);
  if (!file.read(reinterpret_cast<char*>(tail.data()), tailBytes)) return false;
  return std::all_of(tail.begin(), tail.end(), [](float sample) { return sample == 0.0f; });
}

}  // namespace

void SoundServer::stopRecording() {
  if (mRecorder <= 0) return;
  // A loaded machine may hold the recorder back for a while: wait for the
  // silence that follows the played audio, not for a fixed time.
  const auto deadline = Clock::now() + kSoundServerHangLimit;
  while (Clock::now() < deadline && !endsOnSilence(mRecordings.back(), 4800)) {
    std::this_thread::sleep_for(20ms);
  }
  killAndReap(mRecorder);
}

std::string SoundServer::log() const { return readFileBytes((mFolder / "server.log").string()); }

void SoundServer::setVariable(const std::string& name, const std::string& value) {
  const char* old = std::getenv(name.c_str());
  mSaved.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
  ::setenv(name.c_str(), value.c_str(), 1);
}

std::vector<float> soundingFrames(const std::string& recording) {
  const std::vector<float> samples = pcmFloats(readFileBytes(recording));
  std::vector<float> kept;
  kept.reserve(samples.size());
  for (size_t at = 0; at + 1 < samples.size(); at += 2) {
    if (samples[at] == 0.0f && samples[at + 1] == 0.0f) continue;
    kept.push_back(samples[at]);
    kept.push_back(samples[at + 1]);
  }
  return kept;
}

namespace {
constexpr float kFrameNumberStep = 1.0f / 16777216.0f;
}  // namespace

float numberedFrameValue(uint64_t frame) {
  return static_cast<float>(frame + 1) * kFrameNumberStep;
}

std::vector<uint64_t> heardFrameNumbers(const std::string& recording) {
  const std::vector<float> samples = soundingFrames(recording);
  std::vector<uint64_t> numbers;
  for (size_t at = 0; at + 1 < samples.size(); at += 2)
    numbers.push_back(static_cast<uint64_t>(std::lround(samples[at] / kFrameNumberStep)) - 1);
  return numbers;
}

std::string frameNumberJumps(const std::vector<uint64_t>& numbers) {
  std::string jumps;
  for (size_t at = 1; at < numbers.size(); ++at) {
    if (numbers[at] != numbers[at - 1] + 1)
      jumps += std::to_string(numbers[at - 1]) + "->" + std::to_string(numbers[at]) + " ";
  }
  return jumps;
}

ProcessHolds::ProcessHolds(pid_t process, const std::vector<std::chrono::microseconds>& holds,
                           std::chrono::microseconds gap)
    : mProcess(process) {
  const auto seconds = [](std::chrono::microseconds span) {
    return std::to_string(static_cast<double>(span.count()) / 1e6);
  };
  const std::string pid = std::to_string(process);
  std::string script;
  for (const std::chrono::microseconds hold : holds) {
    script += "sleep " + seconds(gap) + "; kill -STOP " + pid + "; sleep " + seconds(hold) +
              "; kill -CONT " + pid + "; ";
  }
  mScript = spawn({"sh", "-c", script}, "/dev/null", "/dev/null");
}

ProcessHolds::~ProcessHolds() {
  killAndReap(mScript);
  if (mProcess > 0) ::kill(mProcess, SIGCONT);
}

bool ProcessHolds::done() {
  if (mScript > 0 && ::waitpid(mScript, nullptr, WNOHANG) == mScript) mScript = -1;
  return mScript <= 0;
}

}  // namespace test
}  // namespace plenkor
