// AES-128 for the module: CENC sample decryption ('cenc' CTR, 'cbcs' CBC
// with patterns and subsamples) on one reused OpenSSL context, and the
// RFC 3394 key unwrap of entitlement content. Not thread-safe: the module
// serialises its use.
#pragma once

#include "platform/drm/Cdm.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct evp_cipher_ctx_st;

namespace plenkor {
namespace cdm {

class CencCipher {
 public:
  CencCipher();
  ~CencCipher();
  CencCipher(const CencCipher&) = delete;
  CencCipher& operator=(const CencCipher&) = delete;

  // In place over the input's layout; key and iv are 16 bytes. The
  // subsamples, when given, cover the data exactly (the caller checks).
  bool decrypt(const std::string& key, const uint8_t* iv, const InputBuffer& input, uint8_t* data);

  // The 16-byte key that the 24 bytes wrap under the 16-byte key; empty when
  // the integrity check fails.
  static std::optional<std::string> unwrapKey(const std::string& wrappingKey,
                                              const std::string& wrapped);
  // The inverse, for whoever makes entitlement content.
  static std::optional<std::string> wrapKey(const std::string& wrappingKey, const std::string& key);

 private:
  bool decryptCtr(const std::string& key, const uint8_t* iv, const InputBuffer& input,
                  uint8_t* data);
  bool decryptCbcs(const std::string& key, const uint8_t* iv, const InputBuffer& input,
                   uint8_t* data);
  bool decryptCbcsRange(const std::string& key, const uint8_t* iv, const InputBuffer& input,
                        uint8_t* data, uint32_t length);

  struct ContextDeleter {
    void operator()(evp_cipher_ctx_st* context) const;
  };
  std::unique_ptr<evp_cipher_ctx_st, ContextDeleter> mContext;
};

}  // namespace cdm
}  // namespace plenkor
