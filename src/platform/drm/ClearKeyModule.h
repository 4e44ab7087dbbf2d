// Our content-decryption module: a clear-key scheme with real CENC
// decryption. Licences name their keys openly (JWK sets); persistent
// sessions keep their licence, sealed, in the host's storage as
// "<session id>.lic";
// expiry is read from the host's clock and announced through its timer.
// Without a valid "cert.bin" record the device asks to be provisioned before
// its first licence request.
#pragma once

#include "core/Mutex.h"
#include "platform/drm/Cdm.h"
#include "platform/drm/CencCipher.h"
#include "platform/drm/ClearKeyFormats.h"
#include "platform/drm/LicenceSeal.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace plenkor {
namespace cdm {

class ClearKeyModule : public Module, private ITimer::IClient {
 public:
  struct Options {
    // Every listener call runs on a thread of its own (joined before the
    // module goes on), as a module may call from threads it owns.
    bool callListenerFromForeignThread = false;
    // The file whose first line names this machine; with the device
    // certificate it keys the seal of stored licences.
    std::string machineIdentityPath = "/etc/machine-id";
  };

  static const char kCertificateName[];

  ClearKeyModule(IEventListener* listener, IStorage* storage, IClock* clock, ITimer* timer,
                 ClientInfo clientInfo, Options options);
  ClearKeyModule(IEventListener* listener, IStorage* storage, IClock* clock, ITimer* timer)
      : ClearKeyModule(listener, storage, clock, timer, ClientInfo(), Options()) {}
  ~ClearKeyModule() override;

  Status createSession(SessionType type, std::string* sessionId) override;
  Status generateRequest(const std::string& sessionId, InitDataType type,
                         const std::string& initData) override;
  Status load(const std::string& sessionId) override;
  Status update(const std::string& sessionId, const std::string& response) override;
  Status loadSubSession(const std::string& entitlementSessionId, InitDataType type,
                        const std::string& initData) override;
  Status getExpiration(const std::string& sessionId, int64_t* expirationMs) override;
  Status getKeyStatuses(const std::string& sessionId,
                        std::map<std::string, KeyStatus>* statuses) override;
  Status close(const std::string& sessionId) override;
  Status decrypt(const InputBuffer& input, const OutputBuffer& output) override;

 private:
  struct Session {
    SessionType type = kTemporary;
    uintptr_t timerTag = 0;
    std::vector<std::string> requestedKeyIds;
    bool awaitingCertificate = false;
    bool licensed = false;
    bool expiryAnnounced = false;
    std::map<std::string, std::string> keys;         // from the licence
    std::map<std::string, std::string> contentKeys;  // unwrapped for sub-sessions
    int64_t expirationMs = 0;
  };

  void onTimerExpired(void* context) override;

  // Under mMutex.
  bool isExpired(const Session& session) const;
  void armExpiryTimer(Session& session);
  bool hasValidCertificate();
  Session* findSession(const std::string& sessionId) PLENKOR_REQUIRES(mMutex);
  Status applyLicence(const std::string& sessionId, Session& session,
                      const ClearKeyLicence& licence);
  // The seal of stored licences for this machine and the stored certificate.
  LicenceSeal licenceSeal();

  // Without mMutex.
  void callListener(const std::function<void()>& call);

  IEventListener* const mListener;
  IStorage* const mStorage;
  IClock* const mClock;
  ITimer* const mTimer;
  const ClientInfo mClientInfo;
  const Options mOptions;

  Mutex mMutex;
  std::map<std::string, Session> mSessions PLENKOR_GUARDED_BY(mMutex);
  uintptr_t mNextTimerTag PLENKOR_GUARDED_BY(mMutex) = 1;
  CencCipher mCipher PLENKOR_GUARDED_BY(mMutex);
  // The key id of the sample being decrypted: a 16-byte text needs the heap,
  // and decryption runs for every sample, so one is reused.
  std::string mDecryptKeyId PLENKOR_GUARDED_BY(mMutex);
};

}  // namespace cdm
}  // namespace plenkor
