// Memory of a progressive download: a large M4A with the moov in front (about
// 100 MB of noise, as AAC tops out near 224 kb/s; PLENKOR_BENCH_PROGRESSIVE_SECONDS
// sets its length, default 3600) is fed to the parser range by range as a
// server would send it, and the counters show the most bytes the parser's
// buffer held against the range size and FFmpeg's I/O buffer.
#include "core/Dispatcher.h"
#include "core/ThreadFactoryImpl.h"
#include "core/TrackURI.h"
#include "core/URI.h"
#include "streaming/ProgressiveFragmentParser.h"

#include <benchmark/benchmark.h>

#include "SmokeRun.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace {

constexpr size_t kRangeSize = 13631488;
constexpr size_t kChunkSize = 16384;

bool runFfmpeg(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Made once per run, removed at exit.
const std::string& largeMoovFrontFile() {
  static const std::string bytes = [] {
    const char* configured = std::getenv("PLENKOR_BENCH_PROGRESSIVE_SECONDS");
    const std::string seconds = configured != nullptr ? configured : "3600";
    std::string folder = (std::filesystem::temp_directory_path() / "plenkor-bench-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) return std::string();
    const std::string path = folder + "/large.m4a";
    const bool made =
        runFfmpeg({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                   "anoisesrc=color=white:sample_rate=44100:amplitude=0.3:duration=" + seconds,
                   "-ac", "2", "-c:a", "aac", "-b:a", "512k", "-movflags", "+faststart", path});
    std::string contents;
    if (made) {
      std::ifstream in(path, std::ios::binary);
      contents.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::filesystem::remove_all(folder);
    return contents;
  }();
  return bytes;
}

void waitForIO() {
  std::promise<void> done;
  Dispatcher::post(Dispatcher::kIOThread, [&done] { done.set_value(); });
  done.get_future().wait();
}

void BM_ProgressiveMoovFrontBufferedBytes(benchmark::State& state) {
  const std::string& file = largeMoovFrontFile();
  if (file.empty()) {
    state.SkipWithError("the ffmpeg program could not make the test file");
    return;
  }
  Dispatcher::initialize();
  Dispatcher::createPool(Dispatcher::kIOThread, std::make_shared<ThreadFactoryImpl>(),
                         [](const std::string&) {});
  uint64_t peak = 0;
  int32_t ioBuffer = 0;
  std::atomic<int> fragments{0};
  for (auto _ : state) {
    auto parser = std::make_shared<ProgressiveFragmentParser>(
        TrackURI(std::string("http://bench.invalid/1")), URI("http://127.0.0.1:9/large.m4a"));
    parser->mFragmentSignal.connect(
        [&fragments](const std::shared_ptr<Fragment>&) { ++fragments; });
    // Request 0 is the parser's current one before it has sent any.
    parser->onStreamSize(static_cast<int64_t>(file.size()), 0);
    const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
    for (size_t offset = 0; offset < file.size(); offset += kChunkSize) {
      const size_t count = std::min(kChunkSize, file.size() - offset);
      parser->onData(Http::ByteRange{bytes + offset, bytes + offset + count}, 0,
                     TrackComponentFetchResults());
      // A range at a time is in flight, as the server sends it.
      if ((offset + count) % kRangeSize < kChunkSize) waitForIO();
    }
    waitForIO();
    std::promise<void> measured;
    Dispatcher::post(Dispatcher::kIOThread, [&] {
      peak = parser->getPeakBufferedBytes();
      ioBuffer = parser->getIOBufferSize();
      parser->disconnectAll();
      parser.reset();
      measured.set_value();
    });
    measured.get_future().wait();
  }
  Dispatcher::destroyPool(Dispatcher::kIOThread);
  Dispatcher::shutdown();
  state.counters["file_bytes"] = static_cast<double>(file.size());
  state.counters["range_bytes"] = static_cast<double>(kRangeSize);
  state.counters["io_buffer_bytes"] = static_cast<double>(ioBuffer);
  state.counters["peak_buffered_bytes"] = static_cast<double>(peak);
  state.counters["peak_over_range_plus_io"] = static_cast<double>(peak) / (kRangeSize + ioBuffer);
  state.counters["fragments"] = fragments.load();
  state.SetBytesProcessed(static_cast<int64_t>(file.size()) * state.iterations());
}
BENCHMARK(BM_ProgressiveMoovFrontBufferedBytes)
    ->Iterations(plenkor::bench::iterations(1))
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace plenkor
