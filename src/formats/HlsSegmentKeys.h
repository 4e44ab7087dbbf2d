// The keys of AES-128 encrypted HLS segments: each fetched once through the
// HTTP client (its redirect and TLS rules), then kept for its URI for the
// life of the loader; and the whole-segment decryption (CBC, PKCS#7 padding)
// that opens a segment before it is parsed. Keys are never logged.
#pragma once

#include "core/Error.h"
#include "core/URI.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace plenkor {

class HlsSegmentKeys : public std::enable_shared_from_this<HlsSegmentKeys> {
 public:
  // The key's 16 bytes, or the failure (and the key response's status).
  using KeyCallback = std::function<void(const Error& error, uint16_t status, const std::string& key)>;

  // Runs `done` once: at once with a key already fetched, otherwise on the
  // thread that completes the key's request. `trackUri` names the track in
  // the failure lines.
  void get(const URI& keyUri, const URI& trackUri, KeyCallback done);

 private:
  friend class HlsKeyResponseHandler;
  void keep(const std::string& keyUri, const std::string& key);

  std::mutex mMutex;
  std::map<std::string, std::string> mKeys;
};

// The segment decrypted in place with the 16-byte key and IV; false when it
// is no whole number of blocks or its padding does not check out (a wrong
// key, most often).
bool decryptAes128Segment(const std::string& key, const std::string& iv, std::string& data);

}  // namespace plenkor
