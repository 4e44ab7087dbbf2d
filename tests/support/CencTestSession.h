// A DRM session for tests and benchmarks: decrypts 'cenc' samples
// (AES-128-CTR, the 8- or 16-byte IV as the counter block's start) with a
// key the test knows, through OpenSSL, on one cipher context reused for
// every sample. The test announces keys or key errors and can make the
// session fail and report itself expired.
#pragma once

#include "formats/DRMSession.h"

#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace plenkor {
namespace test {

class CencTestSession : public DRMSession {
 public:
  // The key as 32 hex digits.
  explicit CencTestSession(const std::string& keyHex, const URI& track = URI("zeln://test/track"))
      : DRMSession("test-session", track, [](const Error&) {}) {
    if (keyHex.size() != 32) throw std::invalid_argument("a key is 32 hex digits");
    for (size_t i = 0; i < 16; ++i)
      mKey[i] = static_cast<uint8_t>(std::stoi(keyHex.substr(2 * i, 2), nullptr, 16));
    if (!mContext ||
        EVP_DecryptInit_ex(mContext.get(), EVP_aes_128_ctr(), nullptr, mKey, nullptr) != 1) {
      throw std::runtime_error("no AES-128-CTR context");
    }
  }

  bool decrypt(const uint8_t* iv, uint8_t ivLength, uint8_t* data, uint32_t length) override {
    mDecryptCalls.fetch_add(1);
    if (mFailing.load() || iv == nullptr || (ivLength != 8 && ivLength != 16)) return false;
    uint8_t counter[16] = {};
    std::memcpy(counter, iv, ivLength);
    int written = 0;
    return EVP_DecryptInit_ex(mContext.get(), nullptr, nullptr, nullptr, counter) == 1 &&
           EVP_DecryptUpdate(mContext.get(), data, &written, data, static_cast<int>(length)) == 1 &&
           written == static_cast<int>(length);
  }
  bool isExpired() override { return mExpired.load(); }

  void announceKeys() { mKeyNotifier.notifyKeysAvailable(); }
  void reportKeyError(const Error& error) { mKeyNotifier.notifyKeyError(error); }
  // From now on every decryption fails; `expired` is what isExpired answers.
  void failFromNow(bool expired) {
    mExpired = expired;
    mFailing = true;
  }
  int decryptCalls() const { return mDecryptCalls.load(); }

 private:
  struct ContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, ContextFree> mContext{EVP_CIPHER_CTX_new()};
  uint8_t mKey[16] = {};
  std::atomic<bool> mFailing{false};
  std::atomic<bool> mExpired{false};
  std::atomic<int> mDecryptCalls{0};
};

}  // namespace test
}  // namespace plenkor
