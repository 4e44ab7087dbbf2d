/*
 * Decrypts protected samples in place and wraps or unwraps 16-byte keys with AES-128. A sample
 * goes from decrypt to the path for its scheme, which walks the subsamples and passes each
 * protected range to OpenSSL. Those paths share the object's one context and set it up again with
 * key and IV, so no cipher state carries over from the previous sample. Key wrapping is static and
 * makes its own context for each call.
 */
#include "platform/drm/CencCipher.h"

#include <openssl/evp.h>

#include <algorithm>

namespace plenkor {
namespace cdm {

namespace {

constexpr uint32_t kCencAesBlockSize = 16;

const unsigned char* cencKeyBytes(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// Runs the update in place; CTR and CBC both allow it.
bool cencUpdateInPlace(EVP_CIPHER_CTX* context, uint8_t* data, uint32_t length) {
  // An empty range succeeds without a call to OpenSSL, so subsamples that are entirely clear need
  // no special case.
  if (length == 0) return true;
  int written = 0;
  // A short count means the cipher held bytes back, which would leave part of the range
  // undecrypted, so it counts as failure.
  return EVP_DecryptUpdate(context, data, &written, data, int(length)) == 1 &&
         uint32_t(written) == length;
}

// Both directions of the RFC 3394 wrap; `wrap` picks which. Unwrapping also verifies the integrity
// value, so a wrong wrapping key or altered bytes give an empty result instead of a wrong key.
std::optional<std::string> cencWrapOrUnwrap(const std::string& wrappingKey,
                                            const std::string& input, bool wrap) {
  if (wrappingKey.size() != kCencAesBlockSize) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> context(EVP_CIPHER_CTX_new(),
                                                                     EVP_CIPHER_CTX_free);
  if (!context) return std::nullopt;
  // OpenSSL refuses wrap ciphers on a context without this flag, so it has to be set before the
  // init call.
  EVP_CIPHER_CTX_set_flags(context.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  // The null IV selects the default initial value of RFC 3394.
  if (EVP_CipherInit_ex(context.get(), EVP_aes_128_wrap(), nullptr, cencKeyBytes(wrappingKey),
                        nullptr, wrap ? 1 : 0) != 1) {
    return std::nullopt;
  }
  // Wrapping adds 8 bytes (16 become 24) and unwrapping removes them, so one spare block is enough
  // either way; the resize below trims the rest.
  std::string output(input.size() + kCencAesBlockSize, '\0');
  int written = 0;
  if (EVP_CipherUpdate(context.get(), reinterpret_cast<unsigned char*>(output.data()), &written,
                       cencKeyBytes(input), int(input.size())) != 1) {
    return std::nullopt;
  }
  int finalWritten = 0;
  if (EVP_CipherFinal_ex(context.get(), reinterpret_cast<unsigned char*>(output.data()) + written,
                         &finalWritten) != 1) {
    return std::nullopt;
  }
  output.resize(size_t(written + finalWritten));
  return output;
}

}  // namespace

void CencCipher::ContextDeleter::operator()(evp_cipher_ctx_st* context) const {
  EVP_CIPHER_CTX_free(context);
}

// The allocation can fail; decrypt tests for the null context.
CencCipher::CencCipher() : mContext(EVP_CIPHER_CTX_new()) {}

CencCipher::~CencCipher() = default;

// On false the data may already be partly decrypted, since ranges are overwritten one after
// another.
bool CencCipher::decrypt(const std::string& key, const uint8_t* iv, const InputBuffer& input,
                         uint8_t* data) {
  if (!mContext || key.size() != kCencAesBlockSize) return false;
  switch (input.scheme) {
    case EncryptionScheme::kAesCtr:
      return decryptCtr(key, iv, input, data);
    case EncryptionScheme::kAesCbc:
      return decryptCbcs(key, iv, input, data);
  }
  // Reached when the scheme holds a number that is none of the enumerators.
  return false;
}

bool CencCipher::decryptCtr(const std::string& key, const uint8_t* iv, const InputBuffer& input,
                            uint8_t* data) {
  // One key stream runs through every protected range of the sample.
  if (EVP_DecryptInit_ex(mContext.get(), EVP_aes_128_ctr(), nullptr, cencKeyBytes(key), iv) != 1) {
    return false;
  }
  if (input.subsampleCount == 0) return cencUpdateInPlace(mContext.get(), data, input.dataLength);
  uint8_t* cursor = data;
  for (uint32_t i = 0; i < input.subsampleCount; ++i) {
    // Clear bytes move the cursor but not the key stream. With subsamples of 5 clear and 20
    // protected, then 3 clear and 12 protected, the second range starts at data byte 28 but at key
    // stream byte 20.
    cursor += input.subsamples[i].clearBytes;
    if (!cencUpdateInPlace(mContext.get(), cursor, input.subsamples[i].protectedBytes))
      return false;
    cursor += input.subsamples[i].protectedBytes;
  }
  return true;
}

bool CencCipher::decryptCbcs(const std::string& key, const uint8_t* iv, const InputBuffer& input,
                             uint8_t* data) {
  if (input.subsampleCount == 0) return decryptCbcsRange(key, iv, input, data, input.dataLength);
  uint8_t* cursor = data;
  for (uint32_t i = 0; i < input.subsampleCount; ++i) {
    cursor += input.subsamples[i].clearBytes;
    // Every protected range starts again from the sample's IV.
    if (!decryptCbcsRange(key, iv, input, cursor, input.subsamples[i].protectedBytes)) return false;
    cursor += input.subsamples[i].protectedBytes;
  }
  return true;
}

bool CencCipher::decryptCbcsRange(const std::string& key, const uint8_t* iv,
                                  const InputBuffer& input, uint8_t* data, uint32_t length) {
  // Padding has to be off: otherwise OpenSSL holds back the last block while decrypting, and the
  // length check in cencUpdateInPlace fails.
  if (EVP_DecryptInit_ex(mContext.get(), EVP_aes_128_cbc(), nullptr, cencKeyBytes(key), iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(mContext.get(), 0) != 1) {
    return false;
  }
  // Rounds down to whole blocks: 35 bytes give 32, and the last 3 are not touched.
  const uint32_t wholeBlocksLength = length / kCencAesBlockSize * kCencAesBlockSize;
  // Without this branch a 0 and 0 pattern would never advance the offset, and the loop below would
  // not end.
  if (input.cryptBlocks == 0 && input.skipBlocks == 0) {
    return cencUpdateInPlace(mContext.get(), data, wholeBlocksLength);
  }
  // The chain runs through the protected blocks only; a partial block at
  // the end stays clear.
  const uint32_t cryptLength = input.cryptBlocks * kCencAesBlockSize;
  const uint32_t skipLength = input.skipBlocks * kCencAesBlockSize;
  uint32_t offset = 0;
  while (offset < wholeBlocksLength) {
    // Both steps are cut off at the end of the whole blocks. With 1 crypt and 9 skip blocks over
    // 192 bytes, bytes 0 to 15 and 160 to 175 are decrypted, and the last skip shrinks from 144 to
    // 16.
    const uint32_t protectedLength = std::min(cryptLength, wholeBlocksLength - offset);
    if (!cencUpdateInPlace(mContext.get(), data + offset, protectedLength)) return false;
    offset += protectedLength;
    offset += std::min(skipLength, wholeBlocksLength - offset);
  }
  return true;
}

std::optional<std::string> CencCipher::unwrapKey(const std::string& wrappingKey,
                                                 const std::string& wrapped) {
  // A wrapped key is the 16 key bytes plus 8 bytes of integrity value.
  if (wrapped.size() != kCencAesBlockSize + 8) return std::nullopt;
  std::optional<std::string> key = cencWrapOrUnwrap(wrappingKey, wrapped, false);
  if (!key || key->size() != kCencAesBlockSize) return std::nullopt;
  return key;
}

std::optional<std::string> CencCipher::wrapKey(const std::string& wrappingKey,
                                               const std::string& key) {
  if (key.size() != kCencAesBlockSize) return std::nullopt;
  return cencWrapOrUnwrap(wrappingKey, key, true);
}

}  // namespace cdm
}  // namespace plenkor
