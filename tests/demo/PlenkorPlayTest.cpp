// The demo host as a person runs it: the built plenkor-play program, started
// with a command line, rendering to the null or the WAV device.
#include "support/FakeLocator.h"
#include "support/HealthyRunOutput.h"
#include "support/MediaTool.h"
#include "support/PcmSamples.h"
#include "support/Sanitizers.h"
#include "support/ServedFiles.h"
#include "support/TestService.h"
#include "support/TestVolume.h"
#include "support/WavOutput.h"

#include <plenkor/EngineError.h>

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef PLENKOR_PLAY_PROGRAM
#error "PLENKOR_PLAY_PROGRAM names the built plenkor-play program"
#endif

namespace plenkor {
namespace test {
namespace {

// Only a guard against a hung program; the runs below take seconds.
constexpr const char* kRunLimitSeconds = "120";

ProgramResult runPlenkorPlay(const std::vector<std::string>& arguments) {
  return runProgramMergingErrors(
      joinArgs({{"timeout", "-k", "5", kRunLimitSeconds, PLENKOR_PLAY_PROGRAM}, arguments}));
}

// What a running program printed up to its first startedPlayback line, or
// all it printed when it ended before one.
std::string readUntilPlaybackStarts(int fd) {
  std::string heard;
  char buffer[512];
  ssize_t count = 0;
  while (heard.find("startedPlayback(") == std::string::npos &&
         (count = ::read(fd, buffer, sizeof(buffer))) > 0) {
    heard.append(buffer, static_cast<size_t>(count));
  }
  return heard;
}

std::vector<std::string> linesStarting(const std::string& output, const std::string& prefix) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(at, end - at);
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// A FLAC file of a stereo tone at the device's rate whose samples never touch
// zero, so that the frames the tracks filled can be counted apart from the
// silence the device plays while none is ready.
std::string makeNeverSilentTone(const MediaFolder& media, const std::string& name, int frequency,
                                int samples) {
  return media.make(
      name, {"-f", "lavfi", "-i",
             "aevalsrc=0.3+0.2*sin(2*PI*" + std::to_string(frequency) + "*t):s=48000:c=stereo",
             "-af", "atrim=end_sample=" + std::to_string(samples), "-c:a", "flac"});
}

class PlenkorPlayTest : public ::testing::Test {
 protected:
  MediaFolder mMedia{"plenkor-play-test"};
};

TEST_F(PlenkorPlayTest, TwoFilesPlayInOrderIntoAWavOfBothDecodedLengths) {
  // At the device's own rate, so that nothing is resampled; lengths that end
  // inside a codec frame; the first sample is not silent, so the WAV's
  // lead-in can be told from the music. The name needs escaping in a URI.
  const std::string first =
      mMedia.make("first track #1 (50%).flac",
                  {"-f", "lavfi", "-i", "aevalsrc=0.5*cos(2*PI*440*t):s=48000:c=stereo", "-af",
                   "atrim=end_sample=52917", "-c:a", "flac"});
  const std::string second = mMedia.make(
      "b.m4a", joinArgs({sineInput(48000, 40001, 660), {"-c:a", "aac", "-b:a", "128k"}}));
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  const int64_t expectedFrames = ffprobeSampleCount(first) + ffprobeSampleCount(second);
  ASSERT_GT(expectedFrames, 90000);

  const std::string wav = mMedia.path("out.wav");
  const ProgramResult run = runPlenkorPlay({"--device", "wav:" + wav, first, second});
  ASSERT_EQ(run.exitStatus, 0) << run.output;

  // The listeners' events, one line each: the first track started, the
  // engine moved on to the second, and the second finished the queue.
  EXPECT_EQ(linesStarting(run.output, "startedPlayback(").size(), 1u) << run.output;
  const std::vector<std::string> skipped = linesStarting(run.output, "skippedToNextTrack(");
  ASSERT_EQ(skipped.size(), 1u) << run.output;
  EXPECT_NE(skipped[0].find("track 2/2 b.m4a"), std::string::npos) << skipped[0];
  const std::vector<std::string> finished = linesStarting(run.output, "finishedPlayback(");
  ASSERT_EQ(finished.size(), 1u) << run.output;
  EXPECT_NE(finished[0].find("track 2/2 b.m4a"), std::string::npos) << finished[0];
  EXPECT_FALSE(linesStarting(run.output, "playbackProgressed(").empty()) << run.output;

  EXPECT_EQ(wavFramesFromFirstSound(wav), expectedFrames);
}

// A play whose settings leave the sound unchanged runs no filter graph, so
// the program never loads FFmpeg's filter library (and the many libraries
// it needs): the dynamic loader's own record of every file it opened names
// the decoding libraries and not that one. What is heard is ffmpeg's decode,
// sample for sample.
TEST_F(PlenkorPlayTest, APlayThatChangesNothingNeverLoadsTheFilterLibrary) {
  const std::string track = makeNeverSilentTone(mMedia, "plain.flac", 440, 48000);
  ASSERT_FALSE(track.empty());
  const std::string wav = mMedia.path("plain.wav");
  const std::string record = mMedia.path("loader");
  const ProgramResult run = runProgramMergingErrors(
      joinArgs({{"env", "LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + record, "timeout", "-k", "5",
                 kRunLimitSeconds, PLENKOR_PLAY_PROGRAM},
                {"-q", "--device", "wav-fast:" + wav, track}}));
  ASSERT_EQ(run.exitStatus, 0) << run.output;

  // One record per process the run started (timeout, the program).
  std::string opened;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(record).parent_path())) {
    if (entry.path().filename().string().rfind("loader.", 0) != 0) continue;
    std::ifstream in(entry.path());
    opened.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(opened.find("libavcodec.so"), std::string::npos) << "no loader record was read";
  EXPECT_EQ(opened.find("libavfilter.so"), std::string::npos) << "the filter library was loaded";

  const std::vector<float> expected = withoutLeadingSilence(stereoFloatDecode(track));
  const std::vector<float> heard = withoutLeadingSilence(stereoFloatDecode(wav));
  ASSERT_EQ(expected.size(), 2u * 48000u);
  EXPECT_TRUE(heard == expected) << "the heard samples differ from ffmpeg's decode";
}

// A media player goes on past a track it cannot play: the good tracks on
// either side are heard whole, the failure is reported, the status says so.
// Only the tracks up to the first playable one are checked before play: a
// bad one there is left out at once; one further on is left to the engine,
// which reports it when its turn comes.
TEST_F(PlenkorPlayTest, AFailedTrackIsReportedAndSkippedAndBothGoodTracksPlayWhole) {
  const std::string good = makeNeverSilentTone(mMedia, "good.flac", 440, 36017);
  const std::string good2 = makeNeverSilentTone(mMedia, "good2.flac", 660, 29003);
  // An M4A cut short: its header (written at the end) is gone.
  const std::string whole =
      mMedia.make("whole.m4a", joinArgs({sineInput(48000, 48000), {"-c:a", "aac"}}));
  ASSERT_FALSE(good.empty());
  ASSERT_FALSE(good2.empty());
  ASSERT_FALSE(whole.empty());
  const std::string bad = mMedia.path("bad.m4a");
  ASSERT_TRUE(writeFileBytes(bad, readFileBytes(whole).substr(0, 4000)));

  const struct {
    const char* name;
    std::vector<std::string> tracks;
    const char* report;  // the line that names the bad track
    const char* firstStarted;
  } cases[] = {
      {"first", {bad, good, good2}, "plenkor-play: cannot play bad.m4a", "track 1/2 good.flac"},
      {"between", {good, bad, good2}, "trackInitFailed(", "track 1/3 good.flac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wav = mMedia.path(std::string(c.name) + ".wav");
    const ProgramResult run = runPlenkorPlay(joinArgs({{"--device", "wav:" + wav}, c.tracks}));
    // One of three tracks failed.
    EXPECT_EQ(run.exitStatus, 3) << run.output;

    const std::vector<std::string> reports = linesStarting(run.output, c.report);
    ASSERT_EQ(reports.size(), 1u) << run.output;
    EXPECT_NE(reports[0].find("bad.m4a"), std::string::npos) << reports[0];
    const std::vector<std::string> started = linesStarting(run.output, "startedPlayback(");
    ASSERT_FALSE(started.empty()) << run.output;
    EXPECT_NE(started[0].find(c.firstStarted), std::string::npos) << started[0];
    const std::vector<std::string> finished = linesStarting(run.output, "finishedPlayback(");
    ASSERT_FALSE(finished.empty()) << run.output;
    EXPECT_NE(finished.back().find("good2.flac"), std::string::npos) << finished.back();
    EXPECT_NE(run.output.find("plenkor-play: 1 of 3 tracks failed."), std::string::npos)
        << run.output;

    EXPECT_EQ(wavSoundingFrames(wav), ffprobeSampleCount(good) + ffprobeSampleCount(good2));
  }
}

// A track that fails only when its turn comes (a stream that cannot be
// fetched) stops the engine; the host skips it and plays the next one whole.
// The track before it is heard to its end first.
TEST_F(PlenkorPlayTest, ATrackThatFailsWhenItsTurnComesIsSkipped) {
  const std::string good = makeNeverSilentTone(mMedia, "good.flac", 440, 24000);
  const std::string good2 = makeNeverSilentTone(mMedia, "good2.flac", 660, 29003);
  ASSERT_FALSE(good.empty());
  ASSERT_FALSE(good2.empty());
  const std::string wav = mMedia.path("out.wav");
  // Nothing listens on port 1 of the loopback interface. The stream is
  // retried for the budget the settings give before it fails: a short one
  // here, so the test does not wait the engine's default minutes.
  const std::string settings = mMedia.path("settings.json");
  ASSERT_TRUE(writeFileBytes(
      settings, withoutFreeSpaceFloor(
                    R"({"zarnel": {"belvo": {"endpoint": "http://127.0.0.1:1/"},)"
                    R"("network": {"retryPolicy": {"streaming": {"maxTimeMS": 1000}}}}})")));
  const ProgramResult run = runPlenkorPlay({"--device", "wav:" + wav, "--settings", settings, good,
                                            "http://127.0.0.1:1/unreachable.m4a", good2});
  EXPECT_EQ(run.exitStatus, 3) << run.output;
  const std::vector<std::string> failures = linesStarting(run.output, "trackInitFailed(");
  ASSERT_EQ(failures.size(), 1u) << run.output;
  EXPECT_NE(failures[0].find("track 2/3 unreachable.m4a"), std::string::npos) << failures[0];
  // The end of the track before the failed one is told too, before the skip.
  const std::vector<std::string> finished = linesStarting(run.output, "finishedPlayback(");
  ASSERT_EQ(finished.size(), 2u) << run.output;
  EXPECT_NE(finished[0].find("track 1/3 good.flac"), std::string::npos) << finished[0];
  EXPECT_NE(finished[1].find("track 3/3 good2.flac"), std::string::npos) << finished[1];
  EXPECT_EQ(wavLastSoundingRun(wav), ffprobeSampleCount(good2));
}

TEST_F(PlenkorPlayTest, ItSaysWhichOutputItUsesAndAWavFileItCannotWriteIsAnError) {
  const std::string track = mMedia.makeTone("short.flac", 48000, 0.2);
  ASSERT_FALSE(track.empty());

  // Left to choose, it names the device it found.
  const ProgramResult automatic =
      runProgramMergingErrors(joinArgs({{"env", "-u", "PLENKOR_AUDIO_DEVICE", "timeout", "-k", "5",
                                         kRunLimitSeconds, PLENKOR_PLAY_PROGRAM},
                                        {track}}));
  EXPECT_EQ(automatic.exitStatus, 0) << automatic.output;
  const std::vector<std::string> chosen = linesStarting(automatic.output, "output: ");
  ASSERT_EQ(chosen.size(), 1u) << automatic.output;
  EXPECT_TRUE(chosen[0] == "output: ALSA default" ||
              chosen[0] == "output: null (no ALSA device could be opened)")
      << chosen[0];

  const ProgramResult null = runPlenkorPlay({"--device", "null", track});
  EXPECT_EQ(null.exitStatus, 0) << null.output;
  EXPECT_EQ(linesStarting(null.output, "output: "), std::vector<std::string>{"output: null"});

  for (const std::string& unwritable :
       {mMedia.path("no such folder/out.wav"), mMedia.folder().string()}) {
    for (const char* kind : {"wav:", "wav-fast:"}) {
      const ProgramResult run = runPlenkorPlay({"--device", kind + unwritable, track});
      EXPECT_EQ(run.exitStatus, 1) << kind << unwritable << "\n" << run.output;
      EXPECT_NE(run.output.find("plenkor-play: cannot write the WAV output " + unwritable),
                std::string::npos)
          << run.output;
      EXPECT_TRUE(linesStarting(run.output, "startedPlayback(").empty()) << run.output;
    }
  }
}

TEST_F(PlenkorPlayTest, QuietPrintsNoEventsAndTheLogLevelChoosesTheEngineRecords) {
  const std::string track = mMedia.makeTone("short.flac", 48000, 0.2);
  ASSERT_FALSE(track.empty());

  const ProgramResult quiet = runPlenkorPlay({"-q", "--device", "null", track});
  EXPECT_EQ(quiet.exitStatus, 0) << quiet.output;
  for (const char* event :
       {"output: ", "startedPlayback(", "finishedPlayback(", "playbackProgressed(", "metrics: "}) {
    EXPECT_TRUE(linesStarting(quiet.output, event).empty()) << event << "\n" << quiet.output;
  }
  // Quiet still shows a failure.
  const ProgramResult failed =
      runPlenkorPlay({"-q", "--device", "null", mMedia.path("missing.flac")});
  EXPECT_EQ(failed.exitStatus, 2) << failed.output;
  EXPECT_EQ(linesStarting(failed.output, "plenkor-play: cannot play missing.flac").size(), 1u)
      << failed.output;

  // The engine's records from the chosen severity up. A healthy run, offline
  // and without download storage, has nothing at error level to show. Its
  // settings are the program's own defaults but for the stores' free-space
  // floor, which a nearly full disk would otherwise reach.
  const std::string settings = mMedia.path("quiet-settings.json");
  ASSERT_TRUE(writeFileBytes(
      settings, withoutFreeSpaceFloor(withoutConfigurationQuery(
                    R"({"zarnel": {"belvo": {"endpoint": "http://127.0.0.1:1/"}}})"))));
  const auto severities = [](const std::string& output) {
    std::set<std::string> found;
    for (const std::string& line : linesStarting(output, "log: ")) {
      for (const char* severity : {"[debug]", "[info]", "[warning]", "[error]"}) {
        if (line.find(severity) != std::string::npos) found.insert(severity);
      }
    }
    return found;
  };
  const struct {
    std::vector<std::string> level;
    std::set<std::string> allowed;
    const char* required;
  } levels[] = {
      {{"--log-level", "error"}, {}, nullptr},
      {{}, {"[warning]"}, nullptr},
      {{"--log-level", "debug"}, {"[debug]", "[info]", "[warning]"}, "[debug]"},
  };
  for (const auto& c : levels) {
    const ProgramResult run = runPlenkorPlay(
        joinArgs({{"-q", "--device", "null", "--settings", settings}, c.level, {track}}));
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    const std::set<std::string> shown = severities(run.output);
    for (const std::string& severity : shown) {
      EXPECT_EQ(c.allowed.count(severity), 1u) << severity << "\n" << run.output;
    }
    if (c.required != nullptr) {
      EXPECT_EQ(shown.count(c.required), 1u) << c.required << "\n" << run.output;
    }
  }
}

TEST_F(PlenkorPlayTest, BuiltInSamplePlaysToTheNullDeviceAndExitsZero) {
  const ProgramResult run = runPlenkorPlay({"--device", "null"});
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_NE(run.output.find("built-in sample"), std::string::npos) << run.output;
  const std::vector<std::string> finished = linesStarting(run.output, "finishedPlayback(");
  ASSERT_EQ(finished.size(), 1u) << run.output;
  EXPECT_NE(finished[0].find("track 2/2 sample part 2"), std::string::npos) << finished[0];
}

// Each track the engine cannot play is reported with the reason, as a
// failure: on standard error, where the events of standard output do not
// bury it.
TEST_F(PlenkorPlayTest, ATrackThatCannotPlayIsReportedWithItsReasonAndTheRunFails) {
  const std::string text = mMedia.path("notes.txt");
  ASSERT_TRUE(writeFileBytes(text, "these are not audio samples\n"));
  const std::string empty = mMedia.path("empty.flac");
  ASSERT_TRUE(writeFileBytes(empty, ""));
  const std::string folder = mMedia.path("album");
  std::filesystem::create_directories(folder);
  const struct {
    const char* name;
    std::string argument;
    const char* reason;
  } cases[] = {
      {"missing file", mMedia.path("missing.flac"), "no such file"},
      {"not media", text, "no audio that can be decoded was found in it"},
      {"empty file", empty, "the file is empty"},
      {"folder", folder, "it is a folder"},
      {"unknown scheme", "ftp://127.0.0.1/a.flac", "the engine plays no ftp addresses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramResult run = runProgramCapturingErrors(
        joinArgs({{"timeout", "-k", "5", kRunLimitSeconds, PLENKOR_PLAY_PROGRAM},
                  {"--device", "null", c.argument}}));
    // Its only track failed.
    EXPECT_EQ(run.exitStatus, 2) << run.output << run.errors;
    const std::vector<std::string> reports =
        linesStarting(run.errors, "plenkor-play: cannot play ");
    ASSERT_EQ(reports.size(), 1u) << run.errors;
    EXPECT_NE(reports[0].find(std::string("): ") + c.reason + "; skipping it."), std::string::npos)
        << reports[0];
    EXPECT_NE(run.errors.find("plenkor-play: 1 of 1 track failed."), std::string::npos)
        << run.errors;
    EXPECT_EQ(run.output.find("plenkor-play: "), std::string::npos) << run.output;
    EXPECT_TRUE(linesStarting(run.output, "startedPlayback(").empty()) << run.output;
  }
}

// A run stopped by a signal exits as a shell reports a process the signal
// killed, so that a script tells it from a run that played to its end; the
// program's temporary folder goes with it, also when the terminal closed or
// the reader of its output went away (SIGPIPE, as under `| head -3`).
TEST_F(PlenkorPlayTest, ASignalEndsTheRunWithItsOwnStatusAndLeavesNoTemporaryFolder) {
  const std::string track = mMedia.makeTone("long.flac", 48000, 30, {"-c:a", "flac"});
  ASSERT_FALSE(track.empty());
  const struct {
    int signal;
    int status;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}, {SIGPIPE, 141}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    const std::string temporary = mMedia.path("tmp-" + std::to_string(c.signal));
    std::filesystem::create_directories(temporary);
    int output[2] = {-1, -1};
    ASSERT_EQ(::pipe(output), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::dup2(output[1], STDOUT_FILENO);
      ::close(output[0]);
      ::close(output[1]);
      ::setenv("TMPDIR", temporary.c_str(), 1);
      // The guard: a run the signal does not end is killed in the end.
      ::execlp("timeout", "timeout", "-s", "KILL", kRunLimitSeconds, PLENKOR_PLAY_PROGRAM,
               "--device", "null", track.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(output[1]);
    // Playback has begun once the first track is reported; then the signal.
    std::string heard = readUntilPlaybackStarts(output[0]);
    char buffer[512];
    ssize_t count = 0;
    // timeout runs the program as its child: the signal goes to the program.
    const std::string children = readFileBytes("/proc/" + std::to_string(child) + "/task/" +
                                               std::to_string(child) + "/children");
    const pid_t program = children.empty() ? child : static_cast<pid_t>(std::stol(children));
    if (c.signal == SIGPIPE) {
      // Nobody reads any more: the next line the program prints raises it.
      ::close(output[0]);
    } else {
      ::kill(program, c.signal);
      while ((count = ::read(output[0], buffer, sizeof(buffer))) > 0)
        heard.append(buffer, static_cast<size_t>(count));
      ::close(output[0]);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << heard;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << heard;
    EXPECT_NE(heard.find("startedPlayback("), std::string::npos) << heard;
    EXPECT_TRUE(std::filesystem::is_empty(temporary)) << "left behind in " << temporary;
  }
}

// While a local file plays, every thread of the engine and of the program
// carries the name of its pool or job, whole, so that a debugger or top -H
// tells them apart; only the program's own main thread is called after the
// program (its watch for signals has a thread of its own). RocksDB names
// its own threads; its timer thread takes the name of the pool that opened
// the store.
TEST_F(PlenkorPlayTest, EveryThreadOfALocalPlayIsNamedAfterItsPoolOrJob) {
  // Longer than the wait below: the threads are read while it plays.
  const std::string track = mMedia.makeTone("long.flac", 48000, 120, {"-c:a", "flac"});
  ASSERT_FALSE(track.empty());
  const std::set<std::string> always = {"plenkor-main",    "plenkor-io",     "plenkor-host",
                                        "plenkor-drm",     "plenkor-dloads", "HttpWorker",
                                        "plenkor-network", "plenkor-render", "plenkor-signals"};
  // Threads that run only at times: the settings sync, the release of a
  // player, the wait for a lost device.
  const std::set<std::string> sometimes = {"plenkor-config", "plenkor-release", "plenkor-devwait"};
  int output[2] = {-1, -1};
  ASSERT_EQ(::pipe(output), 0);
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    ::dup2(output[1], STDOUT_FILENO);
    ::close(output[0]);
    ::close(output[1]);
    ::execl(PLENKOR_PLAY_PROGRAM, PLENKOR_PLAY_PROGRAM, "--device", "null", track.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(output[1]);
  // However the test ends, the program is ended and reaped.
  struct Reaper {
    pid_t pid;
    int fd;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::close(fd);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } reaper{program, output[0]};
  const std::string heard = readUntilPlaybackStarts(output[0]);
  ASSERT_NE(heard.find("startedPlayback("), std::string::npos) << heard;
  // The render thread may come a moment after the first report: the names
  // are read again until every engine thread is there. The deadline only
  // turns a thread that never comes into a failure.
  const std::string tasks = "/proc/" + std::to_string(program) + "/task";
  std::multiset<std::string> names;
  std::string mainName;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    names.clear();
    // The thread sanitizer's runtime starts a thread of its own before the
    // program's first line runs, so it is the first after the main thread
    // and carries the program's name; it is no thread of the engine.
    std::map<long, std::string> byThread;
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
      std::string name = readFileBytes(task.path().string() + "/comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      if (task.path().filename() == std::to_string(program)) {
        mainName = name;
      } else {
        byThread.emplace(std::stol(task.path().filename().string()), name);
      }
    }
    if (kThreadSanitizer && !byThread.empty() && byThread.begin()->second == "plenkor-play")
      byThread.erase(byThread.begin());
    for (const auto& [thread, name] : byThread) names.insert(name);
    const bool complete = std::all_of(always.begin(), always.end(),
                                      [&](const std::string& name) { return names.count(name); });
    if (complete || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(mainName, "plenkor-play");
  for (const std::string& name : always)
    EXPECT_NE(names.count(name), 0u) << "no thread named " << name;
  for (const std::string& name : names) {
    EXPECT_TRUE(always.count(name) || sometimes.count(name) || name.rfind("rocksdb:", 0) == 0)
        << "a thread named \"" << name << "\"";
  }
}

TEST_F(PlenkorPlayTest, VersionNamesTheProgramAndTheEngine) {
  const ProgramResult run = runPlenkorPlay({"--version"});
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_EQ(run.output.rfind("plenkor-play 1.0.0 (Plenkor ", 0), 0u) << run.output;
  EXPECT_TRUE(linesStarting(run.output, "startedPlayback(").empty()) << run.output;
}

// An output asked for by name that does not open: one line says so, and the
// run fails at once instead of waiting for audio that cannot be heard.
TEST_F(PlenkorPlayTest, AnOutputThatCannotOpenIsNamedAndTheRunFails) {
  const std::string track = mMedia.makeTone("short.flac", 48000, 1, {"-c:a", "flac"});
  ASSERT_FALSE(track.empty());
  const ProgramResult run = runProgramCapturingErrors(
      joinArgs({{"timeout", "-k", "5", kRunLimitSeconds, PLENKOR_PLAY_PROGRAM},
                {"--device", "alsa:plenkor-no-such-device", track}}));
  EXPECT_EQ(run.exitStatus, 1) << run.output << run.errors;
  const std::vector<std::string> lines = linesStarting(run.errors, "plenkor-play: ");
  ASSERT_EQ(lines.size(), 1u) << run.errors;
  // The device by name and ALSA's own reason, not the engine's codes.
  EXPECT_EQ(lines[0],
            "plenkor-play: the audio output ALSA plenkor-no-such-device cannot be opened: No such "
            "file or directory");
  EXPECT_TRUE(linesStarting(run.output, "startedPlayback(").empty()) << run.output;
  EXPECT_TRUE(linesStarting(run.output, "playbackStalled(").empty()) << run.output;
}

// A library track: the demo host's settings point the locator service at the
// loopback test service, which answers with the URL of a file it serves.
TEST_F(PlenkorPlayTest, ALibraryTrackPlaysTheFileTheLocatorServiceNames) {
  std::unique_ptr<TestService> service;
  try {
    service = std::make_unique<TestService>();
  } catch (const std::exception& e) {
    FAIL() << "the loopback test service is not running: " << e.what();
  }
  const std::string track = makeNeverSilentTone(mMedia, "library.flac", 440, 30011);
  ASSERT_FALSE(track.empty());
  ServedFiles(*service).add("library.flac", track);
  const FakeLocator locator(*service, "demo-library");
  locator.setUrl("DEMO", service->httpUrl("/library.flac"));
  const std::string settings = mMedia.path("settings.json");
  ASSERT_TRUE(writeFileBytes(
      settings, withoutFreeSpaceFloor(R"({"zarnel": {"belvo": {"endpoint": "http://127.0.0.1:1/"},)"
                                      R"("endpoints": {)" +
                                      locator.endpointSettings("MKT-US") + "}}}")));

  const std::string wav = mMedia.path("library.wav");
  const ProgramResult run =
      runPlenkorPlay({"--device", "wav:" + wav, "--settings", settings, "coid://DEMO"});
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_EQ(linesStarting(run.output, "finishedPlayback(").size(), 1u) << run.output;
  EXPECT_EQ(wavSoundingFrames(wav), ffprobeSampleCount(track));
  const std::vector<LocatorRequest> requests = locator.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].op, "getStreamingURLs");
  EXPECT_NE(
      requests[0].body.find(R"("contentIdList":[{"identifier":"DEMO","identifierType":"COID"}])"),
      std::string::npos)
      << requests[0].body;
}

// One representation of the service's DASH content, made whole: its
// initialisation segment followed by its media (segments in number order, or
// the one file of a byte-range manifest).
std::string wholeRepresentation(const MediaFolder& media, const std::string& folder,
                                const std::string& name) {
  std::vector<std::string> parts;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string file = entry.path().filename().string();
    if (file.rfind(name + "-", 0) == 0) parts.push_back(file);
  }
  // "-chunk-..." and "-stream-..." sort after "-init-...".
  std::sort(parts.begin(), parts.end(), [](const std::string& a, const std::string& b) {
    const bool aInit = a.find("-init-") != std::string::npos;
    const bool bInit = b.find("-init-") != std::string::npos;
    return aInit != bInit ? aInit : a < b;
  });
  std::string bytes;
  for (const std::string& part : parts) bytes += readFileBytes(folder + "/" + part);
  const std::string whole = media.path(name + "-whole.mp4");
  return writeFileBytes(whole, bytes) ? whole : std::string();
}

// The service's DASH tone: 4 s at 48000 Hz, AAC with ffmpeg's encoder, which
// puts 1024 samples of lead-in before the audio.
constexpr int64_t kDashTrackFrames = 4 * 48000;
constexpr int64_t kAacEncoderDelay = 1024;

// ffmpeg's stereo float decode of the file without the encoder's lead-in,
// and without the padding after the source's last sample when `frames` is
// above 0; empty when ffmpeg failed or decoded too little.
std::vector<float> trimmedDecode(const std::string& path, int64_t frames) {
  const std::vector<float> decoded = stereoFloatDecode(path);
  const size_t from = 2 * kAacEncoderDelay;
  const size_t to = frames > 0 ? from + 2 * static_cast<size_t>(frames) : decoded.size();
  if (decoded.size() < to || to <= from) return {};
  return std::vector<float>(decoded.begin() + from, decoded.begin() + to);
}

// DASH content made by the loopback service (128 kb/s at 48 kHz): its folder,
// or empty (with a failure recorded) when the service made none.
std::string makeDashFolder(TestService& service, const std::string& name,
                           const std::string& options) {
  const std::string answer =
      service.fetch("/_dash/make?name=" + name + "&base=" + percentEncode(service.httpsUrl("")) +
                    "&bitrates=128k&rate=48000" + options);
  rapidjson::Document json;
  json.Parse(answer.c_str());
  if (!json.IsObject() || !json.HasMember("folder")) {
    ADD_FAILURE() << "the service made no DASH content: " << answer;
    return std::string();
  }
  return json["folder"].GetString();
}

// Two streamed DASH tracks cut from one tone (a whole number of its periods
// each, so the second goes on where the first ends), the first with its
// segments addressed by URL and gapless items in its initialisation segment:
// both are heard to their ends, sample for sample as ffmpeg decodes them, the
// join without a gap or an overlap. The second is addressed by URL with
// gapless items too, or by byte ranges of one file (whose initialisation
// segment carries no gapless items: its last fragment's duration ends it),
// whether or not the server honours ranges.
TEST_F(PlenkorPlayTest, TwoDashUrlTracksPlayWholeAndJoinAsFfmpegDecodesThem) {
  std::unique_ptr<TestService> service;
  try {
    service = std::make_unique<TestService>();
  } catch (const std::exception& e) {
    FAIL() << "the loopback test service is not running: " << e.what();
  }
  const auto make = [&](const std::string& name, const std::string& options) {
    return makeDashFolder(*service, name, "&seconds=4" + options);
  };
  const std::string dashUrl = "dashurl://127.0.0.1:" + std::to_string(service->httpsPort()) + "/";
  // The gapless items as the engine reads them: the samples to skip beyond
  // the decoder's first frame (none for ffmpeg's encoder), and the source's length.
  const std::string gapless =
      "&gapless_delay=0&gapless_samples=" + std::to_string(kDashTrackFrames);
  const struct {
    const char* name;
    std::string secondOptions;
    int64_t secondFrames;  // 0: to the end of the last frame
  } cases[] = {
      {"list", gapless, kDashTrackFrames},
      {"ranges", "&mode=ranges&ranges=1", kDashTrackFrames},
      {"ranges-ignored", "&mode=ranges&ranges=0", kDashTrackFrames},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string first = std::string("play-first-") + c.name;
    const std::string second = std::string("play-second-") + c.name;
    const std::string firstFolder = make(first, gapless);
    const std::string secondFolder = make(second, c.secondOptions);
    ASSERT_FALSE(firstFolder.empty());
    ASSERT_FALSE(secondFolder.empty());
    // ffmpeg's decode of each representation, from the end of the encoder's
    // lead-in: what the track must sound like.
    std::vector<float> expected =
        trimmedDecode(wholeRepresentation(mMedia, firstFolder, first), kDashTrackFrames);
    const std::vector<float> expectedSecond =
        trimmedDecode(wholeRepresentation(mMedia, secondFolder, second), c.secondFrames);
    ASSERT_EQ(expected.size(), static_cast<size_t>(2 * kDashTrackFrames));
    ASSERT_GE(expectedSecond.size(), static_cast<size_t>(2 * kDashTrackFrames));
    const size_t join = expected.size();
    expected.insert(expected.end(), expectedSecond.begin(), expectedSecond.end());

    const std::string wav = mMedia.path(std::string("dash-") + c.name + ".wav");
    const ProgramResult run = runProgramMergingErrors(joinArgs(
        {{"env", "SSL_CERT_FILE=" + service->caFile(), "CURL_CA_BUNDLE=" + service->caFile(),
          "timeout", "-k", "5", kRunLimitSeconds, PLENKOR_PLAY_PROGRAM},
         {"--device", "wav-fast:" + wav, dashUrl + first + ".mpd", dashUrl + second + ".mpd"}}));
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_EQ(linesStarting(run.output, "finishedPlayback(").size(), 1u) << run.output;

    // The device's lead-in is silence; the tone's first sample is 0 too.
    const std::vector<float> heard = withoutLeadingSilence(stereoFloatDecode(wav));
    const size_t lead = leadingSilence(expected);
    expected = withoutLeadingSilence(std::move(expected));
    ASSERT_EQ(heard.size(), expected.size()) << "the join is at sample " << join - lead;
    float worst = 0.0f;
    size_t worstAt = 0;
    for (size_t i = 0; i < heard.size(); ++i) {
      const float difference = std::fabs(heard[i] - expected[i]);
      if (difference > worst) {
        worst = difference;
        worstAt = i;
      }
    }
    EXPECT_LT(worst, 1e-4f) << "at sample " << worstAt << "; the join is at " << join - lead;
  }
}

// Streams that cannot play: the track fails with the cause that stopped it,
// the program reports it and exits instead of waiting for ever (the run's
// time limit would end a hang).
TEST_F(PlenkorPlayTest, AStreamThatCannotPlayFailsWithItsCauseAndTheRunEnds) {
  std::unique_ptr<TestService> service;
  try {
    service = std::make_unique<TestService>();
  } catch (const std::exception& e) {
    FAIL() << "the loopback test service is not running: " << e.what();
  }
  const auto make = [&](const std::string& name, const std::string& options) {
    return makeDashFolder(*service, name, "&seconds=6" + options);
  };
  const std::string dashUrl = "dashurl://127.0.0.1:" + std::to_string(service->httpsPort()) + "/";

  // A segment that is refused with 403 on every request.
  const std::string forbiddenFolder = make("play-forbidden", "");
  ASSERT_FALSE(forbiddenFolder.empty());
  const std::string refused = "play-forbidden-chunk-0-00002.m4s";
  ServedFileOptions alwaysForbidden = withSteps({"403"});
  alwaysForbidden.contentType = "audio/mp4";
  ServedFiles(*service).add(refused, forbiddenFolder + "/" + refused, alwaysForbidden);

  // FLAC segments none of whose packets decode (as after decryption with a
  // wrong key).
  const std::string noiseFolder = make("play-flac-noise", "&codec=flac");
  ASSERT_FALSE(noiseFolder.empty());
  for (const auto& entry : std::filesystem::directory_iterator(noiseFolder)) {
    const std::string file = entry.path().filename().string();
    if (file.rfind("play-flac-noise-chunk-", 0) == 0) {
      ASSERT_TRUE(scrambleMediaData(entry.path().string())) << file;
    }
  }
  const struct {
    const char* name;
    std::string track;
    int32_t code;
  } cases[] = {
      {"dash segment always forbidden", dashUrl + "play-forbidden.mpd",
       EngineError::kFragmentRequestFailed},
      {"dash flac that does not decode", dashUrl + "play-flac-noise.mpd",
       EngineError::kDecodeFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramResult run = runProgramMergingErrors(joinArgs(
        {{"env", "SSL_CERT_FILE=" + service->caFile(), "CURL_CA_BUNDLE=" + service->caFile(),
          "timeout", "-k", "5", kRunLimitSeconds, PLENKOR_PLAY_PROGRAM},
         {"--device", "null", c.track}}));
    // The run ends by itself with the failure counted (the time limit's
    // status would be 124 or 137). A track that fails at its very end is not
    // told finished before it is told failed (the program's shutdown ends it
    // after that). Its only track failed.
    EXPECT_EQ(run.exitStatus, 2) << run.output;
    EXPECT_LT(run.output.find("\ntrackPlaybackFailed("), run.output.find("\nfinishedPlayback("))
        << run.output;
    const std::vector<std::string> failed = linesStarting(run.output, "trackPlaybackFailed(");
    ASSERT_EQ(failed.size(), 1u) << run.output;
    EXPECT_NE(failed[0].find(": error " + std::to_string(c.code) + " "), std::string::npos)
        << failed[0];
  }
  EXPECT_GE(ServedFiles(*service).requests("play-forbidden.mpd").size(), 2u)
      << "the refusal asks for a new manifest";
}

TEST_F(PlenkorPlayTest, WrongCommandLinesAreRefusedBeforeAnythingPlays) {
  const std::vector<std::vector<std::string>> cases = {
      {"--volume", "3"},
      {"--device"},
      {"--device", "speaker"},
      {"--device", "wav:"},
      {"--log-level", "loud"},
      {"--log-level"},
      {"--settings", mMedia.path("no such settings.json")},
  };
  for (const auto& arguments : cases) {
    const ProgramResult run = runPlenkorPlay(arguments);
    // A wrong command line fails the program itself, as a failed init does.
    EXPECT_EQ(run.exitStatus, 1) << arguments[0] << "\n" << run.output;
    EXPECT_TRUE(linesStarting(run.output, "startedPlayback(").empty()) << arguments[0];
  }
  // A settings file that is there but holds no JSON object is named on one
  // line, and nothing plays on settings the user did not give.
  const struct {
    const char* name;
    const char* text;
  } unusable[] = {
      {"text settings.json", "volume = 3\n"},
      {"cut settings.json", "{\"zarnel.playbackEngine.queueSizeHint\": "},
      {"array settings.json", "[1, 2]"},
      {"empty settings.json", ""},
  };
  for (const auto& c : unusable) {
    const std::string path = mMedia.path(c.name);
    ASSERT_TRUE(writeFileBytes(path, c.text));
    const ProgramResult run = runPlenkorPlay({"--device", "null", "--settings", path});
    EXPECT_EQ(run.exitStatus, 1) << c.name << "\n" << run.output;
    const auto named =
        linesStarting(run.output, "plenkor-play: the settings file " + path + " is not JSON (");
    EXPECT_EQ(named.size(), 1u) << run.output;
    EXPECT_TRUE(linesStarting(run.output, "startedPlayback(").empty()) << c.name;
  }
  const ProgramResult help = runPlenkorPlay({"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_EQ(help.output.rfind("usage: plenkor-play", 0), 0u) << help.output;
}

}  // namespace
}  // namespace test
}  // namespace plenkor
