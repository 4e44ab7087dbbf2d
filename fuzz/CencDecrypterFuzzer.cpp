// Hands any bytes to the fragment decrypter as a protected MP4 fragment of a
// track whose initialisation segment declares its scheme (or never comes): it
// reads the track fragment's boxes (tfhd, trun, senc), finds the media data
// and decrypts sample after sample in place, here with a session whose keys
// are there and which decrypts 'cenc' with a fixed key through the module's
// own cipher. Each fragment must end in exactly one callback, decrypted or
// failed, and neither crash, leak nor hang.
#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/ThreadFactoryImpl.h"
#include "core/URI.h"
#include "decode/FragmentLocator.h"
#include "formats/DRMSession.h"
#include "formats/EncryptedDASHFragmentDecrypter.h"
#include "platform/drm/CencCipher.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace plenkor {
namespace {

class KeyedSession : public DRMSession {
 public:
  KeyedSession() : DRMSession("fuzz", URI("zeln://B0FUZZ"), [](const Error&) {}) {}

  bool decrypt(const uint8_t* iv, uint8_t ivLength, uint8_t* data, uint32_t length) override {
    uint8_t counter[16] = {};
    std::memcpy(counter, iv, ivLength < sizeof(counter) ? ivLength : sizeof(counter));
    cdm::InputBuffer input;
    input.iv = counter;
    input.ivLength = sizeof(counter);
    input.data = data;
    input.dataLength = length;
    input.scheme = cdm::EncryptionScheme::kAesCtr;
    return mCipher.decrypt(std::string(16, '\x2a'), counter, input, data);
  }
  bool isExpired() override { return false; }
  bool hasKeys() override { return true; }

 private:
  cdm::CencCipher mCipher;
};

std::string be32(uint32_t value) {
  return {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}

std::string box(const char* type, const std::string& payload) {
  return be32(uint32_t(8 + payload.size())) + type + payload;
}

// An initialisation segment whose audio entry declares the scheme: 'cenc'
// with 8- or 16-byte vectors, or 'cbcs' with a constant vector and a 1:9
// pattern.
std::string initSegment(uint8_t choice) {
  const bool cbcs = choice == 2;
  std::string tenc = std::string(1, cbcs ? '\1' : '\0') + std::string(3, '\0');  // version, flags
  tenc += '\0';                                                                  // reserved
  tenc += cbcs ? '\x19' : '\0';                   // crypt and skip blocks
  tenc += '\1';                                   // protected
  tenc += char(cbcs ? 0 : choice == 1 ? 16 : 8);  // per-sample IV size
  tenc += std::string(16, '\x11');                // key id
  if (cbcs) tenc += std::string(1, '\x10') + std::string(16, '\x22');
  const std::string schm = std::string(4, '\0') + (cbcs ? "cbcs" : "cenc") + be32(0x10000);
  const std::string sinf =
      box("sinf", box("frma", "mp4a") + box("schm", schm) + box("schi", box("tenc", tenc)));
  // Sample entry fields (reserved, data reference index), then version 0
  // audio fields.
  const std::string enca = box("enca", std::string(7, '\0') + '\1' + std::string(20, '\0') + sinf);
  const std::string stsd = box("stsd", std::string(4, '\0') + be32(1) + enca);
  return box("moov", box("trak", box("mdia", box("minf", box("stbl", stsd)))));
}

struct Outcome {
  std::mutex mutex;
  std::condition_variable arrived;
  int calls = 0;

  void add() {
    std::lock_guard<std::mutex> lock(mutex);
    ++calls;
    arrived.notify_all();
  }
};

}  // namespace
}  // namespace plenkor

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  using namespace plenkor;
  Log::instance().setLogLevel(PlayerLogLevel::Fatal);
  Dispatcher::initialize();
  Dispatcher::createPool(Dispatcher::kDRMThread, std::make_shared<ThreadFactoryImpl>(),
                         [](const std::string&) { std::abort(); });
  return 0;
}

// The first byte chooses what the track's initialisation segment declares
// (a 'cenc' or 'cbcs' scheme, or no segment ever); the rest is the fragment.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plenkor;
  auto session = std::make_shared<KeyedSession>();
  // The wait for a declaration that never comes ends at once rather than
  // after the segment deadline.
  auto decrypter = std::make_shared<EncryptedDASHFragmentDecrypter>(
      session, [](int64_t, std::function<void()> task) {
        Dispatcher::post(Dispatcher::kDRMThread, std::move(task));
      });
  auto outcome = std::make_shared<Outcome>();
  FragmentLocator request(URI("https://127.0.0.1/segment"), URI("zeln://B0FUZZ"));
  request.index = 1;
  const uint8_t choice = size > 0 ? uint8_t(data[0] % 4) : 3;
  if (choice != 3) {
    decrypter->setInitSegment(EncryptedDASHFragmentDecrypter::kAnyRepresentation,
                              initSegment(choice));
  }
  const size_t skipped = size > 0 ? 1 : 0;
  decrypter->decryptFragment(
      std::string(reinterpret_cast<const char*>(data) + skipped, size - skipped), request,
      [outcome](const std::string&, const FragmentLocator&) { outcome->add(); },
      [outcome](const Error&) { outcome->add(); });
  std::unique_lock<std::mutex> lock(outcome->mutex);
  // A fragment left without an outcome leaves its track waiting for ever.
  if (!outcome->arrived.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return outcome->calls > 0; }))
    std::abort();
  if (outcome->calls != 1) std::abort();
  return 0;
}
