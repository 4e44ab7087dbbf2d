// What plenkor-play holds while it starts a track whose manifest is tens of
// MB: a DASH SegmentList of one SegmentURL per segment (50 MB by default)
// and an HLS media playlist (58 MB), served from a loopback HTTP server.
//
// The media are a minute of AAC that ffmpeg cuts into 2 s segments (fMP4 for
// DASH, MPEG-TS for HLS); the manifests list those segments first and then
// as many more as fill their size, so that the track is weeks long and the
// start plays what is on the server. Everything is made at bench time in the
// bench's media folder and served by Python's http.server on 127.0.0.1.
//
// Each run starts the built plenkor-play on the null device, times it from
// the start of the process to its startedPlayback line, lets it play on for
// a few seconds and reads its peak resident size (VmHWM) before interrupting
// it. The same track with a manifest of only the served segments gives the
// baseline: "peak_above_baseline_MB" is the large manifest's peak less the
// small one's, "peak_x_text" that over the manifest's size, and
// "first_audio_ms" the large manifest's first sound (the small one's is
// "baseline_first_audio_ms"). PLENKOR_BENCH_MPD_MB sets the DASH size in MB;
// the playlist keeps the same proportion (58/50).
#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include "SmokeRun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef PLENKOR_PLAY_PROGRAM
#error "PLENKOR_PLAY_PROGRAM names the built plenkor-play program"
#endif

namespace plenkor {
namespace {

constexpr int kServedSeconds = 60;
constexpr int kSegmentSeconds = 2;
constexpr int kServedSegments = kServedSeconds / kSegmentSeconds;
constexpr std::chrono::seconds kStartLimit(120);
// How long it plays on after its first sound before its peak is read: the
// prebuffer fills and the first fragments are decoded in that time.
const std::chrono::seconds kPlayOn(bench::smokeOr(4, 1));
constexpr double kMb = 1024.0 * 1024.0;

using bench::runProgram;

size_t mpdBytes() {
  const char* mb = std::getenv("PLENKOR_BENCH_MPD_MB");
  const size_t whole = mb != nullptr && std::atoi(mb) > 0 ? static_cast<size_t>(std::atoi(mb)) : 50;
  return whole * 1024 * 1024;
}
size_t playlistBytes() { return mpdBytes() / 50 * 58; }

// The folder of the served files, made once; empty when ffmpeg failed.
std::filesystem::path servedFolder() {
  static const std::filesystem::path folder = [] {
    const std::filesystem::path root = bench::mediaFolder();
    if (root.empty()) return std::filesystem::path();
    const std::filesystem::path served = root / "served";
    std::filesystem::create_directories(served);
    const std::string tone =
        "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(kServedSeconds);
    // The segments of one minute of AAC and ffmpeg's playlist of them.
    const auto cut = [&](std::vector<std::string> form, const std::string& segments,
                         const std::string& playlist) {
      std::vector<std::string> arguments = {"ffmpeg",
                                            "-nostdin",
                                            "-v",
                                            "error",
                                            "-y",
                                            "-f",
                                            "lavfi",
                                            "-i",
                                            tone,
                                            "-ac",
                                            "2",
                                            "-c:a",
                                            "aac",
                                            "-b:a",
                                            "128k",
                                            "-f",
                                            "hls",
                                            "-hls_time",
                                            std::to_string(kSegmentSeconds)};
      arguments.insert(arguments.end(), form.begin(), form.end());
      arguments.insert(arguments.end(),
                       {"-hls_segment_filename", (served / segments).string(), "-hls_playlist_type",
                        "vod", (served / playlist).string()});
      return runProgram(std::move(arguments));
    };
    const bool made = cut({"-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4"},
                          "seg-%d.m4s", "fmp4.m3u8") &&
                      cut({}, "ts-%d.ts", "ts.m3u8");
    return made ? served : std::filesystem::path();
  }();
  return folder;
}

// A SegmentList MPD of `bytes` or, with 0, of the served segments alone.
std::string segmentListMpd(size_t bytes) {
  std::string body;
  size_t segments = 0;
  const auto more = [&] {
    return bytes == 0 ? segments < kServedSegments : body.size() + 200 < bytes;
  };
  while (more()) {
    body += "<SegmentURL media=\"seg-" + std::to_string(segments++) + ".m4s\"/>\n";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
         "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\" mediaPresentationDuration=\"PT" +
         std::to_string(segments * kSegmentSeconds) +
         "S\" minBufferTime=\"PT2S\">\n<Period id=\"0\">\n"
         "<AdaptationSet mimeType=\"audio/mp4\" lang=\"en\">\n"
         "<Representation id=\"a\" codecs=\"mp4a.40.2\" bandwidth=\"128000\" "
         "audioSamplingRate=\"48000\">\n"
         "<SegmentList timescale=\"48000\" duration=\"" +
         std::to_string(48000 * kSegmentSeconds) +
         "\">\n<Initialization sourceURL=\"init.mp4\"/>\n" + body +
         "</SegmentList>\n</Representation>\n</AdaptationSet>\n</Period>\n</MPD>\n";
}

// A media playlist of `bytes` or, with 0, of the served segments alone,
// each named with the duration ffmpeg gave the served one of its place.
std::string mediaPlaylist(size_t bytes) {
  std::ifstream served(servedFolder() / "ts.m3u8");
  std::vector<std::string> durations;
  std::string line;
  while (std::getline(served, line)) {
    if (line.rfind("#EXTINF:", 0) == 0) durations.push_back(line);
  }
  if (durations.empty()) durations.push_back("#EXTINF:2.000000,");
  std::string text =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" + std::to_string(kSegmentSeconds + 1) +
      "\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n";
  size_t segments = 0;
  const auto more = [&] {
    return bytes == 0 ? segments < durations.size() : text.size() + 200 < bytes;
  };
  while (more()) {
    text += durations[segments % durations.size()] + "\nts-" + std::to_string(segments) + ".ts\n";
    ++segments;
  }
  return text + "#EXT-X-ENDLIST\n";
}

bool writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

// A free loopback port: the one the kernel gives a socket bound to port 0.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The served folder over HTTP on 127.0.0.1, for as long as it lives.
class LoopbackServer {
 public:
  explicit LoopbackServer(const std::filesystem::path& folder) {
    mPort = freePort();
    if (mPort <= 0) return;
    mPid = bench::spawnQuiet({"python3", "-m", "http.server", std::to_string(mPort), "--bind",
                              "127.0.0.1", "--directory", folder.string()});
    if (mPid <= 0) {
      mPid = 0;
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (accepts(mPort)) {
        mReady = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~LoopbackServer() {
    if (mPid <= 0) return;
    ::kill(mPid, SIGTERM);
    int status = 0;
    waitpid(mPid, &status, 0);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool ready() const { return mReady; }
  std::string url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(mPort) + "/" + name;
  }

 private:
  int mPort = -1;
  pid_t mPid = 0;
  bool mReady = false;
};

bool hasLineStarting(const std::string& output, const std::string& text) {
  return output.rfind(text, 0) == 0 || output.find("\n" + text) != std::string::npos;
}

struct Play {
  double firstAudioMs = -1;
  double peakMb = -1;
};

// plenkor-play on the address: its first sound and, having played on, its
// peak resident size. Interrupted and waited for in every case.
Play play(const std::string& address) {
  int output = -1;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = bench::spawnReadingOutput(
      {PLENKOR_PLAY_PROGRAM, "--device", "null", "--log-level", "error", address}, output);
  if (pid < 0) return {};
  Play result;
  std::string said;
  std::optional<std::chrono::steady_clock::time_point> heard;
  const auto deadline = start + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (heard && now >= *heard + kPlayOn) break;
    pollfd readable{output, POLLIN, 0};
    if (::poll(&readable, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t got = ::read(output, chunk, sizeof chunk);
    if (got <= 0) break;
    said.append(chunk, static_cast<size_t>(got));
    if (!heard && hasLineStarting(said, "startedPlayback(")) {
      heard = std::chrono::steady_clock::now();
      result.firstAudioMs = std::chrono::duration<double, std::milli>(*heard - start).count();
    }
  }
  if (heard)
    result.peakMb = static_cast<double>(bench::statusKb(std::to_string(pid), "VmHWM")) / 1024.0;
  ::kill(pid, SIGINT);
  ::close(output);
  int status = 0;
  waitpid(pid, &status, 0);
  return result;
}

void measure(benchmark::State& state, const std::string& large, const std::string& small,
             const std::string& largeText, const std::string& smallText) {
  const std::filesystem::path folder = servedFolder();
  if (folder.empty()) {
    state.SkipWithError("ffmpeg could not make the media");
    return;
  }
  if (!writeFile(folder / large, largeText) || !writeFile(folder / small, smallText)) {
    state.SkipWithError("the manifests could not be written");
    return;
  }
  const LoopbackServer server(folder);
  if (!server.ready()) {
    state.SkipWithError("the loopback server did not start");
    return;
  }
  Play big;
  Play baseline;
  for (auto _ : state) {
    baseline = play(server.url(small));
    big = play(server.url(large));
    if (baseline.peakMb < 0 || big.peakMb < 0) {
      state.SkipWithError("plenkor-play did not start playing");
      break;
    }
  }
  const double textMb = static_cast<double>(largeText.size()) / kMb;
  state.counters["text_MB"] = textMb;
  state.counters["first_audio_ms"] = big.firstAudioMs;
  state.counters["baseline_first_audio_ms"] = baseline.firstAudioMs;
  state.counters["baseline_peak_MB"] = baseline.peakMb;
  state.counters["peak_above_baseline_MB"] = big.peakMb - baseline.peakMb;
  state.counters["peak_x_text"] = (big.peakMb - baseline.peakMb) / textMb;
  std::error_code ignored;
  std::filesystem::remove(folder / large, ignored);
  std::filesystem::remove(folder / small, ignored);
}

void BM_PlaySegmentListMpd(benchmark::State& state) {
  measure(state, "large.mpd", "small.mpd", segmentListMpd(mpdBytes()), segmentListMpd(0));
}

void BM_PlayMediaPlaylist(benchmark::State& state) {
  if (servedFolder().empty()) {
    state.SkipWithError("ffmpeg could not make the media");
    return;
  }
  measure(state, "large.m3u8", "small.m3u8", mediaPlaylist(playlistBytes()), mediaPlaylist(0));
}

BENCHMARK(BM_PlaySegmentListMpd)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::iterations(1))
    ->UseRealTime();
BENCHMARK(BM_PlayMediaPlaylist)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::iterations(1))
    ->UseRealTime();

}  // namespace
}  // namespace plenkor
