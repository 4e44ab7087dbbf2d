// The memory of a long queue played as a person runs the program: the whole
// plenkor-play process, with its stores in a folder of its own (`--storage
// DIR`), fast renders 20,000 one-second local tracks into /dev/null. Its
// resident memory is read from /proc as each track starts (the event line
// that names it). What the first 500 tracks take (the stores opening, the
// caches filling) is left out.
//
// From one track start to the next the memory swings by a few megabytes, as
// each track's decoders and store blocks come and go, so a figure that sets
// one reading against the highest of thousands counts that swing as growth.
// The growth figure compares two windows of the same length instead, 500
// track starts each: the first after the tracks left out (tracks 500 to 999)
// and the last (the queue's last 500 tracks). Memory that rises and stays
// shows in the last window's highest reading, the swing shows in both. Small
// blocks that are never freed but fill space the heaps already hold free do
// not raise the resident memory at all; the engine-only queue bench's heap
// figure sees those. The counters:
//   "growth_MB"         the highest reading over the last window less the
//                       highest over the first (the target is under 2 MB);
//   "anon_growth_MB"    the same for the anonymous part of the memory (the
//                       heaps, without the program's files, whose pages the
//                       system may drop and read again on a busy machine);
//   "peak_over_500_MB"  the highest reading from track 500 on less the one
//                       reading at track 500 (swing and growth together);
//   "anon_last_over_500_MB"  the anonymous memory at the queue's end (the
//                       last reading taken) less that at track 500 (two
//                       single readings);
//   "rss_MB_at_500", "rss_MB_peak" (from track 500 on) and "tracks" (the
//   tracks that started).
//
// PLENKOR_STORED_QUEUE_TRACKS sets another length of the queue (at least
// 1,500, so that the two windows do not overlap), PLENKOR_STORED_QUEUE_PROGRAM
// another plenkor-play to measure (an earlier build, for a figure from before
// a change).
#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include "SmokeRun.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

#ifndef PLENKOR_PLAY_PROGRAM
#error "PLENKOR_PLAY_PROGRAM names the built plenkor-play program"
#endif

namespace plenkor {
namespace {

constexpr int kSkippedTracks = 500;
// The track starts in each of the two windows the growth compares.
constexpr int kWindowTracks = 500;

int queueLength() {
  const char* text = std::getenv("PLENKOR_STORED_QUEUE_TRACKS");
  const int value = text != nullptr ? std::atoi(text) : 0;
  return value >= kSkippedTracks + 2 * kWindowTracks ? value : 20000;
}

std::string playProgram() {
  const char* other = std::getenv("PLENKOR_STORED_QUEUE_PROGRAM");
  return other != nullptr && *other != '\0' ? other : PLENKOR_PLAY_PROGRAM;
}

// A field in kilobytes ("VmRSS:", "RssAnon:") of the process's /proc status;
// negative once it is gone. The status file is read from the kernel's
// counters, without a walk of the address space, so a reading at every track
// start does not slow the queue it measures.
long statusKilobytes(pid_t pid, const std::string& field) {
  std::ifstream text("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(text, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  }
  return -1;
}

// The process's resident memory, and its anonymous part, in kilobytes.
long residentKilobytes(pid_t pid) { return statusKilobytes(pid, "VmRSS:"); }
long anonymousKilobytes(pid_t pid) { return statusKilobytes(pid, "RssAnon:"); }

void StoredQueueMemory(benchmark::State& state) {
  const std::string track = bench::makeTone(bench::toneCodecs()[0], 1);
  if (track.empty()) {
    state.SkipWithError("ffmpeg could not make the track");
    return;
  }
  const std::filesystem::path storage = bench::mediaFolder() / "stored-queue-storage";
  const int tracks = queueLength();
  for (auto _ : state) {
    std::filesystem::remove_all(storage);
    std::filesystem::create_directories(storage);
    std::vector<std::string> arguments = {playProgram(), "--device", "wav-fast:/dev/null",
                                          "--storage", storage.string()};
    arguments.insert(arguments.end(), static_cast<size_t>(tracks), track);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // The events come on standard output, a line for each track started.
    int events[2];
    if (::pipe(events) != 0) {
      state.SkipWithError("no pipe");
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, events[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, events[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(events[1]);
    if (spawned != 0) {
      ::close(events[0]);
      state.SkipWithError("plenkor-play could not be started");
      return;
    }
    FILE* output = ::fdopen(events[0], "r");
    // The first window starts where the skipped tracks end, the last one
    // ends at the queue's last track.
    const int lastWindowStart = tracks - kWindowTracks + 1;
    int started = 0;
    long atSkipped = -1;
    long peak = 0;
    long anonymousAtSkipped = -1;
    long anonymousLast = -1;
    long firstWindowPeak = -1;
    long lastWindowPeak = -1;
    long anonymousFirstWindowPeak = -1;
    long anonymousLastWindowPeak = -1;
    char* line = nullptr;
    size_t capacity = 0;
    while (::getline(&line, &capacity, output) >= 0) {
      // The first track starts, each one after it follows the one before.
      const std::string event(line);
      if (event.rfind("startedPlayback(", 0) != 0 && event.rfind("skippedToNextTrack(", 0) != 0)
        continue;
      ++started;
      if (started < kSkippedTracks) continue;
      const long resident = residentKilobytes(pid);
      if (resident < 0) continue;
      const bool inFirstWindow = started < kSkippedTracks + kWindowTracks;
      const bool inLastWindow = started >= lastWindowStart && started <= tracks;
      const long anonymous = anonymousKilobytes(pid);
      if (started == kSkippedTracks) {
        atSkipped = resident;
        anonymousAtSkipped = anonymous;
      }
      peak = std::max(peak, resident);
      if (inFirstWindow) {
        firstWindowPeak = std::max(firstWindowPeak, resident);
        anonymousFirstWindowPeak = std::max(anonymousFirstWindowPeak, anonymous);
      }
      if (inLastWindow) {
        lastWindowPeak = std::max(lastWindowPeak, resident);
        anonymousLastWindowPeak = std::max(anonymousLastWindowPeak, anonymous);
      }
      // The process may be gone by the last track's reading: the latest one
      // that answered stands for the end of the queue.
      if (inLastWindow && anonymous >= 0) anonymousLast = anonymous;
    }
    std::free(line);
    std::fclose(output);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || atSkipped < 0 || started < tracks ||
        lastWindowPeak < 0) {
      state.SkipWithError("plenkor-play did not play the queue");
      return;
    }
    const auto megabytes = [](long kilobytes) { return static_cast<double>(kilobytes) / 1024; };
    state.counters["tracks"] = started;
    state.counters["rss_MB_at_500"] = megabytes(atSkipped);
    state.counters["rss_MB_peak"] = megabytes(peak);
    state.counters["growth_MB"] = megabytes(lastWindowPeak - firstWindowPeak);
    state.counters["peak_over_500_MB"] = megabytes(peak - atSkipped);
    if (anonymousFirstWindowPeak >= 0 && anonymousLastWindowPeak >= 0) {
      state.counters["anon_growth_MB"] =
          megabytes(anonymousLastWindowPeak - anonymousFirstWindowPeak);
    }
    if (anonymousAtSkipped >= 0 && anonymousLast >= 0) {
      state.counters["anon_last_over_500_MB"] = megabytes(anonymousLast - anonymousAtSkipped);
    }
  }
  std::filesystem::remove_all(storage);
}

BENCHMARK(StoredQueueMemory)
    ->Iterations(plenkor::bench::iterations(1))
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace plenkor
