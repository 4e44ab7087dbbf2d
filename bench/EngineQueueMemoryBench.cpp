// The memory of a whole engine left playing: a player made through the
// factory, with nobody signed in (nothing it reports can be sent), plays a
// queue of 20,000 short local tracks (AAC, FLAC and MP3 in turn) on the
// free-running virtual device, as a host left running for days would play
// one track after another.
//
// Reports the resident memory once the first 500 tracks have finished
// ("rss_MB_at_500"), at the end ("rss_MB_at_end"), the growth between them
// ("growth_MB_after_500") and per track ("growth_KB_per_track"), the
// highest resident memory after the first 500 ("peak_rss_MB_after_500") and
// how much more the heap holds in use at the end than after the first 500
// ("heap_growth_MB_after_500") and how much more anonymous resident memory
// ("anon_growth_MB_after_500"); "trimmed_growth_MB_after_500" is the
// growth of the resident memory when the heap has given back what it holds
// free (malloc_trim) at both moments: what the engine holds, without what
// the allocator keeps for later.
// Memory stays flat: the growth after the first 500 stays under 2 MB.
// "shutdown_ms" is how long the player's shutdown took at the end of the
// queue, with everything the run left waiting for upload, and
// "shutdown_vs_budget" that time over the engine's 0.9 s shutdown wait: it
// stays under 1 whatever is queued.
//
// PLENKOR_QUEUE_MEMORY_TRACKS sets another queue length (at least 1,000);
// for looking into the figures, PLENKOR_QUEUE_MEMORY_LOG prints the engine's
// log records, PLENKOR_QUEUE_MEMORY_SETTLE_MS waits that long at the end
// before measuring, and PLENKOR_QUEUE_MEMORY_EXIT_AT_END leaves at once at
// the end (a heap profiler then reports what was held as left at exit).
#include "BenchSupport.h"
#include "audio/AudioDriverImpl.h"
#include "engine/PlayerCreation.h"
#include "platform/audio/VirtualAudioSystem.h"

#include <plenkor/AuthenticationListener.h>
#include <plenkor/ConcurrencyListener.h>
#include <plenkor/LoggingListener.h>
#include <plenkor/MetricsListener.h>
#include <plenkor/PlaybackListenerBase.h>
#include <plenkor/Player.h>

#include <benchmark/benchmark.h>

#include "SmokeRun.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plenkor {
namespace {

constexpr int kDefaultTracks = 20000;
constexpr int kWarmTracks = 500;
// The engine's shutdown waits this long for its pools.
constexpr double kShutdownBudgetMs = 900;

int queueLength() {
  const char* text = std::getenv("PLENKOR_QUEUE_MEMORY_TRACKS");
  const int tracks = text != nullptr ? std::atoi(text) : 0;
  return tracks >= 1000 ? tracks : kDefaultTracks;
}

// A value in kB of /proc/self/status, in MB.
double statusMegabytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0)
      return std::strtod(line.c_str() + prefix.size(), nullptr) / 1024.0;
  }
  return 0;
}

// The bytes that the heap has handed out and not had back, in MB.
double heapInUseMegabytes() {
  return static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0);
}

bool resetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// Offline without a failing request: a remote configuration applied a year
// from now, so none is asked for during the run.
std::string offlineSettings() {
  const auto appliedAt = std::chrono::system_clock::now() + std::chrono::hours(24 * 365);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(appliedAt.time_since_epoch()).count();
  return R"({"belvo_retrieval_timestamp": ")" + std::to_string(seconds) +
         R"(", "zarnel": {"belvo": {"endpoint": "http://127.0.0.1:1/"}}})";
}

// Counts finished tracks; takes the resident memory when the warm-up ends.
class Playback : public PlaybackListenerBase {
 public:
  explicit Playback(int tracks) : mTracks(tracks) {}

  // True when every track finished, false when one failed or time ran out.
  bool waitForEnd(std::chrono::minutes limit) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, limit, [this] { return mFailed || mFinished >= mTracks; }) &&
           !mFailed;
  }
  double rssAtWarm() const { return mRssAtWarm.load(); }
  double heapAtWarm() const { return mHeapAtWarm.load(); }
  double anonAtWarm() const { return mAnonAtWarm.load(); }
  double trimmedAtWarm() const { return mTrimmedAtWarm.load(); }
  bool peakReset() const { return mPeakReset.load(); }
  int finished() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFinished;
  }

  // The queue moves on to its next track, or ends after its last.
  void skippedToNextTrack(int32_t, int32_t) override { trackEnded(); }
  void finishedPlayback(int32_t) override { trackEnded(); }
  void trackEnded() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (++mFinished == kWarmTracks) {
      mRssAtWarm = statusMegabytes("VmRSS");
      mHeapAtWarm = heapInUseMegabytes();
      mAnonAtWarm = statusMegabytes("RssAnon");
      malloc_trim(0);
      mTrimmedAtWarm = statusMegabytes("VmRSS");
      mPeakReset = resetPeakRss();
    }
    mChanged.notify_all();
  }
  void trackInitFailed(int32_t, const EngineError&) override { fail(); }
  void trackPlaybackFailed(int32_t, const EngineError&) override { fail(); }

 private:
  void fail() {
    std::lock_guard<std::mutex> lock(mMutex);
    mFailed = true;
    mChanged.notify_all();
  }

  const int mTracks;
  std::mutex mMutex;
  std::condition_variable mChanged;
  int mFinished = 0;
  bool mFailed = false;
  std::atomic<double> mRssAtWarm{0};
  std::atomic<double> mHeapAtWarm{0};
  std::atomic<double> mAnonAtWarm{0};
  std::atomic<double> mTrimmedAtWarm{0};
  std::atomic<bool> mPeakReset{false};
};

class Logging : public LoggingListener {
 public:
  void logMessage(std::int64_t, PlayerLogLevel, const std::string&,
                  const std::string& line) override {
    if (std::getenv("PLENKOR_QUEUE_MEMORY_LOG") != nullptr)
      std::fprintf(stderr, "%s\n", line.c_str());
  }
};

class Metrics : public MetricsListener {
 public:
  void streamingInitiated(int32_t, const MTSAttributes&) override {}
  void trackStreamed(int32_t, const MTSAttributes&) override {}
  void localPlaybackFinished(int32_t, const MTSAttributes&) override {}
  void trackPlayedLocally(int32_t, const MTSAttributes&) override {}
  void streamingInitFailed(int32_t, const MTSAttributes&) override {}
  void playbackTerminated(int32_t, const MTSAttributes&) override {}
  void streamingRequiredRebuffering(int32_t, float, const MTSAttributes&) override {}
};

// Nobody signed in.
class Authentication : public AuthenticationListener {
 public:
  std::string getAccessToken() override { return std::string(); }
  std::string getSigningKey() override { return std::string(); }
};

class Concurrency : public ConcurrencyListener {
 public:
  void inactivityThresholdReceived(int64_t) override {}
  void maximumConcurrencyReached(int32_t, const std::vector<StreamingStatusResponse>&) override {}
};

// A fifth of a second in each of the three formats; empty on failure.
std::vector<std::string> makeTracks(const std::filesystem::path& folder) {
  std::vector<std::string> tracks;
  for (const auto& [name, codec] : {std::pair<const char*, const char*>{"short.m4a", "aac"},
                                    {"short.flac", "flac"},
                                    {"short.mp3", "libmp3lame"}}) {
    const std::string path = (folder / name).string();
    if (!bench::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                            "sine=frequency=440:sample_rate=44100:duration=0.2", "-ac", "2", "-c:a",
                            codec, path})) {
      return {};
    }
    tracks.push_back("file://" + path);
  }
  return tracks;
}

void BM_EngineQueueMemory(benchmark::State& state) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "plenkor-engine-memory-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path folder(pattern);
  const std::vector<std::string> files = makeTracks(folder);
  const int trackCount = queueLength();
  for (auto _ : state) {
    if (files.empty()) {
      state.SkipWithError("ffmpeg could not make the media");
      break;
    }
    VirtualAudioSystem::Options options;
    options.freeRunning = true;
    std::shared_ptr<VirtualAudioSystem> audio = VirtualAudioSystem::create(options);

    const std::filesystem::path storage = folder / "storage";
    const std::filesystem::path settings = folder / "settings.json";
    std::filesystem::remove_all(storage);
    std::filesystem::create_directories(storage);
    std::ofstream(settings, std::ios::binary | std::ios::trunc) << offlineSettings();

    auto playback = std::make_shared<Playback>(trackCount);
    std::shared_ptr<Player> player = createPlayerWithDriver(
        playback, std::make_shared<Logging>(), std::make_shared<Metrics>(),
        std::make_shared<Authentication>(), std::make_shared<Concurrency>(), nullptr, nullptr,
        std::make_shared<AudioDriverImpl>([audio] { return audio; }));
    player->setLogLevel(PlayerLogLevel::Warning);
    PlayerConfig config;
    config.configFilePath = settings.string();
    config.storageFolder = storage.string();
    config.vexlConfig.deviceTypeId = "bench-host";
    config.vexlConfig.deviceId = "bench-host-1";
    config.vexlConfig.appVersion = "1.0.0";
    config.vexlConfig.customerId = "bench-customer";
    config.vexlConfig.marketplaceId = "MKT-US";
    config.vexlConfig.musicTerritory = "US";
    const ClientInfo client{"bench-host 1.0.0", "Linux", "Plenkor bench host", "desktop"};
    if (player->init(config, client, 0).code != EngineError::kNoError) {
      state.SkipWithError("init failed");
      player->shutdown(false);
      break;
    }
    std::vector<std::string> uris;
    for (int i = 0; i < trackCount; ++i)
      uris.push_back(files[static_cast<size_t>(i) % files.size()]);
    const TrackListResult result = player->play(uris);
    const bool ended = result.error.code == EngineError::kNoError &&
                       playback->waitForEnd(std::chrono::minutes(60));
    if (const char* settle = std::getenv("PLENKOR_QUEUE_MEMORY_SETTLE_MS")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(settle)));
    }
    const double rssAtEnd = statusMegabytes("VmRSS");
    const double heapAtEnd = heapInUseMegabytes();
    const double anonAtEnd = statusMegabytes("RssAnon");
    malloc_trim(0);
    const double trimmedAtEnd = statusMegabytes("VmRSS");
    const double peakAfterWarm = statusMegabytes("VmHWM");
    const int finished = playback->finished();
    // For a heap profiler: what the process holds at the end of the queue
    // is then what it leaves at exit.
    if (std::getenv("PLENKOR_QUEUE_MEMORY_EXIT_AT_END") != nullptr) ::_exit(0);
    const auto shutdownStart = std::chrono::steady_clock::now();
    player->shutdown(false);
    const double shutdownMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - shutdownStart)
            .count();
    if (!ended || !playback->peakReset()) {
      state.SkipWithError(!ended ? "playback did not end"
                                 : "the peak resident memory cannot be reset");
      break;
    }
    const double growth = rssAtEnd - playback->rssAtWarm();
    state.counters["tracks"] = finished;
    state.counters["rss_MB_at_500"] = playback->rssAtWarm();
    state.counters["rss_MB_at_end"] = rssAtEnd;
    state.counters["peak_rss_MB_after_500"] = peakAfterWarm;
    state.counters["growth_MB_after_500"] = growth;
    state.counters["growth_KB_per_track"] = growth * 1024.0 / (finished - kWarmTracks);
    state.counters["heap_growth_MB_after_500"] = heapAtEnd - playback->heapAtWarm();
    state.counters["anon_growth_MB_after_500"] = anonAtEnd - playback->anonAtWarm();
    state.counters["trimmed_growth_MB_after_500"] = trimmedAtEnd - playback->trimmedAtWarm();
    state.counters["shutdown_ms"] = shutdownMs;
    state.counters["shutdown_vs_budget"] = shutdownMs / kShutdownBudgetMs;
  }
  std::filesystem::remove_all(folder);
}

BENCHMARK(BM_EngineQueueMemory)
    ->Iterations(plenkor::bench::iterations(1))
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace plenkor
