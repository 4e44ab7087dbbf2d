// The keys of AES-128 encrypted HLS segments: each fetched once through the
// HTTP client (its redirect and TLS rules), then kept for its URI for the
// life of the loader; and the whole-segment decryption (CBC, PKCS#7 padding)
// that opens a segment before it is parsed. Keys are never logged.
#pragma once

#include "core/Error.h"
#include "core/Mutex.h"
#include "core/URI.h"
#include "decode/FragmentLocator.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plenkor {

class HlsSegmentKeys : public std::enable_shared_from_this<HlsSegmentKeys> {
 public:
  // The key's 16 bytes, or the failure (and the key response's status).
  using KeyCallback =
      std::function<void(const Error& error, uint16_t status, const std::string& key)>;

  // Runs `done` once: at once with a key already fetched, otherwise on the
  // thread that completes the key's request, which asks for it once however
  // many segments wait for it. `trackUri` names the track in the failure
  // lines.
  void get(const URI& keyUri, const URI& trackUri, KeyCallback done);

 private:
  friend class HlsKeyResponseHandler;
  // The answer for every segment waiting for the key; a key is kept.
  void answer(const std::string& keyUri, const Error& error, uint16_t status,
              const std::string& key);

  Mutex mMutex;
  std::map<std::string, std::string> mKeys PLENKOR_GUARDED_BY(mMutex);
  std::map<std::string, std::vector<KeyCallback>> mWaiting PLENKOR_GUARDED_BY(mMutex);
};

// Opens a body whose locator names an AES-128 key: the key from `keys`
// (fetched once, then kept), then the body decrypted on the IO pool. `done`
// runs once: with the clear body, with the key request's failure and status,
// or with kDRMDecryptionFailed (logged as "<what> of track uri <track> could
// not be decrypted with its AES-128 key"). A locator without a key gets its
// body back at once, on the caller's thread.
using OpenedSegmentCallback =
    std::function<void(const Error& error, uint16_t status, std::string body)>;
void openAes128Segment(const std::shared_ptr<HlsSegmentKeys>& keys, const FragmentLocator& locator,
                       std::string body, const std::string& what, OpenedSegmentCallback done);

// The segment decrypted in place with the 16-byte key and IV; false when it
// is no whole number of blocks or its padding does not check out (a wrong
// key, most often).
bool decryptAes128Segment(const std::string& key, const std::string& iv, std::string& data);

}  // namespace plenkor
