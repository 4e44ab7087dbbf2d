// plenkor-play through ALSA to a real sound server: a private server with a
// sink that plays into a pipe, in a temporary folder (its own runtime
// folder, its own ALSA configuration that sends ALSA's default device to
// it), recorded from that pipe. No audio hardware is involved. The sink plays 32-bit float
// stereo at 48 kHz, the format the engine's ALSA stream asks for, so nothing
// is converted and the recording is compared with the source sample for
// sample.
#include "support/MediaTool.h"
#include "support/PcmSamples.h"
#include "support/SoundServer.h"
#include "support/SoundServerFixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef PLENKOR_PLAY_PROGRAM
#error "PLENKOR_PLAY_PROGRAM names the built plenkor-play program"
#endif

namespace plenkor {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// plenkor-play running, its printed lines read as they come. With keys, its
// standard input is a terminal of its own, so that a test presses keys as a
// listener would.
class PlayRun {
 public:
  PlayRun(const std::vector<std::string>& arguments, const std::string& errorFile,
          bool withKeys = false)
      : mErrorFile(errorFile) {
    std::vector<std::string> argv{"timeout", "-s", "KILL", "120", PLENKOR_PLAY_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    if (!withKeys) {
      mPid = spawn(argv, std::string(), errorFile, &mOutput);
      return;
    }
    int terminal = -1;
    int ends[2] = {-1, -1};
    if (::openpty(&mKeys, &terminal, nullptr, nullptr, nullptr) != 0 || ::pipe(ends) != 0) return;
    mPid = ::fork();
    if (mPid == 0) {
      ::dup2(terminal, STDIN_FILENO);
      ::dup2(ends[1], STDOUT_FILENO);
      const int err = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (err >= 0) ::dup2(err, STDERR_FILENO);
      ::close(terminal);
      ::close(mKeys);
      ::close(ends[0]);
      ::close(ends[1]);
      std::vector<char*> args;
      for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(terminal);
    ::close(ends[1]);
    mOutput = ends[0];
  }
  ~PlayRun() {
    killAndReap(mPid);
    if (mOutput >= 0) ::close(mOutput);
    if (mKeys >= 0) ::close(mKeys);
  }

  // Presses a key on the program's terminal.
  bool press(char key) { return mKeys >= 0 && ::write(mKeys, &key, 1) == 1; }

  // Reads until a line starting with `prefix` has come; false at the end of
  // the output or after the hang limit. A program that hangs leaves its
  // threads' stacks behind, for told().
  bool waitForLine(const std::string& prefix) {
    const auto deadline = Clock::now() + kSoundServerHangLimit;
    for (;;) {
      for (size_t at = mSearched; at < mHeard.size();) {
        const size_t end = mHeard.find('\n', at);
        if (end == std::string::npos) break;
        const bool found = mHeard.compare(at, prefix.size(), prefix) == 0;
        at = end + 1;
        mSearched = at;
        if (found) return true;
      }
      if (Clock::now() >= deadline || !readMore(deadline)) {
        if (Clock::now() >= deadline) mStacks = programStacks();
        return false;
      }
    }
  }

  // What the program printed and logged, and where its threads stood if it
  // hung: what a failed wait is judged by.
  std::string told() const {
    return "--- printed:\n" + mHeard + "\n--- logged:\n" + readFileBytes(mErrorFile) +
           (mStacks.empty() ? std::string() : "\n--- stacks at the hang:\n" + mStacks);
  }

  // The exit status once the program ended.
  int finish() {
    while (readMore(Clock::now() + kSoundServerHangLimit)) {
    }
    int status = 0;
    if (::waitpid(mPid, &status, 0) != mPid) return -1;
    mPid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& heard() const { return mHeard; }

 private:
  bool readMore(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd readable{mOutput, POLLIN, 0};
    if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[4096];
    const ssize_t got = ::read(mOutput, buffer, sizeof buffer);
    if (got <= 0) return false;
    mHeard.append(buffer, static_cast<size_t>(got));
    return true;
  }

  // The program runs under `timeout`, as its only child.
  std::string programStacks() const {
    if (mPid <= 0) return std::string();
    const std::string id = std::to_string(mPid);
    const std::string program = readFileBytes("/proc/" + id + "/task/" + id + "/children");
    const std::string pid = program.substr(0, program.find(' '));
    if (pid.empty() || !onPath("gdb")) return "(no stacks: gdb or the program is missing)";
    return runProgramMergingErrors({"timeout", "-s", "KILL", "60", "gdb", "-p", pid, "-batch",
                                    "-nx", "-ex", "thread apply all bt"})
        .output;
  }

  const std::string mErrorFile;
  std::string mStacks;
  pid_t mPid = -1;
  int mOutput = -1;
  int mKeys = -1;
  std::string mHeard;
  size_t mSearched = 0;
};

class SoundServerPlayTest : public SoundServerFixture {
 protected:
  SoundServerPlayTest() : SoundServerFixture("plenkor-sound-server") {}

  // `seconds` of numbered frames at the sink's rate.
  std::string numberedTrack(int seconds) {
    const std::string length = std::to_string(seconds);
    return mMedia.make(
        "numbered-" + length + ".wav",
        {"-f", "lavfi", "-i", "aevalsrc=(n+1)/16777216|-(n+1)/16777216:s=48000:d=" + length, "-c:a",
         "pcm_f32le"});
  }
};

// What a device loss leaves behind, told of a run of numbered frames heard
// over several recordings (one per server life): every frame once, in
// order, from the first to the last.
void expectEveryFrameOnce(const SoundServer& server, uint64_t frames, const std::string& context) {
  std::vector<uint64_t> heard;
  for (const std::string& recording : server.recordings()) {
    const std::vector<uint64_t> part = heardFrameNumbers(recording);
    heard.insert(heard.end(), part.begin(), part.end());
  }
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.front(), 0u);
  EXPECT_EQ(frameNumberJumps(heard), "") << context;
  EXPECT_EQ(heard.size(), frames) << context;
}

// Where each server life's recording takes up the numbered frames from the
// one before: the frames lost at each break (negative: played again). Each
// recording on its own holds consecutive frames, the first from frame 0 and
// the last to the track's end.
std::vector<int64_t> framesLostAtEachBreak(const SoundServer& server, uint64_t frames,
                                           const std::string& context) {
  std::vector<int64_t> lost;
  std::optional<uint64_t> previousLast;
  for (const std::string& recording : server.recordings()) {
    const std::vector<uint64_t> part = heardFrameNumbers(recording);
    EXPECT_FALSE(part.empty()) << recording;
    if (part.empty()) continue;
    EXPECT_EQ(frameNumberJumps(part), "") << context;
    if (previousLast) {
      lost.push_back(static_cast<int64_t>(part.front()) - static_cast<int64_t>(*previousLast) - 1);
    } else {
      EXPECT_EQ(part.front(), 0u);
    }
    previousLast = part.back();
  }
  EXPECT_EQ(previousLast.value_or(0), frames - 1) << "the track plays on to its very end";
  return lost;
}

// The server dies 2 s into the track and is back a second later, then dies
// again and is back once more: the host hears each stall, playback resumes
// on the returned server and the track plays to its end, every frame once,
// in order, what the dead server had not played yet first on the returned
// one. Where exactly the dead server stopped is its own: it last told how
// much it had still to play at the last write, and played on from there
// until it died, which only the time since tells. So each break may lose
// or repeat a few frames (under 25 ms); before, the whole device buffer
// (200 ms) was lost at each loss.
TEST_F(SoundServerPlayTest, AServerThatGoesAndComesBackStallsAndPlaysTheTrackOn) {
  const std::string numbered = numberedTrack(6);
  ASSERT_FALSE(numbered.empty());
  server->record();
  PlayRun run({"--device", "alsa", "--log-level", "debug", numbered}, mMedia.path("play.log"));
  ASSERT_TRUE(run.waitForLine("startedPlayback(")) << run.told();
  for (const auto& [playing, away] : {std::pair{2000ms, 1000ms}, std::pair{1500ms, 1000ms}}) {
    std::this_thread::sleep_for(playing);
    server->kill();
    ASSERT_TRUE(run.waitForLine("playbackStalled(true")) << run.told();
    std::this_thread::sleep_for(away);
    ASSERT_TRUE(server->startRecording()) << server->log();
    ASSERT_TRUE(run.waitForLine("playbackStalled(false")) << run.told();
  }
  ASSERT_TRUE(run.waitForLine("finishedPlayback(")) << run.told();
  EXPECT_EQ(run.finish(), 0) << run.told();
  server->stopRecording();
  ASSERT_EQ(server->recordings().size(), 3u);
  const std::vector<int64_t> lost =
      framesLostAtEachBreak(*server, 6u * 48000, readFileBytes(mMedia.path("play.log")));
  ASSERT_EQ(lost.size(), 2u);
  constexpr int64_t kServersShare = 1200;
  for (const int64_t frames : lost) {
    EXPECT_LE(frames, kServersShare) << "frames lost at a break";
    EXPECT_GE(frames, -kServersShare) << "frames played again at a break";
  }
}

// Paused five times in one track, each time for a moment: every frame is
// heard once, in order, the pauses only silence between.
TEST_F(SoundServerPlayTest, FivePausesAndResumesHearEveryFrameOnce) {
  const std::string numbered = numberedTrack(4);
  ASSERT_FALSE(numbered.empty());
  server->record();
  PlayRun run({"--device", "alsa", "--log-level", "debug", numbered}, mMedia.path("play.log"),
              true);
  ASSERT_TRUE(run.waitForLine("startedPlayback(")) << run.told();
  for (int pause = 0; pause < 5; ++pause) {
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(run.press(' '));
    ASSERT_TRUE(run.waitForLine("playbackPaused(true")) << run.told();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(run.press(' '));
    ASSERT_TRUE(run.waitForLine("playbackPaused(false")) << run.told();
  }
  ASSERT_TRUE(run.waitForLine("finishedPlayback(")) << run.told();
  EXPECT_EQ(run.finish(), 0) << run.told();
  server->stopRecording();
  expectEveryFrameOnce(*server, 4u * 48000, readFileBytes(mMedia.path("play.log")));
}

// Paused, then the server goes and comes back, then the play resumes: what
// the paused device held is played first on the returned server, and no
// frame is lost. The paused server's count of what it holds includes what
// its sink had mixed ahead of playing it, which it then played all the
// same (it does not rewind): that much (under 25 ms) is heard again at the
// resumption, nothing more.
TEST_F(SoundServerPlayTest, APauseOverALostAndReturnedServerLosesNothing) {
  const std::string numbered = numberedTrack(3);
  ASSERT_FALSE(numbered.empty());
  server->record();
  PlayRun run({"--device", "alsa", "--log-level", "debug", numbered}, mMedia.path("play.log"),
              true);
  ASSERT_TRUE(run.waitForLine("startedPlayback(")) << run.told();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(run.press(' '));
  ASSERT_TRUE(run.waitForLine("playbackPaused(true")) << run.told();
  std::this_thread::sleep_for(300ms);
  server->kill();
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(server->startRecording()) << server->log();
  ASSERT_TRUE(run.press(' '));
  ASSERT_TRUE(run.waitForLine("playbackPaused(false")) << run.told();
  ASSERT_TRUE(run.waitForLine("finishedPlayback(")) << run.told();
  EXPECT_EQ(run.finish(), 0) << run.told();
  server->stopRecording();
  ASSERT_EQ(server->recordings().size(), 2u);
  const std::vector<int64_t> lost =
      framesLostAtEachBreak(*server, 3u * 48000, readFileBytes(mMedia.path("play.log")));
  ASSERT_EQ(lost.size(), 1u);
  // The resumption goes on from a frame heard already, never past one not.
  EXPECT_LE(lost[0], 0) << "frames lost at the resumption";
  EXPECT_GE(lost[0], -1200) << "frames played again at the resumption";
}

// A device that takes nothing (the server held still, the sink suspended)
// is a stall the host hears, then its end; nothing is lost over it.
TEST_F(SoundServerPlayTest, ADeviceThatTakesNothingIsAStallAndLosesNothing) {
  struct Case {
    const char* name;
    std::string hold;
    std::string release;
    std::chrono::milliseconds length;
  };
  const std::string pid = std::to_string(server->pid());
  const std::vector<Case> cases = {
      {"server held still", "kill -STOP " + pid, "kill -CONT " + pid, 2000ms},
      {"sink suspended", "pactl suspend-sink plenkor 1", "pactl suspend-sink plenkor 0", 3000ms},
  };
  const std::string numbered = numberedTrack(3);
  ASSERT_FALSE(numbered.empty());
  for (const Case& held : cases) {
    SCOPED_TRACE(held.name);
    server->record();
    PlayRun run({"--device", "alsa", "--log-level", "debug", numbered}, mMedia.path("play.log"));
    ASSERT_TRUE(run.waitForLine("startedPlayback(")) << run.told();
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(runProgram({"sh", "-c", held.hold}).succeeded());
    const bool stalled = run.waitForLine("playbackStalled(true");
    std::this_thread::sleep_for(held.length);
    ASSERT_TRUE(runProgram({"sh", "-c", held.release}).succeeded());
    ASSERT_TRUE(stalled) << run.told();
    ASSERT_TRUE(run.waitForLine("playbackStalled(false")) << run.told();
    ASSERT_TRUE(run.waitForLine("finishedPlayback(")) << run.told();
    EXPECT_EQ(run.finish(), 0) << run.told();
    server->stopRecording();
    const std::vector<uint64_t> heard = heardFrameNumbers(server->recordings().back());
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.front(), 0u);
    EXPECT_EQ(frameNumberJumps(heard), "") << readFileBytes(mMedia.path("play.log"));
    EXPECT_EQ(heard.size(), 3u * 48000);
  }
}

// The server is held still now and then while the engine plays into it,
// the first time right after the start: for less than a device buffer's
// time, which the buffer bridges, and for more, after which the server has
// played all it was given and the stream recovers from an underrun. Every
// frame of the track is heard once, in order, with only silence between.
TEST_F(SoundServerPlayTest, AServerHeldStillNowAndThenPlaysEveryFrameOnce) {
  const std::string numbered = mMedia.make(
      "numbered.wav", {"-f", "lavfi", "-i", "aevalsrc=(n+1)/16777216|-(n+1)/16777216:s=48000:d=3",
                       "-c:a", "pcm_f32le"});
  ASSERT_FALSE(numbered.empty());
  server->record();
  PlayRun run({"--device", "alsa", "--log-level", "debug", numbered}, mMedia.path("play.log"));
  ASSERT_TRUE(run.waitForLine("startedPlayback(")) << run.told();
  {
    std::vector<std::chrono::microseconds> holds;
    for (const int ms : {60, 240, 20, 280, 100, 200, 140, 260}) holds.emplace_back(ms * 1000);
    ProcessHolds holding(server->pid(), holds, 200ms);
    ASSERT_TRUE(run.waitForLine("finishedPlayback(")) << run.told();
  }
  EXPECT_EQ(run.finish(), 0) << run.told();
  server->stopRecording();

  const std::vector<uint64_t> heard = heardFrameNumbers(server->recordings().at(0));
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.front(), 0u);
  EXPECT_EQ(frameNumberJumps(heard), "") << readFileBytes(mMedia.path("play.log"));
  EXPECT_EQ(heard.size(), 3u * 48000);
}

// The server stays away past the limit the settings give while a queue of
// three plays: the track playing fails once, naming the output, and the rest
// of the queue waits for the device; once it is back the next track plays,
// every frame of it and of the one after.
TEST_F(SoundServerPlayTest, AServerThatStaysAwayFailsOneTrackNamingTheOutputAndTheQueueWaits) {
  const std::string settings = mMedia.path("settings.json");
  ASSERT_TRUE(writeFileBytes(settings,
                             R"({"zarnel": {"audioDriver": {"deviceReturnTimeoutMS": "1000"}}})"));
  const std::string numbered = numberedTrack(2);
  ASSERT_FALSE(numbered.empty());
  server->record();
  const std::string errors = mMedia.path("play.log");
  PlayRun run({"--device", "alsa", "--log-level", "error", "--settings", settings, numbered,
               numbered, numbered},
              errors);
  ASSERT_TRUE(run.waitForLine("startedPlayback(")) << run.told();
  std::this_thread::sleep_for(500ms);
  server->kill();
  ASSERT_TRUE(run.waitForLine("playbackStalled(true")) << run.told();
  // Well past the limit: the next track would have failed at once too.
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(server->startRecording()) << server->log();
  ASSERT_TRUE(run.waitForLine("skippedToNextTrack(")) << run.told();
  ASSERT_TRUE(run.waitForLine("finishedPlayback(")) << run.told();
  // The status of a run in which some tracks failed.
  EXPECT_EQ(run.finish(), 3) << run.told();
  server->stopRecording();
  const std::string everything = run.heard() + readFileBytes(errors);
  EXPECT_NE(everything.find("The audio output alsa:default did not return within 1000 ms"),
            std::string::npos)
      << everything;
  size_t failures = 0;
  for (size_t at = 0; (at = everything.find("trackPlaybackFailed(", at)) != std::string::npos; ++at)
    ++failures;
  EXPECT_EQ(failures, 1u) << everything;
  // The failure the host is told names the output it was about.
  const size_t failure = everything.find("trackPlaybackFailed(");
  const std::string failureLine =
      everything.substr(failure, everything.find('\n', failure) - failure);
  EXPECT_NE(failureLine.find("the audio output ALSA default is not available"), std::string::npos)
      << failureLine;
  // The failure itself names it too, for any host.
  EXPECT_NE(failureLine.find("Audio Output: alsa:default"), std::string::npos) << failureLine;
  // The returned server hears the second and third tracks whole, in order.
  const std::vector<uint64_t> heard = heardFrameNumbers(server->recordings().back());
  std::vector<uint64_t> expected;
  for (int round = 0; round < 2; ++round)
    for (uint64_t frame = 0; frame < 2u * 48000; ++frame) expected.push_back(frame);
  EXPECT_EQ(heard.size(), expected.size());
  EXPECT_TRUE(heard == expected) << frameNumberJumps(heard);
}

}  // namespace
}  // namespace test
}  // namespace plenkor
