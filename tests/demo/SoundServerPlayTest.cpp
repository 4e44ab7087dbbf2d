// plenkor-play through ALSA to a real sound server: a private server with a
// null sink in a temporary folder (its own runtime folder, its own ALSA
// configuration that sends ALSA's default device to it), recorded from the
// sink's monitor. No audio hardware is involved. The sink plays 32-bit float
// stereo at 48 kHz, the format the engine's ALSA stream asks for, so nothing
// is converted and the recording is compared with the source sample for
// sample.
#include "support/MediaTool.h"
#include "support/PcmSamples.h"
#include "support/SoundServer.h"
#include "support/SoundServerFixture.h"

#include <gtest/gtest.h>

#include <poll.h>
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

// plenkor-play running, its printed lines read as they come.
class PlayRun {
 public:
  PlayRun(const std::vector<std::string>& arguments, const std::string& errorFile) {
    std::vector<std::string> argv{"timeout", "-s", "KILL", "120", PLENKOR_PLAY_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    mPid = spawn(argv, std::string(), errorFile, &mOutput);
  }
  ~PlayRun() {
    killAndReap(mPid);
    if (mOutput >= 0) ::close(mOutput);
  }

  // Reads until a line starting with `prefix` has come; false at the end of
  // the output or after the hang limit.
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
      if (Clock::now() >= deadline || !readMore(deadline)) return false;
    }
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

  pid_t mPid = -1;
  int mOutput = -1;
  std::string mHeard;
  size_t mSearched = 0;
};

// Where `part` occurs in `whole`, sample for sample, searched from `from`
// on a stereo frame boundary; npos when it does not.
size_t findExactly(const std::vector<float>& whole, const std::vector<float>& part, size_t from) {
  if (part.empty() || part.size() > whole.size()) return std::string::npos;
  for (size_t at = from; at + part.size() <= whole.size(); at += 2) {
    if (whole[at] == part[0] && whole[at + 1] == part[1] &&
        std::equal(part.begin(), part.end(), whole.begin() + static_cast<std::ptrdiff_t>(at))) {
      return at;
    }
  }
  return std::string::npos;
}

// Where the heard frames first leave the track, read from its start, and
// what follows: the frames skipped or played again, so that a failure shows
// whether audio went missing, came twice or was never the track's at all.
std::string firstDifference(const std::vector<float>& track, const std::vector<float>& heard) {
  size_t at = 0;
  while (at + 1 < heard.size() && at + 1 < track.size() && heard[at] == track[at] &&
         heard[at + 1] == track[at + 1])
    at += 2;
  if (at + 1 >= heard.size()) return "the heard frames are the track's opening";
  const std::vector<float> next(heard.begin() + static_cast<std::ptrdiff_t>(at),
                                heard.begin() + static_cast<std::ptrdiff_t>(at + 2));
  const size_t resumed = findExactly(track, next, 0);
  std::string text = "heard frame " + std::to_string(at / 2) + " differs from the track";
  if (resumed == std::string::npos) return text + " and is nowhere in it";
  const long jump = (static_cast<long>(resumed) - static_cast<long>(at)) / 2;
  return text + "; it is track frame " + std::to_string(resumed / 2) + " (" +
         (jump > 0 ? std::to_string(jump) + " frames skipped)"
                   : std::to_string(-jump) + " frames played again)");
}

class SoundServerPlayTest : public SoundServerFixture {
 protected:
  SoundServerPlayTest() : SoundServerFixture("plenkor-sound-server") {}

  void SetUp() override {
    SoundServerFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A tone that never touches zero, at the sink's rate: the recording's
    // silence is the gap and nothing else. Its slow swell makes every
    // stretch of it unlike every other, so a recording matches one place.
    track =
        mMedia.make("tone.flac",
                    {"-f", "lavfi", "-i",
                     "aevalsrc=0.3+0.2*sin(2*PI*440*t)+0.05*sin(2*PI*0.05*t):s=48000:c=stereo:d=20",
                     "-c:a", "flac"});
    ASSERT_FALSE(track.empty());
    source = stereoFloatDecode(track);
    ASSERT_EQ(source.size(), 2u * 48000 * 20);
  }

  std::string track;
  std::vector<float> source;
};

// The server dies 4 s into the track and is back 3 s later: the host hears
// the stall, playback resumes on the returned server and the track plays to
// its end. The two recordings hold the track in order, exactly: the first
// from its start, the second from where the first broke off, less what was
// in the dead server's own buffer.
TEST_F(SoundServerPlayTest, AServerThatGoesAndComesBackStallsAndPlaysTheTrackOn) {
  server->record();
  PlayRun run({"--device", "alsa", track}, mMedia.path("play.log"));
  ASSERT_TRUE(run.waitForLine("startedPlayback(")) << run.heard();
  std::this_thread::sleep_for(4s);
  server->kill();
  ASSERT_TRUE(run.waitForLine("playbackStalled(true")) << run.heard();
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(server->start()) << server->log();
  server->record();
  ASSERT_TRUE(run.waitForLine("playbackStalled(false")) << run.heard();
  ASSERT_TRUE(run.waitForLine("finishedPlayback(")) << run.heard();
  EXPECT_EQ(run.finish(), 0) << run.heard() << readFileBytes(mMedia.path("play.log"));
  server->stopRecording();

  ASSERT_EQ(server->recordings().size(), 2u);
  // The tone never touches zero: what is left out is the sink playing
  // nothing (before, after, in the gap, or where the server ran dry for a
  // moment on a loaded machine, which delays the track but drops none of it).
  const std::vector<float> before = soundingFrames(server->recordings()[0]);
  const std::vector<float> after = soundingFrames(server->recordings()[1]);
  ASSERT_GT(before.size(), 2u * 48000) << "the first second or more plays before the server goes";
  EXPECT_EQ(findExactly(source, before, 0), 0u) << firstDifference(source, before);
  // Playback resumes from what the device last said it had played. On a
  // loaded machine that report can trail what the sink played and its
  // recorder caught, so the second recording may begin a little before the
  // first one ended, or after it by what the dead server held. The track
  // never repeats itself, so the second recording is found wherever it is.
  const auto distance = [&before](size_t at) {
    return at > before.size() ? at - before.size() : before.size() - at;
  };
  const size_t resumedAt = findExactly(source, after, 0);
  ASSERT_NE(resumedAt, std::string::npos);
  // The device plays out what it holds before the run ends: the second
  // recording ends with the track's last frame.
  EXPECT_EQ(resumedAt + after.size(), source.size()) << "the track plays on to its very end";
  // What the dead server still held, and what its recorder had not yet
  // read, is gone with it: well under a second (a guard, not a measure).
  EXPECT_LE(distance(resumedAt), 2u * 48000);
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
  PlayRun run({"--device", "alsa", numbered}, mMedia.path("play.log"));
  ASSERT_TRUE(run.waitForLine("startedPlayback(")) << run.heard();
  {
    std::vector<std::chrono::microseconds> holds;
    for (const int ms : {60, 240, 20, 280, 100, 200, 140, 260}) holds.emplace_back(ms * 1000);
    ProcessHolds holding(server->pid(), holds, 200ms);
    ASSERT_TRUE(run.waitForLine("finishedPlayback(")) << run.heard();
  }
  EXPECT_EQ(run.finish(), 0) << run.heard() << readFileBytes(mMedia.path("play.log"));
  server->stopRecording();

  const std::vector<uint64_t> heard = heardFrameNumbers(server->recordings().at(0));
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.front(), 0u);
  EXPECT_EQ(frameNumberJumps(heard), "") << readFileBytes(mMedia.path("play.log"));
  EXPECT_EQ(heard.size(), 3u * 48000);
}

// The server never comes back: the track fails once, naming the output,
// after the limit the settings give, and the run ends with a failure.
TEST_F(SoundServerPlayTest, AServerThatStaysAwayFailsTheTrackOnceNamingTheOutput) {
  const std::string settings = mMedia.path("settings.json");
  ASSERT_TRUE(writeFileBytes(settings,
                             R"({"zarnel": {"audioDriver": {"deviceReturnTimeoutMS": "1000"}}})"));
  server->record();
  const std::string errors = mMedia.path("play.log");
  PlayRun run({"--device", "alsa", "--log-level", "error", "--settings", settings, track}, errors);
  ASSERT_TRUE(run.waitForLine("startedPlayback(")) << run.heard();
  std::this_thread::sleep_for(1s);
  server->kill();
  ASSERT_TRUE(run.waitForLine("playbackStalled(true")) << run.heard();
  EXPECT_NE(run.finish(), 0) << run.heard();
  const std::string everything = run.heard() + readFileBytes(errors);
  EXPECT_NE(everything.find("The audio output alsa:default did not return within 1000 ms"),
            std::string::npos)
      << everything;
  size_t failures = 0;
  for (size_t at = 0; (at = everything.find("trackPlaybackFailed(", at)) != std::string::npos; ++at)
    ++failures;
  EXPECT_EQ(failures, 1u) << everything;
}

}  // namespace
}  // namespace test
}  // namespace plenkor
