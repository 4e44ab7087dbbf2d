// Overwrites a copy of secret text (a signing key, a key's PEM form) before
// its memory is released.
#pragma once

#include <openssl/crypto.h>

#include <string>

namespace plenkor {

class ScopedCleanse {
 public:
  explicit ScopedCleanse(std::string& text) : mText(text) {}
  ~ScopedCleanse() { OPENSSL_cleanse(mText.data(), mText.size()); }
  ScopedCleanse(const ScopedCleanse&) = delete;
  ScopedCleanse& operator=(const ScopedCleanse&) = delete;

 private:
  std::string& mText;
};

}  // namespace plenkor
