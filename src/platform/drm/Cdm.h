// The content-decryption module's interface: the calls the DRM adapter makes
// into the module and the host objects (event listener, storage, clock, timer)
// through which the module calls back out.
//
// The module is our own clear-key scheme (ClearKeyModule): licence requests
// and licences are JSON, decryption is real CENC ('cenc' AES-128-CTR, 'cbcs'
// AES-128-CBC with patterns and subsamples). Every operation answers a Status;
// 0 is success, any other value a failure the caller logs as a number.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace cdm {

enum Status : int32_t {
  kSuccess = 0,
  kSessionNotFound = 1,
  kInvalidInitData = 2,
  kLicenceRejected = 3,
  kKeyNotFound = 4,
  kKeyExpired = 5,
  kNeedsProvisioning = 6,
  kStorageError = 7,
  kInvalidArgument = 8,
  kNotInitialized = 9,
  kDecryptFailed = 10,
};

enum SessionType : int32_t {
  kTemporary = 0,
  kPersistentLicence = 1,
};

// The one init-data type the module reads: a version-1 'pssh' box.
enum InitDataType : int32_t {
  kPsshBox = 0,
};

enum MessageType : int32_t {
  kLicenceRequest = 0,
};

// Key statuses: usable keys are 0, expired ones 1; other values are reserved.
enum KeyStatus : int32_t {
  kUsable = 0,
  kExpired = 1,
};

enum class EncryptionScheme : uint32_t {
  kAesCtr = 1,  // 'cenc'
  kAesCbc = 2,  // 'cbcs'
};

struct ClientInfo {
  std::string productName;
  std::string companyName;
  std::string modelName;
  std::string deviceType;
  std::string architecture;
  std::string version;
};

// Bytes of one sample left clear, then bytes protected.
struct Subsample {
  uint32_t clearBytes = 0;
  uint32_t protectedBytes = 0;
};

struct InputBuffer {
  const uint8_t* keyId = nullptr;
  uint32_t keyIdLength = 0;
  const uint8_t* iv = nullptr;
  uint32_t ivLength = 0;
  // 'cbcs' pattern in 16-byte blocks; 0 and 0 protect every whole block.
  uint32_t cryptBlocks = 0;
  uint32_t skipBlocks = 0;
  const uint8_t* data = nullptr;
  uint32_t dataLength = 0;
  // None: the whole sample is protected.
  const Subsample* subsamples = nullptr;
  uint32_t subsampleCount = 0;
  EncryptionScheme scheme = EncryptionScheme::kAesCtr;
};

// May name the input's own bytes (decryption in place).
struct OutputBuffer {
  uint8_t* data = nullptr;
  uint32_t dataLength = 0;
};

// What the module tells its host. Calls may come on any thread, also from
// inside a module operation; the module holds none of its locks meanwhile.
class IEventListener {
 public:
  virtual void onCdmMessage(const std::string& sessionId, MessageType type,
                            const std::string& message) = 0;
  // hasNewUsableKey: true when keys arrived, false when keys changed otherwise
  // (they expired).
  virtual void onKeyStatusesChange(const std::string& sessionId, bool hasNewUsableKey) = 0;
  virtual void onRemoveComplete(const std::string& sessionId) = 0;
  virtual void onDeferredComplete(const std::string& sessionId, int32_t status) = 0;
  virtual ~IEventListener() = default;
  // The device needs a certificate; the answer comes back through update.
  virtual void onIndividualizationRequest(const std::string& sessionId,
                                          const std::string& request) = 0;
};

// Named records of opaque bytes.
class IStorage {
 public:
  virtual bool read(const std::string& name, std::string* data) = 0;
  virtual bool write(const std::string& name, const std::string& data) = 0;
  virtual bool exists(const std::string& name) = 0;
  virtual bool remove(const std::string& name) = 0;
  virtual int32_t size(const std::string& name) = 0;
  virtual bool list(std::vector<std::string>* names) = 0;
  virtual ~IStorage() = default;
};

class IClock {
 public:
  // Milliseconds since 1970-01-01 00:00:00 UTC.
  virtual int64_t now() = 0;
  virtual ~IClock() = default;
};

class ITimer {
 public:
  class IClient {
   public:
    virtual void onTimerExpired(void* context) = 0;

   protected:
    ~IClient() = default;
  };

  // One expiry of the client with the context after the delay.
  virtual void setTimeout(int64_t delayMs, IClient* client, void* context) = 0;
  // Every timeout of the client that has not fired; once cancel returns, the
  // client is not called any more.
  virtual void cancel(IClient* client) = 0;
  virtual ~ITimer() = default;
};

class Module {
 public:
  virtual ~Module() = default;

  virtual Status createSession(SessionType type, std::string* sessionId) = 0;
  virtual Status generateRequest(const std::string& sessionId, InitDataType type,
                                 const std::string& initData) = 0;
  virtual Status load(const std::string& sessionId) = 0;
  // A licence, or a certificate record answering an individualisation request.
  virtual Status update(const std::string& sessionId, const std::string& response) = 0;
  // Makes the content keys that the init data wraps usable under the
  // entitlement session.
  virtual Status loadSubSession(const std::string& entitlementSessionId, InitDataType type,
                                const std::string& initData) = 0;
  // 0 when the licence has no expiry.
  virtual Status getExpiration(const std::string& sessionId, int64_t* expirationMs) = 0;
  virtual Status getKeyStatuses(const std::string& sessionId,
                                std::map<std::string, KeyStatus>* statuses) = 0;
  virtual Status close(const std::string& sessionId) = 0;
  virtual Status decrypt(const InputBuffer& input, const OutputBuffer& output) = 0;
};

// Records the host objects that modules created afterwards use. The objects
// must outlive those modules.
Status initialize(const ClientInfo& clientInfo, IStorage* storage, IClock* clock, ITimer* timer);

// A module over the storage, with the clock and timer of the last
// initialisation; null before any.
std::unique_ptr<Module> create(IEventListener* listener, IStorage* storage);

}  // namespace cdm
}  // namespace plenkor
