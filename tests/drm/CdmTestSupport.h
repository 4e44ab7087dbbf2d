// Helpers for the content-decryption module's tests: keys, protection
// headers, licences and samples encrypted independently of the module.
#pragma once

#include "platform/drm/ClearKeyFormats.h"
#include "platform/drm/PsshBox.h"
#include "services/Base64.h"

#include <plenkor/NetworkStatusProvider.h>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>

namespace plenkor {
namespace cdmtest {

// 16 bytes from a repeated byte, for readable key ids and keys.
inline std::string bytes16(uint8_t value) { return std::string(16, char(value)); }

// The UUID text of a 16-byte key id.
inline std::string uuidText(const std::string& keyId) {
  const std::string hex = cdm::ClearKeyFormats::toHex(keyId);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

// A header's text as the manifest carries it: Base64 of the pssh box.
inline std::string psshText(const std::vector<std::string>& keyIds, const std::string& data = {}) {
  return base64Encode(cdm::PsshBox::make(keyIds, data));
}

inline std::string licenceFor(const std::map<std::string, std::string>& keys,
                              int64_t expirationMs = 0) {
  cdm::ClearKeyLicence licence;
  licence.keys = keys;
  licence.expirationMs = expirationMs;
  return cdm::ClearKeyFormats::makeLicence(licence);
}

inline std::string validCertificate() {
  return cdm::ClearKeyFormats::makeCertificate(std::string(32, 'a'));
}

// AES-128-CTR through OpenSSL directly: the 16-byte counter block starts as
// the IV (an 8-byte IV followed by zeros).
inline std::string ctrEncrypt(const std::string& key, const std::string& iv,
                              const std::string& clear) {
  std::string counter = iv;
  counter.resize(16, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> context(EVP_CIPHER_CTX_new(),
                                                                     EVP_CIPHER_CTX_free);
  EVP_EncryptInit_ex(context.get(), EVP_aes_128_ctr(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(counter.data()));
  std::string out(clear.size(), '\0');
  int written = 0;
  EVP_EncryptUpdate(context.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                    reinterpret_cast<const unsigned char*>(clear.data()), int(clear.size()));
  return out;
}

// A sample of recognisable bytes.
inline std::string sampleBytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = char((i * 7 + 3) & 0xff);
  return bytes;
}

// A wired network that the test connects and disconnects; changes are not
// announced.
class SwitchableNetwork : public NetworkStatusProvider {
 public:
  std::string getNetworkType() override { return "Ethernet"; }
  bool isConnected() override { return connected.load(); }
  void startMonitoring(const std::shared_ptr<NetworkReachabilityNotifier>&) override {}
  void stopMonitoring() override {}

  std::atomic<bool> connected{true};
};

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "plenkor-cdm-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) mPath = pattern;
    EXPECT_FALSE(mPath.empty());
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(mPath, ignored);
  }
  const std::filesystem::path& path() const { return mPath; }

 private:
  std::filesystem::path mPath;
};

}  // namespace cdmtest
}  // namespace plenkor
