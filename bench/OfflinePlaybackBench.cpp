// Offline playback of a downloaded protected track. FragmentDelivery: per
// stored fragment, the time from the download controller's getFragment to
// the fragment's delivery (store read, CENC decryption, demux) against the
// fragment's own duration; the counter "realtime_factor" should be 10 or
// more. TrackReadMemory: the growth of the peak resident size while one
// downloaded track is read from its first fragment to its last.
//
// The track, 30 s of 48 kHz stereo FLAC in 2 s fragments encrypted with
// cenc-aes-ctr, is made once by ffmpeg and the test service's CENC generator
// and written into a real store through the download writer's own parser.
#include "../tests/support/CencTestSession.h"
#include "../tests/support/DownloadedTrackWriter.h"
#include "core/Broker.h"
#include "core/Dispatcher.h"
#include "core/ThreadFactoryImpl.h"
#include "decode/GaplessInfo.h"
#include "storage/DownloadStorageConfig.h"
#include "storage/InitSegmentIdentifier.h"
#include "streaming/DownloadFragmentLoader.h"
#include "streaming/DownloadPrebufferController.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include "SmokeRun.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>

#ifndef PLENKOR_TEST_SERVICE_DIR
#error "PLENKOR_TEST_SERVICE_DIR names the folder of the test service"
#endif

namespace plenkor {
namespace {

namespace fs = std::filesystem;

// The id under which the writer stores the track, and the URI by which the manifest parse, the
// init segment lookup and the controller name it. Both must carry the same id, or the stored track
// is not found.
constexpr char kBenchTrackId[] = "B0BENCHOFFLINE";
constexpr char kBenchTrackUri[] = "zeln_downloaded://B0BENCHOFFLINE";
// Bounds one wait, not a whole read: read() waits up to three times in a row.
constexpr auto kBenchWait = std::chrono::seconds(20);
// The content key and key id of the CENC test content.
constexpr char kBenchKeyHex[] = "00112233445566778899aabbccddeeff";
constexpr char kBenchKeyIdHex[] = "0123456789abcdef0123456789abcdef";

std::string readWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The promise is shared with the task, so it is still there for set_value if the wait runs out
// first. Calling this from a thread of the same pool would block the thread that may be needed to
// run the work.
template <typename Work>
void runAndWait(Dispatcher::PoolType pool, Work work) {
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  Dispatcher::post(pool, [work, done] {
    work();
    done->set_value();
  });
  ran.wait_for(kBenchWait);
}

// The pools, the Broker, a store on a temporary folder holding the track,
// and its manifest and initialisation segment as the builder has them.
class StoredBenchTrack {
 public:
  // A step that fails leaves its reason in `problem` and ends the set-up early. The object still
  // exists, so each benchmark must test `problem` before it uses the manifest or the segment.
  StoredBenchTrack() {
    Dispatcher::initialize();
    auto factory = std::make_shared<ThreadFactoryImpl>();
    for (Dispatcher::PoolType pool : {Dispatcher::kMainThread, Dispatcher::kIOThread,
                                      Dispatcher::kDRMThread, Dispatcher::kDownloadThread}) {
      Dispatcher::createPool(pool, factory, [](const std::string&) {});
    }
    Broker::initialize();
    std::random_device random;
    mFolder = fs::temp_directory_path() / ("plenkor-bench-offline-" + std::to_string(random()));
    // Creates mFolder as well, which makeContent() needs for its script and the copied media.
    fs::create_directories(mFolder / "primary");
    if (!makeContent()) {
      problem = "no protected content was made";
      return;
    }
    DownloadStorageConfig config;
    config.primaryDownloadStoragePath = mFolder / "primary";
    config.maximumStorageSizeMB = 1 << 20;
    DownloadStorage::initialize(config);
    problem = test::writeDownloadedTrack(kBenchTrackId, mpd, readWhole(mFolder / "stream.mp4"),
                                         mFolder / "primary");
    if (!problem.empty()) return;
    // A parse error, or a manifest of another kind (the cast then gives null), leaves `manifest`
    // empty, which the last check of the constructor turns into a problem.
    DASHParser::parseOnDemandManifest(
        mpd, TrackURI(kBenchTrackUri),
        [this](std::shared_ptr<TrackManifest> parsed) {
          manifest = std::dynamic_pointer_cast<DASHManifest>(parsed);
        },
        [](const Error&) {}, std::nullopt);
    auto promise = std::make_shared<std::promise<std::string>>();
    DownloadStorage::getInitSegment(
        InitSegmentIdentifier(TrackURI(kBenchTrackUri), PlayerAudioQuality::High),
        [promise](const std::string& bytes, const Error&) { promise->set_value(bytes); });
    auto segment = promise->get_future();
    // get() is called only once the answer is ready; without one, initSegment stays empty and is
    // reported below instead of blocking here.
    if (segment.wait_for(kBenchWait) == std::future_status::ready) initSegment = segment.get();
    if (!manifest || initSegment.empty()) problem = "the stored track cannot be read back";
  }

  // The store closes while its pools still run, and the folder goes last, when nothing should be
  // using its files. The error_code overload keeps a failed removal from throwing out of the
  // destructor.
  ~StoredBenchTrack() {
    DownloadStorage::shutdown();
    for (Dispatcher::PoolType pool : {Dispatcher::kMainThread, Dispatcher::kIOThread,
                                      Dispatcher::kDRMThread, Dispatcher::kDownloadThread}) {
      Dispatcher::destroyPool(pool);
    }
    Broker::shutdown();
    Dispatcher::shutdown();
    std::error_code ignored;
    fs::remove_all(mFolder, ignored);
  }

  std::string problem;
  std::string mpd;
  std::shared_ptr<DASHManifest> manifest;
  std::string initSegment;

 private:
  // The test service's DASH maker, run as a module: its files are copied
  // out before its own folder goes.
  bool makeContent() {
    // Arguments: the service's folder, the output folder, the key and the key id. The small
    // Request class offers just a query and param(), so the maker can be called without a server.
    // One bitrate is asked for, and the file with "-stream-" in its name becomes stream.mp4.
    const std::string script =
        "import json, os, shutil, sys\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "from plenkor_service.services import dash\n"
        "class Request:\n"
        "    def __init__(self, params): self.query = {k: [v] for k, v in params.items()}\n"
        "    def param(self, name, default=None):\n"
        "        values = self.query.get(name)\n"
        "        return values[0] if values else default\n"
        "made = json.loads(dash._make(Request(dict(name='bench', base='http://127.0.0.1:9', "
        "mode='ranges',\n"
        "    codec='flac', rate='48000', seconds='30', segment='2', bitrates='64k',\n"
        "    key=sys.argv[3], kid=sys.argv[4]))).body)\n"
        "shutil.copy(os.path.join(made['folder'], 'bench.mpd'), os.path.join(sys.argv[2], "
        "'bench.mpd'))\n"
        "for name in made['files']:\n"
        "    if '-stream-' in name:\n"
        "        shutil.copy(os.path.join(made['folder'], name), os.path.join(sys.argv[2], "
        "'stream.mp4'))\n";
    const fs::path scriptFile = mFolder / "make.py";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before python3 opens it.
    std::ofstream(scriptFile) << script;
    // The quotes keep a path with spaces as one argument. Standard output is dropped so that it
    // does not mix with the benchmark's report; errors still reach the terminal.
    const std::string command = "python3 '" + scriptFile.string() + "' '" +
                                PLENKOR_TEST_SERVICE_DIR + "' '" + mFolder.string() + "' " +
                                kBenchKeyHex + " " + kBenchKeyIdHex + " > /dev/null";
    if (std::system(command.c_str()) != 0) return false;
    mpd = readWhole(mFolder / "bench.mpd");
    return !mpd.empty() && fs::exists(mFolder / "stream.mp4");
  }

  fs::path mFolder;
};

// Built on the first call and kept until the program exits, so both benchmarks share one track and
// ffmpeg runs once. A failed set-up is kept too, and each benchmark then skips with the same
// reason.
StoredBenchTrack& storedTrack() {
  static StoredBenchTrack track;
  return track;
}

// A download loader and controller over the stored track, as its builder
// makes them, that read nothing ahead: each measured load is one fragment.
class OfflineReader {
 public:
  // Keeps a reference to the track, which must outlive the reader.
  explicit OfflineReader(const StoredBenchTrack& track) : mTrack(track) {
    // The session holds the same key the content was encrypted with, and is filed under the key id
    // that the manifest itself names.
    auto session = std::make_shared<test::CencTestSession>(kBenchKeyHex, URI(kBenchTrackUri));
    session->announceKeys();
    DownloadPrebufferController::DrmSessions sessions{{track.manifest->getDefaultKeyId(), session}};
    runAndWait(Dispatcher::kMainThread, [this, session, sessions] {
      mLoader = std::make_shared<DownloadFragmentLoader>(
          session, static_cast<int32_t>(PlayerAudioQuality::High));
      mController = std::make_shared<DownloadPrebufferController>(
          TrackURI(kBenchTrackUri), mTrack.manifest, mLoader, sessions,
          static_cast<int32_t>(PlayerAudioQuality::High));
      mController->start();
      // Asks for a target one below zero: with a target of 10000 ms the change is -10001, giving
      // -1, so even an empty buffer does not call for reading ahead.
      mController->adjustTarget(-mController->getTargetDurationMs() - 1);
      mConnection = mController->mNextFragmentNotice.mSignal.connect([this] {
        std::lock_guard<std::mutex> lock(mMutex);
        mArrived = true;
        mChanged.notify_all();
      });
    });
    auto loader = mLoader;
    const std::string init = track.initSegment;
    // The init segment read earlier is handed over directly, so no measured read includes fetching
    // it. Its info goes in before the loaded mark, which tells the loader it may rely on it. 64000
    // matches the 64k bitrate of the generated track.
    runAndWait(Dispatcher::kIOThread, [loader, init] {
      loader->addFragmentInfo(init, 64000, std::make_shared<GaplessInfo>());
      loader->setInitSegmentLoaded();
    });
  }

  // The slot captures `this`, so it is disconnected first, on the pool where it was connected. The
  // empty tasks then let work queued earlier on the IO and DRM pools finish before the mutex and
  // the condition go.
  ~OfflineReader() {
    runAndWait(Dispatcher::kMainThread, [this] {
      mConnection.disconnect();
      mController.reset();
      mLoader.reset();
    });
    runAndWait(Dispatcher::kIOThread, [] {});
    runAndWait(Dispatcher::kDRMThread, [] {});
  }

  // Asks for the fragment and waits for it; its duration in ms, or -1.
  int64_t read(int32_t index) {
    {
      // Cleared before the request, or the previous read's arrival would end this wait at once.
      // The lock is released before the main pool is waited for, since the slot takes the same
      // mutex.
      std::lock_guard<std::mutex> lock(mMutex);
      mArrived = false;
    }
    runAndWait(Dispatcher::kMainThread, [this, index] {
      // Emptying the buffer forces a real load even when the index was read before. The notice is
      // requested before getFragment starts the load, so a quick arrival is not missed.
      mController->clearBuffer();
      mController->mNextFragmentNotice.request();
      Fragment::Ptr unused;
      mController->getFragment(index, unused);
    });
    std::unique_lock<std::mutex> lock(mMutex);
    // The predicate covers an arrival that came before this wait began, as well as spurious
    // wake-ups.
    if (!mChanged.wait_for(lock, kBenchWait, [this] { return mArrived; })) return -1;
    lock.unlock();
    int64_t durationMs = -1;
    // The notice alone does not prove success: an error or a null fragment leaves the duration at
    // -1.
    runAndWait(Dispatcher::kMainThread, [this, index, &durationMs] {
      Fragment::Ptr fragment;
      if (!mController->getFragment(index, fragment).isError() && fragment)
        durationMs = fragment->getDurationMs();
    });
    return durationMs;
  }

 private:
  const StoredBenchTrack& mTrack;
  std::shared_ptr<DownloadFragmentLoader> mLoader;
  std::shared_ptr<DownloadPrebufferController> mController;
  boost::signals2::connection mConnection;
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mArrived = false;
};

// The reader is set up outside the timed loop. The factor is total audio over total waiting: 2000
// ms fragments that each take 50 ms give 40.
void FragmentDelivery(benchmark::State& state) {
  StoredBenchTrack& track = storedTrack();
  if (!track.problem.empty()) {
    state.SkipWithError(track.problem.c_str());
    return;
  }
  OfflineReader reader(track);
  const int32_t count = track.manifest->getFragmentCount();
  int32_t index = 0;
  double playedMs = 0;
  double spentMs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int64_t durationMs = reader.read(index);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (durationMs < 0) {
      state.SkipWithError("a stored fragment was not delivered");
      return;
    }
    // Manual time takes seconds, while spentMs is kept in milliseconds to match the fragment
    // durations.
    state.SetIterationTime(elapsed);
    playedMs += static_cast<double>(durationMs);
    spentMs += elapsed * 1000.0;
    // Wraps to the first fragment, as the library may run more iterations than the track has
    // fragments: with 15, index 14 is followed by 0.
    index = (index + 1) % count;
  }
  state.counters["fragment_ms"] = playedMs / static_cast<double>(state.iterations());
  state.counters["realtime_factor"] = spentMs > 0 ? playedMs / spentMs : 0;
}
BENCHMARK(FragmentDelivery)->UseManualTime()->Unit(benchmark::kMillisecond);

// A high-water mark, in kilobytes on Linux: it never falls when memory is freed.
long peakResidentKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The track is prepared before the first reading, so making it is not counted. Only growth above
// the earlier peak shows: from 90000 to 92500 KB counts 2500, while a read that stays below the
// peak counts 0.
void TrackReadMemory(benchmark::State& state) {
  StoredBenchTrack& track = storedTrack();
  if (!track.problem.empty()) {
    state.SkipWithError(track.problem.c_str());
    return;
  }
  long growthKb = 0;
  for (auto _ : state) {
    const long before = peakResidentKb();
    OfflineReader reader(track);
    for (int32_t index = 0; index < track.manifest->getFragmentCount(); ++index) {
      if (reader.read(index) < 0) {
        state.SkipWithError("a stored fragment was not delivered");
        return;
      }
    }
    growthKb = peakResidentKb() - before;
  }
  state.counters["peak_rss_growth_kb"] = static_cast<double>(growthKb);
}
// One iteration is asked for, because a second pass would start from the peak the first had
// already raised.
BENCHMARK(TrackReadMemory)
    ->Iterations(plenkor::bench::iterations(1))
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace plenkor
