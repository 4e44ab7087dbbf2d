// Device certificates of the content-decryption module.
//
// WidevineDeviceCert copies the deployment's certificate file (the setting
// "zarnel.drm.deviceCertificatePath") into the module's storage as
// "cert.bin" before each initialisation of the module. No certificate is
// built into the engine: without a file nothing is written, and the module
// asks for provisioning when it needs a certificate.
//
// WidevineDeviceCertFetcher sends one provisioning request for the module and
// reports the service's answer or the failure through exactly one of its two
// callbacks, on the thread that delivers HTTP answers. Make it with
// std::make_shared; the HTTP client keeps it alive until the answer.
#pragma once

#include "core/Error.h"
#include "core/URI.h"
#include "network/ResponseBodyHandler.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace plenkor {

class WidevineStorage;

class WidevineDeviceCert {
 public:
  static constexpr const char* kRecordName = "cert.bin";

  explicit WidevineDeviceCert(WidevineStorage* storage) : mStorage(storage) {}

  // Replaces "cert.bin" with the configured file's bytes; failures are only
  // logged, the module starts either way.
  void install();

 private:
  WidevineStorage* mStorage;
};

class WidevineDeviceCertFetcher : public Http::ResponseBodyHandler,
                                  public std::enable_shared_from_this<WidevineDeviceCertFetcher> {
 public:
  using ResponseCallback = std::function<void(const std::string&)>;
  using ErrorCallback = std::function<void(uint16_t, const Error&)>;

  WidevineDeviceCertFetcher(URI uri, ResponseCallback onResponse, ErrorCallback onError);

  // POSTs an empty body to the URL with its query replaced by
  // "?key=<API key>&signedRequest=<request>". retry picks the streaming
  // retry policy, otherwise no retries.
  void fetch(const std::string& signedRequest, bool retry);

  void onComplete(const Http::Request& request, const Http::Response& response) override;
  void onBody(const Http::Request& request, const std::string& body) override;

  // The URL a request goes to. Bytes that would change the URL's structure
  // are percent-encoded; letters, digits and "-_.~+/=:" pass unchanged.
  static URI requestUri(const URI& uri, const std::string& apiKey,
                        const std::string& signedRequest);

 private:
  URI mUri;
  ResponseCallback mOnResponse;
  ErrorCallback mOnError;
  std::string mResponse;
};

}  // namespace plenkor
