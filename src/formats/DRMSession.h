// The decryption context of one protected track, and the list of key
// listeners every session embeds.
//
// A consumer (the track's fragment decrypter) holds the session by a shared
// pointer, registers one listener pair, asks hasKeys before each decryption
// and, when a decryption fails, isExpired to tell an expired licence from any
// other failure. Owners report key events through the notifier; listener code
// always runs on the DRM pool, never on the notifying thread.
#pragma once

#include "core/Error.h"
#include "core/Mutex.h"
#include "core/URI.h"
#include "formats/PSSH.h"
#include "formats/SampleScheme.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace plenkor {

class DRMKeyNotifier {
 public:
  using KeysAvailableCallback = std::function<void()>;
  using KeyErrorCallback = std::function<void(const Error&)>;

  // Read without the mutex: both flags only ever go from false to true.
  virtual bool hasKeys() const { return mHasKeys.load(); }
  bool hasNotified() const { return mNotified.load(); }
  // Not told of events reported before it was added.
  virtual void addListener(KeysAvailableCallback onKeys, KeyErrorCallback onError);
  // The test for keys and the registration as one step: when keys have been
  // reported, posts onKeys to the DRM pool and answers true; otherwise adds
  // the pair and answers false. No keys event can fall between the two.
  // With `hearEarlierError`, a consumer for which an error already reported
  // is the last word (nothing will ask again) also has onError posted with
  // it at once, when no keys came since.
  bool addListenerOrNotify(KeysAvailableCallback onKeys, KeyErrorCallback onError,
                           bool hearEarlierError = false);
  // As addListener, for a consumer that joins after the owner may have
  // given up: when an error was reported and no keys since, onError is
  // posted with it at once, so the consumer does not wait for an answer
  // that came before it listened.
  void addListenerHearingEarlierError(KeysAvailableCallback onKeys, KeyErrorCallback onError);

  // Post each listener's callback, in registration order, to the DRM pool.
  void notifyKeysAvailable();
  void notifyKeyError(const Error& error);

 private:
  std::atomic<bool> mHasKeys{false};
  std::atomic<bool> mNotified{false};
  // Listeners are posted to the DRM pool, never called under it.
  Mutex mMutex;
  std::vector<std::pair<KeysAvailableCallback, KeyErrorCallback>> mListeners
      PLENKOR_GUARDED_BY(mMutex);
  // The last error reported since the last keys; kNoError when none.
  Error mErrorSinceKeys PLENKOR_GUARDED_BY(mMutex) = Error(Error::kNoError);
};

class DRMSession {
 public:
  using FailureCallback = std::function<void(const Error&)>;

  DRMSession(std::string id, URI uri, FailureCallback onFailure);
  virtual ~DRMSession() = default;
  DRMSession(const DRMSession&) = delete;
  DRMSession& operator=(const DRMSession&) = delete;

  const std::string& getId() const { return mId; }
  const URI& getUri() const { return mUri; }

  // In place: the clear bytes replace the encrypted ones. ivLength is 8 or 16.
  virtual bool decrypt(const uint8_t* iv, uint8_t ivLength, uint8_t* data, uint32_t length) = 0;
  // As decrypt, under the track's scheme. A session that decrypts only
  // 'cenc' refuses any other scheme.
  virtual bool decryptSample(const SampleScheme& scheme, const uint8_t* iv, uint8_t ivLength,
                             uint8_t* data, uint32_t length);
  virtual bool isExpired() = 0;
  virtual bool hasKeys() { return mKeyNotifier.hasKeys(); }
  // A listener that joins after the session gave up hears its error at once.
  virtual void addKeyListener(DRMKeyNotifier::KeysAvailableCallback onKeys,
                              DRMKeyNotifier::KeyErrorCallback onError);

 protected:
  std::string mId;
  URI mUri;
  FailureCallback mOnFailure;
  std::string mKeyId;
  PSSH mPssh;
  DRMKeyNotifier mKeyNotifier;
};

// Handed to a track whose stored licence has expired: every decryption fails
// and leaves the data alone, and its notifier is never told anything.
class ExpiredDRMSession : public DRMSession {
 public:
  ExpiredDRMSession(URI uri, FailureCallback onFailure);

  bool decrypt(const uint8_t* iv, uint8_t ivLength, uint8_t* data, uint32_t length) override;
  bool isExpired() override { return true; }
};

}  // namespace plenkor
