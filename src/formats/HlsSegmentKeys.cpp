/*
 * Fetches AES-128 keys, shares them among segments and decrypts whole segment bodies.
 * openAes128Segment() asks HlsSegmentKeys::get() for the key, which comes from the kept ones or
 * from a request whose HlsKeyResponseHandler passes the result to answer(). The waiting callbacks
 * then post the decryption to the IO thread. One mutex guards both the kept keys and the waiting
 * lists, and callbacks run after it is released.
 */
#include "formats/HlsSegmentKeys.h"

#include "core/Dispatcher.h"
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

// Also the length of an AES-128 key and of the CBC initialisation vector, which are checked
// against it below.
constexpr size_t kAesBlockSize = 16;

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

}  // namespace

// Turns one key response into one answer(). It refers to the keys weakly, so a request in flight
// does not keep them alive, and a response that comes after they are gone is discarded.
class HlsKeyResponseHandler : public Http::ResponseBodyHandler {
 public:
  HlsKeyResponseHandler(std::weak_ptr<HlsSegmentKeys> keys, std::string keyUri, URI trackUri)
      : mKeys(std::move(keys)), mKeyUri(std::move(keyUri)), mTrackUri(std::move(trackUri)) {}

  void onBody(const Http::Request&, const std::string& body) override { mBody = body; }

  void onComplete(const Http::Request&, const Http::Response& response) override {
    const std::string track = Http::loggableUrl(mTrackUri.toString());
    // Taken out of the member first, so that the handler is left with no key on any of the paths
    // below.
    const std::string key = std::move(mBody);
    mBody.clear();
    std::shared_ptr<HlsSegmentKeys> keys = mKeys.lock();
    if (!keys) return;
    const std::string& keyUri = mKeyUri;
    if (!Http::isSuccess(response.statusCode, response.error)) {
      ENGINE_LOG(error) << "HLS key request to " << Http::loggableUrl(keyUri)
                        << " failed for track uri " << track << " with response "
                        << Http::responseSummary(response);
      keys->answer(keyUri, FragmentResponse::failureError(response), response.statusCode,
                   std::string());
      return;
    }
    // Checked after the status, so a failed request is reported as such and not as a key of the
    // wrong length.
    if (key.size() != kAesBlockSize) {
      ENGINE_LOG(error) << "HLS key from " << Http::loggableUrl(keyUri) << " for track uri "
                        << track << " is " << key.size() << " bytes, not " << kAesBlockSize;
      keys->answer(keyUri, Error(Error::kDRMDecryptionFailed), response.statusCode, std::string());
      return;
    }
    keys->answer(keyUri, Error(Error::kNoError), response.statusCode, key);
  }

 private:
  std::weak_ptr<HlsSegmentKeys> mKeys;
  // As the waiting segments name it.
  std::string mKeyUri;
  URI mTrackUri;
  std::string mBody;
};

void HlsSegmentKeys::get(const URI& keyUri, const URI& trackUri, KeyCallback done) {
  std::optional<std::string> kept;
  {
    // The lookup and the entry into the waiting list share one lock. answer() stores the key and
    // removes the list under the same lock, so a caller finds either the key or a list that is
    // still to be answered.
    MutexLock lock(mMutex);
    const auto found = mKeys.find(keyUri.toString());
    if (found != mKeys.end()) {
      kept = found->second;
    } else {
      // The first caller creates the list and goes on to send the request. With three segments
      // waiting, the sizes are 1, 2 and 3, and the last two return here.
      std::vector<KeyCallback>& waiting = mWaiting[keyUri.toString()];
      waiting.push_back(std::move(done));
      // Its request is already under way.
      if (waiting.size() > 1) return;
    }
  }
  // Not under the lock: the callback may ask for another key.
  if (kept) {
    // `done` was moved only on the branch that keeps no key.
    done(Error(Error::kNoError), 200, *kept);  // NOLINT(bugprone-use-after-move)
    return;
  }
  // weak_from_this() is empty unless a shared pointer owns this object, and the answer would then
  // be lost. The URI string must equal the key used in mWaiting, since answer() looks the list up
  // by it.
  auto handler =
      std::make_shared<HlsKeyResponseHandler>(weak_from_this(), keyUri.toString(), trackUri);
  Http::get(createMediaRequest(keyUri),
            std::static_pointer_cast<Http::ResponseBodyHandler>(handler), Http::kRequestIdHeader,
            Http::makeSmallAnswerStreamingRetryPolicy());
}

void HlsSegmentKeys::answer(const std::string& keyUri, const Error& error, uint16_t status,
                            const std::string& key) {
  std::vector<KeyCallback> waiting;
  {
    MutexLock lock(mMutex);
    // A failure is not kept. As the waiting list is removed all the same, the next get() for this
    // URI sends a new request.
    if (!error.isError()) mKeys[keyUri] = key;
    const auto found = mWaiting.find(keyUri);
    if (found != mWaiting.end()) {
      waiting = std::move(found->second);
      mWaiting.erase(found);
    }
  }
  // The list was moved out under the lock, so a callback may call get() again without blocking on
  // mMutex.
  for (const KeyCallback& done : waiting) done(error, status, key);
}

void openAes128Segment(const std::shared_ptr<HlsSegmentKeys>& keys, const FragmentLocator& locator,
                       std::string body, const std::string& what, OpenedSegmentCallback done) {
  if (locator.keyUri.isEmpty()) {
    done(Error(Error::kNoError), 200, std::move(body));
    return;
  }
  const std::string track = Http::loggableUrl(locator.trackUri.toString());
  if (!keys) {
    ENGINE_LOG(error) << what << " of track uri " << track
                      << " is encrypted, and its loader has no keys";
    done(Error(Error::kDRMDecryptionFailed), 200, std::string());
    return;
  }
  // std::function copies what its callbacks capture. Sharing the body spares a copy of the whole
  // segment with each of them.
  auto encrypted = std::make_shared<std::string>(std::move(body));
  keys->get(locator.keyUri, locator.trackUri,
            [encrypted, iv = locator.keyIv, what, track, done](const Error& error, uint16_t status,
                                                               const std::string& key) {
              if (error.isError()) {
                done(error, status, std::string());
                return;
              }
              // The key callback can run on the caller's thread or on the one completing the
              // request, so the decryption is moved away from both.
              Dispatcher::post(Dispatcher::kIOThread, [encrypted, iv, what, track, done, key] {
                if (!decryptAes128Segment(key, iv, *encrypted)) {
                  ENGINE_LOG(error) << what << " of track uri " << track
                                    << " could not be decrypted with its AES-128 key";
                  done(Error(Error::kDRMDecryptionFailed), 200, std::string());
                  return;
                }
                done(Error(Error::kNoError), 200, std::move(*encrypted));
              });
            });
}

// Once the checks have passed, a failure can leave `data` partly overwritten, so its contents are
// of no use after false.
bool decryptAes128Segment(const std::string& key, const std::string& iv, std::string& data) {
  // OpenSSL reads 16 bytes through the key and IV pointers without knowing the strings' lengths,
  // and it takes the data's length as an int. Padded CBC data is at least one block: 32 bytes
  // pass, 0 and 33 do not.
  if (key.size() != kAesBlockSize || iv.size() != kAesBlockSize || data.empty() ||
      data.size() % kAesBlockSize != 0 || data.size() > static_cast<size_t>(INT32_MAX)) {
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
      EVP_DecryptUpdate(context.get(), bytes, &written, bytes, static_cast<int>(data.size())) !=
          1 ||
      EVP_DecryptFinal_ex(context.get(), bytes + written, &last) != 1) {
    return false;
  }
  // The update call holds back the last block until its padding can be checked. For 32 bytes that
  // carry 20 clear ones, it writes 16, the final call writes 4 behind them, and the 12 bytes of
  // padding are cut off.
  data.resize(static_cast<size_t>(written + last));
  return true;
}

}  // namespace plenkor
