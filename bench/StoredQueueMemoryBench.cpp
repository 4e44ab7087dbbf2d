// The memory of a long queue played as a person runs the program: the whole
// plenkor-play process, with its stores in a folder of its own (`--storage
// DIR`), fast renders 20,000 one-second local tracks into /dev/null. Its
// resident memory is read from /proc as each track starts (the event line
// that names it). What the first
// tracks take (the stores opening, the caches filling) is left out: the
// figure is how far the memory rises after the first 500 tracks
// ("growth_MB", the highest reading after track 500 less the reading at
// track 500; the target is under 2 MB). Also "rss_MB_at_500",
// "rss_MB_peak" and "tracks" (the tracks that started). The anonymous part
// of the memory (the heaps, without the program's files, whose pages the
// system may drop and read again on a busy machine) is read too:
// "anon_growth_MB" is its rise from track 500 to the last track.
//
// PLENKOR_STORED_QUEUE_TRACKS sets another length of the queue (at least
// 501), PLENKOR_STORED_QUEUE_PROGRAM another plenkor-play to measure (an
// earlier build, for a figure from before a change).
#include "BenchSupport.h"

#include <benchmark/benchmark.h>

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

int queueLength() {
  const char* text = std::getenv("PLENKOR_STORED_QUEUE_TRACKS");
  const int value = text != nullptr ? std::atoi(text) : 0;
  return value > kSkippedTracks ? value : 20000;
}

std::string playProgram() {
  const char* other = std::getenv("PLENKOR_STORED_QUEUE_PROGRAM");
  return other != nullptr && *other != '\0' ? other : PLENKOR_PLAY_PROGRAM;
}

// A field in kilobytes ("VmRSS:" of status, "Anonymous:" of smaps_rollup)
// of one of the process's /proc files; negative once it is gone.
long procKilobytes(pid_t pid, const char* file, const std::string& field) {
  std::ifstream text("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(text, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  }
  return -1;
}

// The process's resident memory, and its anonymous part, in kilobytes.
long residentKilobytes(pid_t pid) { return procKilobytes(pid, "status", "VmRSS:"); }
long anonymousKilobytes(pid_t pid) { return procKilobytes(pid, "smaps_rollup", "Anonymous:"); }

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
    int started = 0;
    long atSkipped = -1;
    long peak = 0;
    long anonymousAtSkipped = -1;
    long anonymousLast = -1;
    char* line = nullptr;
    size_t capacity = 0;
    while (::getline(&line, &capacity, output) >= 0) {
      // The first track starts, each one after it follows the one before.
      const std::string event(line);
      if (event.rfind("startedPlayback(", 0) != 0 && event.rfind("skippedToNextTrack(", 0) != 0)
        continue;
      ++started;
      const long resident = residentKilobytes(pid);
      if (resident < 0) continue;
      if (started == kSkippedTracks) {
        atSkipped = resident;
        anonymousAtSkipped = anonymousKilobytes(pid);
      }
      if (started >= kSkippedTracks) peak = std::max(peak, resident);
      if (started == tracks) anonymousLast = anonymousKilobytes(pid);
    }
    std::free(line);
    std::fclose(output);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || atSkipped < 0) {
      state.SkipWithError("plenkor-play did not play the queue");
      return;
    }
    state.counters["tracks"] = started;
    state.counters["rss_MB_at_500"] = static_cast<double>(atSkipped) / 1024;
    state.counters["rss_MB_peak"] = static_cast<double>(peak) / 1024;
    state.counters["growth_MB"] = static_cast<double>(peak - atSkipped) / 1024;
    if (anonymousAtSkipped >= 0 && anonymousLast >= 0) {
      state.counters["anon_growth_MB"] =
          static_cast<double>(anonymousLast - anonymousAtSkipped) / 1024;
    }
  }
  std::filesystem::remove_all(storage);
}

BENCHMARK(StoredQueueMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace plenkor
