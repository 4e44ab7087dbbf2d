// Shared pieces of the service-client tests: a metrics reporter that keeps
// what it was given, and an RSA key pair made in the test.
#pragma once

#include "metrics/MetricReporter.h"
#include "metrics/MetricsEvent.h"
#include "services/OpenSslHandles.h"
#include "services/UrlJSONResponseHandler.h"
#include "support/DispatcherFixture.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {
namespace test {

// Keeps a copy of every event, in arrival order.
class RecordingReporter : public Metrics::MetricReporter {
 public:
  void report(const MetricsEvent& event) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mEvents.push_back(event);
  }
  std::vector<MetricsEvent> events() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEvents;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> result;
    for (const MetricsEvent& event : events())
      result.push_back(event.getAttributes().at("flexEventName"));
    return result;
  }

 private:
  mutable std::mutex mMutex;
  std::vector<MetricsEvent> mEvents;
};

// A URL handler that keeps its one outcome: the value or the error.
class RecordingUrlHandler : public UrlJSONResponseHandler {
 public:
  using UrlJSONResponseHandler::UrlJSONResponseHandler;

  void onValue(const std::string& value) override { finish(value, std::nullopt); }
  void onFailure(const Error& error) override { finish(std::nullopt, error); }

  // Waits for the outcome; false when none came within the time.
  bool waitForOutcome(std::chrono::seconds timeout = kPoolTimeout) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, timeout, [this] { return mOutcomes > 0; });
  }
  int outcomes() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOutcomes;
  }
  std::optional<std::string> value() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mValue;
  }
  std::optional<Error> failure() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFailure;
  }

 private:
  void finish(std::optional<std::string> value, std::optional<Error> failure) {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mOutcomes;
    mValue = std::move(value);
    mFailure = std::move(failure);
    mChanged.notify_all();
  }

  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  int mOutcomes = 0;
  std::optional<std::string> mValue;
  std::optional<Error> mFailure;
};

// An RSA-2048 key pair, made once per test program: generating one takes a
// noticeable moment under the sanitizers.
struct TestRsaKey {
  EvpPkeyPtr key;
  std::string pkcs1Pem;  // "-----BEGIN RSA PRIVATE KEY-----\n" ... footer
  std::string bareBody;  // the Base64 between the marker lines, on one line
  std::string modulusHex;
  unsigned long exponent = 0;

  static const TestRsaKey& instance() {
    static const TestRsaKey made = make();
    return made;
  }

  // True when the signature verifies over the text with the public key.
  bool verifies(const std::string& text, const std::string& signature) const {
    EvpMdContextPtr context(EVP_MD_CTX_new());
    if (!context ||
        EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
      return false;
    }
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(text.data()),
                            text.size()) == 1;
  }

 private:
  static TestRsaKey make() {
    TestRsaKey made;
    made.key.reset(EVP_RSA_gen(2048));
    if (!made.key) throw std::runtime_error("RSA key generation failed");
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey_traditional(bio.get(), made.key.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    made.pkcs1Pem.assign(data, static_cast<size_t>(size));
    const std::string header = "-----BEGIN RSA PRIVATE KEY-----\n";
    const size_t footer = made.pkcs1Pem.find("-----END");
    for (const char c : made.pkcs1Pem.substr(header.size(), footer - header.size())) {
      if (c != '\n') made.bareBody += c;
    }
    BIGNUM* modulus = nullptr;
    BIGNUM* exponent = nullptr;
    EVP_PKEY_get_bn_param(made.key.get(), "n", &modulus);
    EVP_PKEY_get_bn_param(made.key.get(), "e", &exponent);
    const BignumPtr ownedModulus(modulus);
    const BignumPtr ownedExponent(exponent);
    char* hex = BN_bn2hex(modulus);
    made.modulusHex = hex;
    OPENSSL_free(hex);
    made.exponent = BN_get_word(exponent);
    return made;
  }
};

}  // namespace test
}  // namespace plenkor
