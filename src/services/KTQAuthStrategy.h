// Signs a request with the host's RSA private key: a canonical text of the
// request and a UTC timestamp, signed with RSASSA-PKCS1-v1_5 over SHA-256,
// travels in three headers:
//   "x-ktq-alg"        "SHA256withRSA:1.0"
//   "x-ktq-token"      the access token
//   "x-ktq-signature"  Base64(signature) ":" timestamp
// Neither the token, the key nor the signature is ever logged.
#pragma once

#include "services/AuthStrategy.h"

#include <string>

namespace plenkor {

class KTQAuthStrategy : public AuthStrategy {
 public:
  // The key is a PEM-encoded PKCS#1 RSA private key, or the bare Base64 body
  // of one. Signs one trial request (never sent) so that missing or unusable
  // credentials show in the log when they are installed.
  KTQAuthStrategy(const std::string& accessToken, const std::string& signingKey);
  // Wipes the key from memory.
  ~KTQAuthStrategy() override;

  KTQAuthStrategy(const KTQAuthStrategy&) = delete;
  KTQAuthStrategy& operator=(const KTQAuthStrategy&) = delete;

  // Logs an error and leaves the request unchanged when the token or the key
  // is empty; otherwise signs it.
  void apply(Http::Request& request) override;
  // True when both the token and the key are non-empty.
  bool hasCredentials() const override;

  // Adds the three headers; when the signature fails it logs an error and the
  // request goes out unsigned. Throws std::runtime_error when the clock
  // cannot be read as UTC.
  static void sign(const std::string& token, const std::string& key, Http::Request& request);

  // "POST" LF path query LF timestamp LF body LF token, whatever the request's
  // method; the query keeps its "?", scheme and host take no part.
  static std::string stringToSign(const Http::Request& request, const std::string& token,
                                  const std::string& timestamp);

  // The signature bytes of the text in `signature` (cleared first); false,
  // with an error logged where the key is the cause, when it fails. The key
  // is read anew for every signature.
  static bool signRsaSha256(const std::string& key, const std::string& text,
                            std::string& signature);

  // The current UTC time as "YYYY-MM-DDTHH:MM:SSZ" (20 characters).
  static std::string currentTimestamp();

 private:
  const std::string mAccessToken;
  std::string mSigningKey;
};

}  // namespace plenkor
