// A private sound server for tests: a server with a sink that plays into a
// pipe, in a temporary folder (its own runtime folder, its own ALSA
// configuration that sends ALSA's default device to it), recorded from
// that pipe. No
// audio hardware is involved. The sink plays 32-bit float stereo at 48 kHz,
// the format the engine's ALSA stream asks for, so nothing is converted and
// a recording can be compared with what was played sample for sample.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {
namespace test {

// How long a wait on the server, its recorder or a player may take before
// it counts as a hang; nothing is judged by how long it took.
constexpr std::chrono::seconds kSoundServerHangLimit{60};

// True when `program` is found on PATH.
bool onPath(const std::string& program);

// Starts `argv` with its standard output in `outputFile` (or a pipe whose
// reading end goes to `pipeReader` when that is given), the standard error
// in `errorFile`.
pid_t spawn(const std::vector<std::string>& argv, const std::string& outputFile,
            const std::string& errorFile, int* pipeReader = nullptr);

// Kills the process and waits for it; `pid` becomes -1.
void killAndReap(pid_t& pid);

// The private server and its recorder. The environment that points clients
// at it is set in this process (and so in every program it starts) while
// the object lives; both processes are killed when it goes, whatever path
// the test took.
class SoundServer {
 public:
  explicit SoundServer(const std::filesystem::path& folder);
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  // Starts the server and waits until it answers.
  bool start();
  // Starts the server and its recorder, and lets players in only once the
  // recorder listens: what a waiting player plays first is recorded too.
  bool startRecording();
  // The server goes at once, as when it crashes; its recorder ends with it.
  void kill();
  // Records what the sink plays into a new file; returns its path.
  std::string record();
  // Ends the recorder after what the sink played has reached it.
  void stopRecording();
  // The server's process (-1 when it is not running), for a test that holds
  // it still as a loaded machine would.
  pid_t pid() const { return mServer; }

  const std::vector<std::string>& recordings() const { return mRecordings; }
  std::string log() const;

 private:
  void setVariable(const std::string& name, const std::string& value);
  bool launch(bool openToPlayers);

  std::filesystem::path mFolder;
  std::string mSocket;
  // The test's own tools' way in.
  std::string mControlSocket;
  std::string mPipe;
  pid_t mServer = -1;
  pid_t mRecorder = -1;
  std::vector<std::string> mRecordings;
  std::map<std::string, std::optional<std::string>> mSaved;
};

// The recording's sounding frames (stereo 32-bit float): every frame where
// either channel is not exactly zero. A signal that never touches zero
// leaves out only what the sink played when it had nothing: before, after,
// or in a gap.
std::vector<float> soundingFrames(const std::string& recording);

// Numbered frames: frame n carries (n + 1) / 2^24 on the left channel and
// its negation on the right, exact in a float and never zero, so that a
// recording tells which frames were heard, in what order, how often.
float numberedFrameValue(uint64_t frame);
// The numbers of the frames the recording holds, its silence left out.
std::vector<uint64_t> heardFrameNumbers(const std::string& recording);
// Where the numbers do not go up by one, as "last->next " pairs; empty
// when every frame follows the one before.
std::string frameNumberJumps(const std::vector<uint64_t>& numbers);

// Stops and continues a process (the server) on a schedule of its own, as
// a loaded machine holds it back; the process runs again when this goes,
// whatever path the test took.
class ProcessHolds {
 public:
  // Each hold comes after `gap` of running.
  ProcessHolds(pid_t process, const std::vector<std::chrono::microseconds>& holds,
               std::chrono::microseconds gap);
  ~ProcessHolds();
  ProcessHolds(const ProcessHolds&) = delete;
  ProcessHolds& operator=(const ProcessHolds&) = delete;

  // True once the schedule has run out.
  bool done();

 private:
  pid_t mProcess;
  pid_t mScript = -1;
};

}  // namespace test
}  // namespace plenkor
