/*
 * Signs requests with an RSA key so that the service can check who sent them and that they were
 * not altered. apply checks the credentials and calls sign, which joins the request, token and
 * time into one text, signs it and adds the result as headers. The signature covers the path,
 * query and body as they are at that moment, so these must be final before apply is called. The
 * constructor sends a trial request down the same path.
 */
#include "services/KTQAuthStrategy.h"

#include "core/Clock.h"
#include "core/Log.h"
#include "network/LogRedaction.h"
#include "network/Request.h"
#include "services/Base64.h"
#include "services/OpenSslHandles.h"
#include "services/PemKeyText.h"
#include "services/ScopedCleanse.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace plenkor {

namespace {

// An encrypted key is refused instead of asking for a passphrase on the
// process's terminal, which OpenSSL would do without a callback.
int refusePassphrase(char*, int, int, void*) { return 0; }

// A failed call leaves entries in the thread's OpenSSL error queue, which
// later OpenSSL users on the same thread would otherwise take as theirs.
bool failWith(const char* message) {
  // Empties the whole queue of this thread. The result is always false, so a caller can log, clear
  // and return in one statement; a null message clears silently.
  ERR_clear_error();
  if (message != nullptr) ENGINE_LOG(error) << message;
  return false;
}

}  // namespace

KTQAuthStrategy::KTQAuthStrategy(const std::string& accessToken, const std::string& signingKey)
    : mAccessToken(accessToken), mSigningKey(signingKey) {
  Http::Request trial(URI("http://127.0.0.1"));
  apply(trial);
}

// OPENSSL_cleanse is used because a compiler may drop an ordinary memset on memory about to be
// freed. Writing through data() is why this field is not const while the token is.
KTQAuthStrategy::~KTQAuthStrategy() { OPENSSL_cleanse(mSigningKey.data(), mSigningKey.size()); }

bool KTQAuthStrategy::hasCredentials() const {
  return !mAccessToken.empty() && !mSigningKey.empty();
}

void KTQAuthStrategy::apply(Http::Request& request) {
  if (mAccessToken.empty()) {
    ENGINE_LOG(error) << "Empty KTQ token.  Skipping request signing for request to "
                      << Http::loggableUrl(request.uri().toString());
    return;
  }
  if (mSigningKey.empty()) {
    ENGINE_LOG(error) << "Empty signing key.  Skipping request signing for request to "
                      << Http::loggableUrl(request.uri().toString());
    return;
  }
  sign(mAccessToken, mSigningKey, request);
}

void KTQAuthStrategy::sign(const std::string& token, const std::string& key,
                           Http::Request& request) {
  // Read once and used twice: the signed text and the header must carry the same second, or the
  // signature would not match.
  const std::string timestamp = currentTimestamp();
  std::string signature;
  if (!signRsaSha256(key, stringToSign(request, token, timestamp), signature)) {
    ENGINE_LOG(error) << "Failed to get signature (mismatch between customer ID and user name, "
                         "or user not logged in)";
    return;
  }
  // Added only after signing has succeeded, so a failure leaves no partial set of headers.
  request.addHeader("x-ktq-alg", "SHA256withRSA:1.0");
  request.addHeader("x-ktq-token", token);
  // The signature is raw bytes, hence Base64. That alphabet has no colon, so the first colon ends
  // the signature even though the timestamp contains colons too.
  request.addHeader("x-ktq-signature", base64Encode(signature) + ":" + timestamp);
}

std::string KTQAuthStrategy::stringToSign(const Http::Request& request, const std::string& token,
                                          const std::string& timestamp) {
  const URI& uri = request.uri();
  // Path "/a", query "?b=1", body "{}" and token "T" give the lines "POST", "/a?b=1", the
  // timestamp, "{}" and "T", with no LF after the last.
  std::string text = "POST\n";
  text += uri.getPath();
  text += uri.getQuery();
  text += '\n';
  text += timestamp;
  text += '\n';
  text += request.body();
  text += '\n';
  text += token;
  return text;
}

bool KTQAuthStrategy::signRsaSha256(const std::string& key, const std::string& text,
                                    std::string& signature) {
  signature.clear();
  EvpMdContextPtr context(EVP_MD_CTX_new());
  if (!context) return failWith(nullptr);
  if (key.empty()) return failWith("Crypto error: httpResourceFilterKeyNotFound");

  // The PEM reader finds a key only between its BEGIN and END lines, so a bare body is wrapped
  // first.
  std::string pem = hasPemHeader(key) ? key : wrapPem(key);
  // Declared after pem, so it is destroyed first, while the string's buffer still exists, on every
  // return below.
  const ScopedCleanse cleanse(pem);
  BioPtr bio;
  // BIO_new_mem_buf takes an int length and reads a negative one as "use strlen". A longer text
  // leaves bio null and fails below. The BIO does not copy the text, so pem must stay unchanged
  // while it is read.
  if (pem.size() <= static_cast<size_t>(INT_MAX)) {
    bio.reset(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  }
  if (!bio) return failWith("Crypto error: httpResourceFilterBioBufferNull");
  const EvpPkeyPtr privateKey(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, &refusePassphrase, nullptr));
  if (!privateKey) return failWith("Crypto error: httpResourceFilterSigningKeyNotFound");

  // The key-bound digest set-up fails without a message, as a failed digest
  // initialisation does; feeding the text is the step with its own message.
  if (EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, privateKey.get()) != 1) {
    return failWith(nullptr);
  }
  if (EVP_DigestSignUpdate(context.get(), text.data(), text.size()) != 1) {
    return failWith("Crypto error: httpResourceFilterSigningInitFailed");
  }
  // This is the largest size a signature can have, 256 bytes for a 2048-bit key. length goes into
  // the final call as the buffer's capacity and comes back as the bytes written, to which the
  // string is then cut.
  size_t length = static_cast<size_t>(EVP_PKEY_get_size(privateKey.get()));
  signature.resize(length);
  if (EVP_DigestSignFinal(context.get(), reinterpret_cast<unsigned char*>(signature.data()),
                          &length) != 1) {
    signature.clear();
    return failWith(nullptr);
  }
  signature.resize(length);
  return true;
}

std::string KTQAuthStrategy::currentTimestamp() {
  const auto now = static_cast<std::time_t>(systemClock().wallSeconds());
  std::tm utc{};
  // -1 is the error value of time(), so it is refused; gmtime_r fills the caller's own struct,
  // which keeps concurrent calls apart.
  if (now == static_cast<std::time_t>(-1) || gmtime_r(&now, &utc) == nullptr) {
    throw std::runtime_error("could not convert calendar time to UTC time");
  }
  // Years count from 1900 and months from 0, so tm_year 100 and tm_mon 0 print as "2000-01". Even
  // six ints of 11 characters and the six separators, 72 in all, fit.
  char text[96];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

}  // namespace plenkor
