/*
 * Encrypts stored licences with AES-256-GCM under a key derived once, when the object is
 * constructed, from the machine identity and certificate. seal writes a marker, nonce and tag
 * ahead of the ciphertext, and unseal takes the same layout apart and returns the text only if
 * authentication succeeds. A failed key derivation leaves a key of the wrong length, which both
 * methods check for before doing anything else. Failures of any kind come back as nullopt without
 * a reason.
 */
#include "platform/drm/LicenceSeal.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <fstream>
#include <memory>

namespace plenkor {
namespace cdm {

namespace {

// Opens each record and is followed by nonce, tag and ciphertext: 8 + 12 + 16 = 36 bytes before
// the data, so a licence of 100 bytes is stored as 136.
const char kMagic[] = "PLKSEAL1";
// Leaves out the terminating NUL, which is not part of the record.
constexpr size_t kMagicBytes = sizeof(kMagic) - 1;
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
// Enters the derivation as HKDF's info value; changing it changes the key, and existing records
// stop opening.
const char kKeyPurpose[] = "stored licence seal";

// Deleters for the smart pointers below, so that each early return releases its OpenSSL context.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
struct KeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, KeyContextFree>;

const unsigned char* bytesOf(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// HKDF-SHA256: the certificate is the input key material, the machine
// identity the salt.
std::string deriveKey(const std::string& machineIdentity, const std::string& certificate) {
  KeyContext context(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  std::string key(kKeyBytes, '\0');
  size_t length = key.size();
  // An empty input is replaced by a single zero byte, so the HKDF setters receive at least one
  // byte.
  const std::string material = certificate.empty() ? std::string(1, '\0') : certificate;
  const std::string salt = machineIdentity.empty() ? std::string(1, '\0') : machineIdentity;
  // These OpenSSL calls signal failure with zero or a negative number, hence the comparison with
  // 1. The chain stops at the first failure, and the empty string returned is what seal and unseal
  // recognise by its size.
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(context.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(context.get(), bytesOf(salt), int(salt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(context.get(), bytesOf(material), int(material.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(context.get(),
                                  reinterpret_cast<const unsigned char*>(kKeyPurpose),
                                  int(sizeof(kKeyPurpose) - 1)) != 1 ||
      EVP_PKEY_derive(context.get(), reinterpret_cast<unsigned char*>(key.data()), &length) != 1 ||
      length != kKeyBytes) {
    return std::string();
  }
  return key;
}

}  // namespace

// Trailing carriage returns and spaces are cut because the text goes into the key derivation,
// where one differing byte gives a different key.
std::string LicenceSeal::readMachineIdentity(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  if (!file || !std::getline(file, line)) return std::string();
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

LicenceSeal::LicenceSeal(const std::string& machineIdentity, const std::string& certificate)
    : mKey(deriveKey(machineIdentity, certificate)) {}

std::optional<std::string> LicenceSeal::seal(const std::string& name,
                                             const std::string& licence) const {
  if (mKey.size() != kKeyBytes) return std::nullopt;
  // A fresh nonce is drawn for every record, since GCM loses its protection when a nonce repeats
  // under one key. Sealing the same licence twice therefore gives different records.
  std::string nonce(kNonceBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), int(nonce.size())) != 1)
    return std::nullopt;
  CipherContext context(EVP_CIPHER_CTX_new());
  std::string sealed(licence.size(), '\0');
  std::string tag(kTagBytes, '\0');
  int written = 0;
  int last = 0;
  // The order is fixed: cipher, nonce length, then key and nonce. The update with a null output
  // authenticates the name without encrypting it; the next one overwrites `written` with the
  // licence's own count. The tag can be read only after the final step. GCM does not pad, so the
  // ciphertext is as long as the licence.
  if (!context ||
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceBytes), nullptr) != 1 ||
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, bytesOf(mKey), bytesOf(nonce)) != 1 ||
      EVP_EncryptUpdate(context.get(), nullptr, &written, bytesOf(name), int(name.size())) != 1 ||
      EVP_EncryptUpdate(context.get(), reinterpret_cast<unsigned char*>(sealed.data()), &written,
                        bytesOf(licence), int(licence.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(sealed.data()) + written,
                          &last) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, int(kTagBytes), tag.data()) != 1) {
    return std::nullopt;
  }
  return std::string(kMagic, kMagicBytes) + nonce + tag + sealed;
}

std::optional<std::string> LicenceSeal::unseal(const std::string& name,
                                               const std::string& record) const {
  constexpr size_t kHeaderBytes = kMagicBytes + kNonceBytes + kTagBytes;
  // The length is checked before the record is cut up, so the substrings below start within it. A
  // record of exactly 36 bytes passes and stands for an empty licence.
  if (mKey.size() != kKeyBytes || record.size() < kHeaderBytes ||
      record.compare(0, kMagicBytes, kMagic) != 0) {
    return std::nullopt;
  }
  const std::string nonce = record.substr(kMagicBytes, kNonceBytes);
  std::string tag = record.substr(kMagicBytes + kNonceBytes, kTagBytes);
  const std::string sealed = record.substr(kHeaderBytes);
  CipherContext context(EVP_CIPHER_CTX_new());
  std::string licence(sealed.size(), '\0');
  int written = 0;
  int last = 0;
  // Mirrors the steps of seal, with the name fed in again as authenticated data. The tag must be
  // set before the final call, which compares it; until that succeeds the decrypted bytes in
  // `licence` are unverified and must not be returned.
  if (!context ||
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceBytes), nullptr) != 1 ||
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, bytesOf(mKey), bytesOf(nonce)) != 1 ||
      EVP_DecryptUpdate(context.get(), nullptr, &written, bytesOf(name), int(name.size())) != 1 ||
      EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(licence.data()), &written,
                        bytesOf(sealed), int(sealed.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, int(kTagBytes), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(licence.data()) + written,
                          &last) != 1) {
    return std::nullopt;
  }
  return licence;
}

}  // namespace cdm
}  // namespace plenkor
