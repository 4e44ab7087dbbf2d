// Loaded before the engine into a plenkor-play process that a benchmark
// runs (LD_PRELOAD), it counts what the engine does with each fragment it
// plays: the demuxers it opens (avformat_open_input), the probe decodes it
// runs (avformat_find_stream_info), and the copies of a whole fragment's
// bytes it makes (memcpy or memmove of exactly as many bytes as one
// fragment, alone or behind its initialisation segment, holds). The sizes
// come from PLENKOR_DEMUX_COUNT_SIZES (sizes joined by commas); the counts
// go, as "opens N probes N copies N", into the file PLENKOR_DEMUX_COUNT_OUT
// when the process exits. With PLENKOR_DEMUX_COUNT_TRACE set, each counted
// copy also writes its call stack to standard error, to find where it is.
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
struct AVFormatContext;
struct AVInputFormat;
struct AVDictionary;
}

namespace {

std::atomic<long> gOpens{0};
std::atomic<long> gProbes{0};
std::atomic<long> gCopies{0};

// The sizes of whole fragments, sorted; set once before main.
constexpr int kMaxSizes = 4096;
size_t gSizes[kMaxSizes];
int gSizeCount = 0;
size_t gSmallest = SIZE_MAX;

using Copy = void* (*)(void*, const void*, size_t);
std::atomic<Copy> gMemcpy{nullptr};
std::atomic<Copy> gMemmove{nullptr};
std::atomic<bool> gResolving{false};

void* byteCopy(void* to, const void* from, size_t size) {
  auto* out = static_cast<volatile unsigned char*>(to);
  const auto* in = static_cast<const unsigned char*>(from);
  if (out < in) {
    for (size_t i = 0; i < size; ++i) out[i] = in[i];
  } else {
    for (size_t i = size; i > 0; --i) out[i - 1] = in[i - 1];
  }
  return to;
}

// The next definition of the copy; none while the lookup itself copies.
Copy next(std::atomic<Copy>& slot, const char* name) {
  Copy found = slot.load(std::memory_order_acquire);
  if (found != nullptr) return found;
  bool expected = false;
  if (!gResolving.compare_exchange_strong(expected, true)) return nullptr;
  found = reinterpret_cast<Copy>(dlsym(RTLD_NEXT, name));
  slot.store(found, std::memory_order_release);
  gResolving.store(false);
  return found;
}

bool gTrace = false;
thread_local bool tTracing = false;

void countCopy(size_t size) {
  if (size < gSmallest || gSizeCount == 0) return;
  if (!std::binary_search(gSizes, gSizes + gSizeCount, size)) return;
  gCopies.fetch_add(1, std::memory_order_relaxed);
  if (!gTrace || tTracing) return;
  tTracing = true;
  void* frames[24];
  const int depth = backtrace(frames, 24);
  static const char kLine[] = "-- a whole fragment copied:\n";
  (void)!write(STDERR_FILENO, kLine, sizeof(kLine) - 1);
  backtrace_symbols_fd(frames, depth, STDERR_FILENO);
  tTracing = false;
}

template <typename Function>
Function nextFunction(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

__attribute__((constructor)) void readSizes() {
  const char* text = std::getenv("PLENKOR_DEMUX_COUNT_SIZES");
  while (text != nullptr && *text != '\0' && gSizeCount < kMaxSizes) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text) break;
    gSizes[gSizeCount++] = static_cast<size_t>(value);
    text = *end == ',' ? end + 1 : end;
  }
  std::sort(gSizes, gSizes + gSizeCount);
  if (gSizeCount > 0) gSmallest = gSizes[0];
  gTrace = std::getenv("PLENKOR_DEMUX_COUNT_TRACE") != nullptr;
}

__attribute__((destructor)) void writeCounts() {
  const char* path = std::getenv("PLENKOR_DEMUX_COUNT_OUT");
  if (path == nullptr) return;
  if (std::FILE* out = std::fopen(path, "w")) {
    std::fprintf(out, "opens %ld probes %ld copies %ld\n", gOpens.load(), gProbes.load(),
                 gCopies.load());
    std::fclose(out);
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* memcpy(void* to, const void* from, size_t size) {
  countCopy(size);
  const Copy real = next(gMemcpy, "memcpy");
  return real != nullptr ? real(to, from, size) : byteCopy(to, from, size);
}

__attribute__((visibility("default"))) void* memmove(void* to, const void* from, size_t size) {
  countCopy(size);
  const Copy real = next(gMemmove, "memmove");
  return real != nullptr ? real(to, from, size) : byteCopy(to, from, size);
}

__attribute__((visibility("default"))) int avformat_open_input(AVFormatContext** context,
                                                               const char* url,
                                                               const AVInputFormat* format,
                                                               AVDictionary** options) {
  using Open = int (*)(AVFormatContext**, const char*, const AVInputFormat*, AVDictionary**);
  static const Open real = nextFunction<Open>("avformat_open_input");
  gOpens.fetch_add(1, std::memory_order_relaxed);
  return real(context, url, format, options);
}

__attribute__((visibility("default"))) int avformat_find_stream_info(AVFormatContext* context,
                                                                     AVDictionary** options) {
  using Probe = int (*)(AVFormatContext*, AVDictionary**);
  static const Probe real = nextFunction<Probe>("avformat_find_stream_info");
  gProbes.fetch_add(1, std::memory_order_relaxed);
  return real(context, options);
}

}  // extern "C"
