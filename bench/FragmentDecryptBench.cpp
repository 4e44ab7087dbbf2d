// Decrypting protected fragments in place: throughput and heap allocations
// per fragment, for a few large samples (about 2 s of 24-bit 192 kHz FLAC,
// ~50 samples) and many small ones (about 10 s of AAC, ~430 samples). The
// allocations must not grow with the sample count.
#include "../tests/support/CencTestSession.h"
#include "drm/EncryptedDASHFragmentDecrypter.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

namespace {

std::atomic<int64_t> gAllocations{0};

}  // namespace

void* operator new(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace plenkor {
namespace {

std::string be32(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
  return bytes;
}

std::string box(const std::string& type, const std::string& payload) {
  return be32(static_cast<uint32_t>(8 + payload.size())) + type + payload;
}

std::string fullBox(const std::string& type, uint32_t flags, const std::string& payload) {
  return box(type, be32(flags) + payload);
}

// moof/traf (tfhd, trun with sizes, senc) and an mdat of random samples.
std::string makeFragment(uint32_t samples, uint32_t sampleSize) {
  std::string sizes;
  std::string ivs;
  for (uint32_t i = 0; i < samples; ++i) {
    sizes += be32(sampleSize);
    ivs += be32(0) + be32(i);
  }
  const std::string traf = box("traf", fullBox("tfhd", 0x020000, be32(1)) +
                                           fullBox("trun", 0x201, be32(samples) + be32(0) + sizes) +
                                           fullBox("senc", 0, be32(samples) + ivs));
  std::string payload(static_cast<size_t>(samples) * sampleSize, '\0');
  std::mt19937 random(7);
  for (char& byte : payload) byte = static_cast<char>(random());
  return box("moof", traf) + box("mdat", payload);
}

void BM_DecryptFragmentSamples(benchmark::State& state) {
  const auto samples = static_cast<uint32_t>(state.range(0));
  const auto sampleSize = static_cast<uint32_t>(state.range(1));
  const std::string encrypted = makeFragment(samples, sampleSize);
  auto session = std::make_shared<test::CencTestSession>("00112233445566778899aabbccddeeff");
  auto decrypter = std::make_shared<EncryptedDASHFragmentDecrypter>(session);
  EncryptedDASHFragmentDecrypter::FragmentInfo fragment{encrypted, FragmentLocator(), {}, {}};

  int64_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fragment.data.replace(0, encrypted.size(), encrypted);  // same buffer, no allocation
    state.ResumeTiming();
    const int64_t before = gAllocations.load(std::memory_order_relaxed);
    const bool decrypted = decrypter->decryptSamples(fragment);
    allocations += gAllocations.load(std::memory_order_relaxed) - before;
    if (!decrypted) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(fragment.data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * samples * sampleSize);
  state.counters["allocs_per_fragment"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
  state.counters["samples"] = samples;
}

BENCHMARK(BM_DecryptFragmentSamples)
    ->ArgNames({"samples", "sample_bytes"})
    ->Args({50, 26000})
    ->Args({430, 700})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace plenkor
