// Hands any bytes to the fragment decrypter as a protected MP4 fragment: it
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plenkor;
  auto session = std::make_shared<KeyedSession>();
  auto decrypter = std::make_shared<EncryptedDASHFragmentDecrypter>(session);
  auto outcome = std::make_shared<Outcome>();
  FragmentLocator request(URI("https://127.0.0.1/segment"), URI("zeln://B0FUZZ"));
  request.index = 1;
  decrypter->decryptFragment(
      std::string(reinterpret_cast<const char*>(data), size), request,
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
