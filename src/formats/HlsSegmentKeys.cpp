#include "formats/HlsSegmentKeys.h"

#include "core/Log.h"
#include "formats/FragmentResponse.h"
#include "formats/MediaRequest.h"
#include "network/HttpFunctions.h"
#include "network/LogRedaction.h"
#include "network/RequestFront.h"
#include "network/ResponseBodyHandler.h"
#include "network/StreamingRetryPolicy.h"

#include <openssl/evp.h>

#include <climits>
#include <optional>
#include <utility>

namespace plenkor {

namespace {

constexpr size_t kAesBlockSize = 16;

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

}  // namespace

class HlsKeyResponseHandler : public Http::ResponseBodyHandler {
 public:
  HlsKeyResponseHandler(std::weak_ptr<HlsSegmentKeys> keys, URI trackUri, HlsSegmentKeys::KeyCallback done)
      : mKeys(std::move(keys)), mTrackUri(std::move(trackUri)), mDone(std::move(done)) {}

  void onBody(const Http::Request&, const std::string& body) override { mBody = body; }

  void onComplete(const Http::Request& request, const Http::Response& response) override {
    const std::string track = Http::loggableUrl(mTrackUri.toString());
    const std::string key = std::move(mBody);
    mBody.clear();
    if (!Http::isSuccess(response.statusCode, response.error)) {
      ENGINE_LOG(error) << "HLS key request to " << Http::loggableUrl(request.uri().toString())
                        << " failed for track uri " << track << " with response " << Http::responseSummary(response);
      mDone(FragmentResponse::failureError(response), response.statusCode, std::string());
      return;
    }
    if (key.size() != kAesBlockSize) {
      ENGINE_LOG(error) << "HLS key from " << Http::loggableUrl(request.uri().toString()) << " for track uri "
                        << track << " is " << key.size() << " bytes, not " << kAesBlockSize;
      mDone(Error(Error::kDRMDecryptionFailed), response.statusCode, std::string());
      return;
    }
    if (std::shared_ptr<HlsSegmentKeys> keys = mKeys.lock()) keys->keep(request.uri().toString(), key);
    mDone(Error(Error::kNoError), response.statusCode, key);
  }

 private:
  std::weak_ptr<HlsSegmentKeys> mKeys;
  URI mTrackUri;
  HlsSegmentKeys::KeyCallback mDone;
  std::string mBody;
};

void HlsSegmentKeys::get(const URI& keyUri, const URI& trackUri, KeyCallback done) {
  std::optional<std::string> kept;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mKeys.find(keyUri.toString());
    if (found != mKeys.end()) kept = found->second;
  }
  // Not under the lock: the callback may ask for another key.
  if (kept) {
    done(Error(Error::kNoError), 200, *kept);
    return;
  }
  auto handler = std::make_shared<HlsKeyResponseHandler>(weak_from_this(), trackUri, std::move(done));
  Http::get(createMediaRequest(keyUri), std::static_pointer_cast<Http::ResponseBodyHandler>(handler),
            Http::kRequestIdHeader, new Http::StreamingRetryPolicy(0));
}

void HlsSegmentKeys::keep(const std::string& keyUri, const std::string& key) {
  std::lock_guard<std::mutex> lock(mMutex);
  mKeys[keyUri] = key;
}

bool decryptAes128Segment(const std::string& key, const std::string& iv, std::string& data) {
  if (key.size() != kAesBlockSize || iv.size() != kAesBlockSize || data.empty() || data.size() % kAesBlockSize != 0 ||
      data.size() > static_cast<size_t>(INT32_MAX)) {
    return false;
  }
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
  if (!context) return false;
  const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.data());
  const auto* ivBytes = reinterpret_cast<const unsigned char*>(iv.data());
  auto* bytes = reinterpret_cast<unsigned char*>(data.data());
  int written = 0;
  int last = 0;
  // CBC decrypts in place: each block reads only ciphertext not yet overwritten.
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, keyBytes, ivBytes) != 1 ||
      EVP_DecryptUpdate(context.get(), bytes, &written, bytes, static_cast<int>(data.size())) != 1 ||
      EVP_DecryptFinal_ex(context.get(), bytes + written, &last) != 1) {
    return false;
  }
  data.resize(static_cast<size_t>(written + last));
  return true;
}

}  // namespace plenkor
