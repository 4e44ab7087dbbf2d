/*
 * Gives the module its device certificate in one of two ways. install copies a configured file
 * into the module's storage, and its failures are only logged. The fetcher instead posts the
 * module's signed request to the provisioning service, gathers the answer piece by piece and ends
 * by calling either the response or the error callback.
 */
#include "drm/WidevineDeviceCert.h"

#include "config/SettingsKeys.h"
#include "core/Log.h"
#include "drm/WidevineStorage.h"
#include "network/HttpFunctions.h"
#include "network/NoRetryPolicy.h"
#include "network/Request.h"
#include "network/RequestFront.h"
#include "network/StreamingRetryPolicy.h"

#include <fstream>
#include <iterator>
#include <utility>

namespace plenkor {

namespace {

// Query values come from the module and the settings: anything that could
// end the value, start a fragment or break the request line is encoded.
std::string provisioningQueryValue(const std::string& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(value.size());
  for (const char c : value) {
    // Made unsigned first: where char is signed, a byte such as 0xE9 would be negative and the
    // shift below would index outside kHex.
    const unsigned char byte = static_cast<unsigned char>(c);
    // The characters +, / and = stay plain, so base64 text passes unchanged. A percent sign is
    // encoded too, so a value must not arrive already encoded.
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                       (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '.' ||
                       byte == '~' || byte == '+' || byte == '/' || byte == '=' || byte == ':';
    if (plain) {
      encoded.push_back(c);
    } else {
      // One byte becomes three characters: & is 0x26, its high half is 2 and its low half 6,
      // giving %26.
      encoded.push_back('%');
      encoded.push_back(kHex[byte >> 4]);
      encoded.push_back(kHex[byte & 0x0f]);
    }
  }
  return encoded;
}

}  // namespace

void WidevineDeviceCert::install() {
  const std::string path = settings::kDrmDeviceCertificatePath.get();
  // An empty path is a normal setup and no error.
  if (path.empty()) {
    ENGINE_LOG(info) << "No device certificate configured; the module provisions when it needs one";
    return;
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  if (in.is_open())
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // An empty file or a read that broke off counts as unreadable, so a partial certificate never
  // reaches the storage.
  if (!in.is_open() || in.bad() || bytes.empty()) {
    ENGINE_LOG(error) << "Unable to read the device certificate file: " << path;
    return;
  }
  const int written = mStorage->writeBytes(
      kRecordName, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  if (written <= 0) ENGINE_LOG(error) << "Error writing device cert to storage";
}

WidevineDeviceCertFetcher::WidevineDeviceCertFetcher(URI uri, ResponseCallback onResponse,
                                                     ErrorCallback onError)
    : mUri(std::move(uri)), mOnResponse(std::move(onResponse)), mOnError(std::move(onError)) {}

URI WidevineDeviceCertFetcher::requestUri(const URI& uri, const std::string& apiKey,
                                          const std::string& signedRequest) {
  // The query is built afresh from the two values; one already present in the configured URI is
  // not carried over.
  const std::string query = "?key=" + provisioningQueryValue(apiKey) +
                            "&signedRequest=" + provisioningQueryValue(signedRequest);
  return URI(URI::fromParts(uri.getScheme(), uri.getHost(), uri.getPath(), query).toString());
}

// The fetcher must be owned by a shared_ptr, or shared_from_this throws. Nothing here clears
// mResponse, so use a new fetcher for each request.
void WidevineDeviceCertFetcher::fetch(const std::string& signedRequest, bool retry) {
  const URI target = requestUri(mUri, settings::kDrmDeviceProvisioningApiKey.get(), signedRequest);
  std::unique_ptr<Http::RetryPolicy> policy;
  if (retry) {
    policy = std::make_unique<Http::StreamingRetryPolicy>(0);
  } else {
    policy = std::make_unique<Http::NoRetryPolicy>();
  }
  Http::post(Http::Request(target), shared_from_this(), Http::kRequestIdHeader, std::move(policy));
}

void WidevineDeviceCertFetcher::onBody(const Http::Request& /*request*/, const std::string& body) {
  // The body can come in several pieces; it is whole only once onComplete reports success.
  mResponse += body;
}

void WidevineDeviceCertFetcher::onComplete(const Http::Request& request,
                                           const Http::Response& response) {
  if (Http::isSuccess(response.statusCode, response.error)) {
    mOnResponse(mResponse);
    return;
  }
  // The target URI is left out of this message because its query holds the API key and the signed
  // request.
  ENGINE_LOG(error) << "Device provision request failed.  Response: [HTTP Status: "
                    << response.statusCode << ", Duration: " << response.durationMs
                    << ", BytesTx: " << request.body().size() << ", Error: " << response.error
                    << "]";
  mOnError(response.statusCode, response.error);
}

}  // namespace plenkor
