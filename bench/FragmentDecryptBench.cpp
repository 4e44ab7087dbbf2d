// Decrypting protected fragments in place through the path playback takes:
// a track's entitlement sub-session, its entitlement session, the module
// adapter and the content-decryption module, with the track's content key
// unwrapped under a group licence. Throughput and heap allocations per
// fragment and per sample, for a few large samples (about 2 s of 24-bit
// 192 kHz FLAC, ~50 samples) and many small ones (about 10 s of AAC, ~430
// samples). Steady state allocates nothing per sample.
#include "core/Dispatcher.h"
#include "core/ThreadFactoryImpl.h"
#include "core/URI.h"
#include "drm/WidevineCDM.h"
#include "drm/WidevineEntitlementSession.h"
#include "drm/WidevineEntitlementSessionBuilder.h"
#include "drm/WidevineEntitlementSubSession.h"
#include "formats/EncryptedDASHFragmentDecrypter.h"
#include "formats/PSSH.h"
#include "platform/drm/CencCipher.h"
#include "platform/drm/ClearKeyFormats.h"
#include "platform/drm/PsshBox.h"
#include "services/Authenticator.h"
#include "services/Base64.h"

#include "CountingAllocator.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include <stdlib.h>

namespace plenkor {
namespace {

const std::string kEntitlementKeyId(16, '\x10');
const std::string kEntitlementKey(16, '\x20');
const std::string kContentKeyId(16, '\x31');
const std::string kContentKey(16, '\x51');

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

std::string uuidText(const std::string& keyId) {
  const std::string hex = cdm::ClearKeyFormats::toHex(keyId);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

// moof/traf (tfhd, trun with sizes and the data offset, senc) and an mdat of
// random samples.
std::string makeFragment(uint32_t samples, uint32_t sampleSize) {
  std::string sizes;
  std::string ivs;
  for (uint32_t i = 0; i < samples; ++i) {
    sizes += be32(sampleSize);
    ivs += be32(0) + be32(i);
  }
  const auto moofWith = [&](uint32_t dataOffset) {
    return box("moof",
               box("traf", fullBox("tfhd", 0x020000, be32(1)) +
                               fullBox("trun", 0x201, be32(samples) + be32(dataOffset) + sizes) +
                               fullBox("senc", 0, be32(samples) + ivs)));
  };
  // The trun's offset counts from the moof's start (default-base-is-moof) to
  // the first sample, just past the mdat's header: the moof's size does not
  // depend on the offset's value.
  const std::string moof = moofWith(static_cast<uint32_t>(moofWith(0).size() + 8));
  std::string payload(static_cast<size_t>(samples) * sampleSize, '\0');
  std::mt19937 random(7);
  for (char& byte : payload) byte = static_cast<char>(random());
  return moof + box("mdat", payload);
}

// The initialisation segment of a 'cenc' track with 8-byte per-sample IVs:
// the decrypter takes the scheme and the IV size from it.
std::string makeCencInitSegment() {
  const std::string tenc =
      fullBox("tenc", 0, std::string{'\0', '\0', '\1', '\x08'} + std::string(16, '\x07'));
  const std::string sinf = box(
      "sinf", box("frma", "mp4a") + fullBox("schm", 0, "cenc" + be32(0x10000)) + box("schi", tenc));
  const std::string enca = box("enca", std::string(28, '\0') + sinf);
  return box(
      "moov",
      box("trak", box("mdia", box("minf", box("stbl", fullBox("stsd", 0, be32(1) + enca))))));
}

template <typename Ready>
bool waitUntil(Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

template <typename Work>
void runOnDrmPool(Work work) {
  std::promise<void> done;
  Dispatcher::post(Dispatcher::kDRMThread, [&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

// The module, a group licence in an entitlement session and one track's
// sub-session with its content key loaded: what a protected track decrypts
// through during playback. The licence request the session starts has no
// service to go to; the licence is handed to the module as the exchange
// would hand it.
class EntitlementPath {
 public:
  EntitlementPath() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "plenkor-decrypt-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    mFolder = pattern;
    Dispatcher::initialize();
    Dispatcher::createPool(Dispatcher::kDRMThread, std::make_shared<ThreadFactoryImpl>(),
                           [](const std::string&) {});
    Authenticator::initialize();
    mCdm = std::make_shared<WidevineCDM>(mFolder);
    mCdm->storage().write("cert.bin", cdm::ClearKeyFormats::makeCertificate(std::string(32, 'a')));
    mCdm->initialize("BENCH_DEVICE");

    const std::string groupId = "urn:group:TOLMIR_CONTENT:US";
    const PSSH group(base64Encode(cdm::PsshBox::make({kEntitlementKeyId})), groupId, "");
    mEntitlement = WidevineEntitlementSessionBuilder(mCdm).build(
        URI("zeln://B0BENCH"), group, [](const Error&) {}, [] {}, [](const Error&) {},
        WidevineDRMSession::kTemporary);
    if (!waitUntil([&] { return !mEntitlement->getCdmSessionId().empty(); })) {
      throw std::runtime_error("no module session for the licence");
    }
    cdm::ClearKeyLicence licence;
    licence.keys = {{kEntitlementKeyId, kEntitlementKey}};
    runOnDrmPool([&] {
      mCdm->module()->update(mEntitlement->getCdmSessionId(),
                             cdm::ClearKeyFormats::makeLicence(licence));
    });
    if (!waitUntil([&] { return mEntitlement->hasKeys(); }))
      throw std::runtime_error("no licence keys");

    const std::string wrapped =
        cdm::CencCipher::wrapKey(kEntitlementKey, kContentKey).value_or(std::string());
    const PSSH track(base64Encode(cdm::PsshBox::make(
                         {kContentKeyId},
                         cdm::PsshBox::makeEntries({{kContentKeyId, kEntitlementKeyId, wrapped}}))),
                     groupId, "");
    mTrack = mEntitlement->createSubSession(URI("zeln://B0BENCH"), [](const Error&) {});
    mTrack->update(track, uuidText(kContentKeyId));
    if (!waitUntil([&] { return mTrack->hasKeys(); })) throw std::runtime_error("no content key");
  }
  ~EntitlementPath() {
    mTrack.reset();
    mEntitlement.reset();
    mCdm->shutdown();
    runOnDrmPool([] {});
    mCdm.reset();
    Authenticator::shutdown();
    Dispatcher::destroyPool(Dispatcher::kDRMThread);
    Dispatcher::shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(mFolder, ignored);
  }

  const std::shared_ptr<WidevineEntitlementSubSession>& track() const { return mTrack; }

 private:
  std::filesystem::path mFolder;
  std::shared_ptr<WidevineCDM> mCdm;
  std::shared_ptr<WidevineEntitlementSession> mEntitlement;
  std::shared_ptr<WidevineEntitlementSubSession> mTrack;
};

void BM_DecryptFragmentSamples(benchmark::State& state) {
  const auto samples = static_cast<uint32_t>(state.range(0));
  const auto sampleSize = static_cast<uint32_t>(state.range(1));
  const std::string encrypted = makeFragment(samples, sampleSize);
  EntitlementPath path;
  auto decrypter = std::make_shared<EncryptedDASHFragmentDecrypter>(path.track());
  decrypter->setInitSegment(EncryptedDASHFragmentDecrypter::kAnyRepresentation,
                            makeCencInitSegment());
  EncryptedDASHFragmentDecrypter::FragmentInfo fragment{encrypted, FragmentLocator(), {}, {}};

  int64_t allocations = 0;
  bool decrypted = true;
  for (auto _ : state) {
    state.PauseTiming();
    fragment.data.replace(0, encrypted.size(), encrypted);  // same buffer, no allocation
    state.ResumeTiming();
    // On the DRM pool, where the module's work runs; the hand-over itself is
    // outside the count.
    runOnDrmPool([&] {
      const int64_t before = bench::gAllocations.load(std::memory_order_relaxed);
      decrypted = decrypter->decryptSamples(fragment) && decrypted;
      allocations += bench::gAllocations.load(std::memory_order_relaxed) - before;
    });
    benchmark::DoNotOptimize(fragment.data.data());
  }
  if (!decrypted) state.SkipWithError("decryption failed");
  const double iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * samples * sampleSize);
  state.counters["allocs_per_fragment"] =
      benchmark::Counter(static_cast<double>(allocations) / iterations);
  state.counters["allocs_per_sample"] = benchmark::Counter(
      static_cast<double>(allocations) / iterations / static_cast<double>(samples));
  state.counters["samples"] = samples;
}

BENCHMARK(BM_DecryptFragmentSamples)
    ->ArgNames({"samples", "sample_bytes"})
    ->Args({50, 26000})
    ->Args({430, 700})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace plenkor
