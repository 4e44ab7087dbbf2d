/*
 * Connects the player's DRM sessions to the Widevine module: it opens module sessions, carries
 * licence and device certificate exchanges between the module and the servers, and decrypts
 * samples. After initialize(), a session comes from createDrmSession and is then started on the
 * DRM pool by initializeDrmSession or loadSession. The module's licence request returns through
 * onCdmMessage, the licence goes in through update, and usable keys are announced through
 * onKeyStatusesChange. Two maps track the sessions: mSessions by drm session id, under a mutex,
 * and mCdmSessionIndex by module session id, kept to the DRM pool.
 */
#include "drm/WidevineCDM.h"

#include "config/Config.h"
#include "config/SettingsKeys.h"
#include "core/Dispatcher.h"
#include "core/EngineVersion.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "core/WeakPtrThunk.h"
#include "network/LogRedaction.h"
#include "network/NoRetryPolicy.h"
#include "services/Base64.h"
#include "services/SondrelLocatorService.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>

namespace plenkor {

namespace {

constexpr char kCdmNotInitializedText[] = "Widevine CDM instance not initialized";
constexpr char kLicenseThreadMessage[] = "DRM license key management must occur on the DRM Thread";
constexpr char kDeviceCertThreadMessage[] =
    "DRM device cert management must occur on the DRM Thread";
constexpr char kCdmIndexThreadMessage[] =
    "Access to the widevine session id lookup index must occur on DRM thread";

// The module's input record with the key id and IV storage it points at;
// lives on the decrypting call's stack.
struct ExtendedInputBuffer {
  // Its pointers are set to the two arrays below, so a copy of the whole record would still point
  // into the original.
  cdm::InputBuffer input;
  uint8_t keyId[16];
  uint8_t iv[16];
};

// The init data a header carries: its Base64 text decoded. Empty for text
// that is not Base64 (logged).
std::optional<std::string> cdmInitDataOf(const PSSH& pssh, const std::string& sessionId) {
  try {
    return base64Decode(pssh.getData());
  } catch (const std::exception& error) {
    ENGINE_LOG(error) << "Invalid PSSH data for drm session: " << sessionId
                      << ", error: " << error.what();
    return std::nullopt;
  }
}

}  // namespace

WidevineCDM::WidevineCDM(const std::filesystem::path& drmFolder, const Clock& clock)
    : mClock(clock), mStorage(drmFolder), mTimer(std::make_shared<WidevineTimer>()) {}

WidevineCDM::~WidevineCDM() {
  // The module goes first, while the listener and host objects are whole.
  std::atomic_store(&mModule, std::shared_ptr<cdm::Module>());
}

// The caller gets its own reference, which keeps the module alive until its call has returned,
// even if mModule is cleared meanwhile. Callers therefore take one copy, test it and use that
// copy, instead of calling module() twice.
std::shared_ptr<cdm::Module> WidevineCDM::module() const { return std::atomic_load(&mModule); }

bool WidevineCDM::isInitialized() const { return module() != nullptr; }

// Throws std::runtime_error when the library or the instance cannot be set up. mModule is stored
// as the last step, so after a throw isInitialized() still answers false and the other methods
// take their uninitialised path.
void WidevineCDM::initialize(const std::string& deviceType) {
  mDeviceCert.install();
  const cdm::ClientInfo clientInfo{"Zarnel", "Tolvane", "", deviceType, "", kEngineVersion};
  // The module gets plain pointers to the storage, the clock and the timer. They are owned or
  // referenced by this object and have to outlive the module, hence the order in the destructor.
  const cdm::Status status = cdm::initialize(clientInfo, &mStorage, &mClock, mTimer.get());
  if (status != cdm::kSuccess) {
    ENGINE_LOG(error) << "Fatal error initializing the widevine cdm, error: " << status;
    throw std::runtime_error("Failed to initialize the widevine cdm library");
  }
  std::shared_ptr<cdm::Module> instance = cdm::create(this, &mStorage);
  if (!instance) throw std::runtime_error("Failed to create a new widevine cdm instance");
  std::atomic_store(&mModule, std::move(instance));
}

// Stops the timers but leaves the module in place: it is released with this object, so calls that
// are still under way find it.
void WidevineCDM::shutdown() { mTimer->cancelAll(); }

std::shared_ptr<WidevineDRMSession> WidevineCDM::createDrmSession(
    const TrackURI& track, WidevineDRMSession::Type type,
    WidevineDRMSession::FailureCallback onInitFailure) {
  if (!isInitialized()) {
    ENGINE_LOG(error) << kCdmNotInitializedText;
    return nullptr;
  }
  // A random id of our own, since the module session does not exist yet. It stays the same for the
  // life of the session, while the module's id changes with each licence retry.
  const std::string sessionId = boost::uuids::to_string(boost::uuids::random_generator()());
  auto session = std::make_shared<WidevineDRMSession>(sessionId, track, type, onInitFailure,
                                                      shared_from_this());
  {
    MutexLock lock(mSessionMutex);
    // The entry refers to the session weakly and does not keep it alive, so later steps lock it
    // and deal with null. The module session id stays empty until createCdmSession or loadSession
    // sets it.
    mSessions[sessionId] = SessionEntry{session, std::string()};
  }
  ENGINE_LOG(info) << "Created drm session with session id: " << sessionId
                   << " for track: " << track;
  return session;
}

// Opens a module session and has it generate a licence request. Success here means that the
// request was made, not that keys are there: those come later through onKeyStatusesChange. A
// failure in one of the steps is reported to the session through notifyInitFailure, and the map
// entry stays until closeDrmSession.
void WidevineCDM::initializeDrmSession(const std::string& sessionId, const PSSH& pssh) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kDRMThread,
                        "Session initialization must occur on the DRM Thread");
  if (!isInitialized()) {
    ENGINE_LOG(error) << kCdmNotInitializedText;
    notifyInitFailure(sessionId);
    return;
  }
  if (!createCdmSession(sessionId)) {
    ENGINE_LOG(info) << "Failed to create cdm session for session id: " << sessionId;
    notifyInitFailure(sessionId);
    return;
  }
  if (!generateRequest(sessionId, pssh)) {
    ENGINE_LOG(info) << "Failed to initialize cdm session for session id: " << sessionId;
    notifyInitFailure(sessionId);
    return;
  }
  ENGINE_LOG(info) << "Successfully initialized drm session with session id: " << sessionId;
}

// Serves the first start as well as licence retries. On a retry, the new module session id
// replaces the old one in the entry and in the index.
bool WidevineCDM::createCdmSession(const std::string& sessionId) {
  std::shared_ptr<WidevineDRMSession> session = getSessionEntry(sessionId).session.lock();
  std::shared_ptr<cdm::Module> instance = module();
  if (!session || !instance) {
    ENGINE_LOG(error) << "Unable to find session for: " << sessionId;
    return false;
  }
  std::string cdmSessionId;
  // An offline session asks for a persistent licence, which the module can store and load again;
  // other types get one that ends with the module session.
  const cdm::Status status = instance->createSession(
      session->getType() == WidevineDRMSession::kOffline ? cdm::kPersistentLicence
                                                         : cdm::kTemporary,
      &cdmSessionId);
  if (status != cdm::kSuccess) {
    ENGINE_LOG(error) << "Error creating new Widevine DRM session for session id: " << sessionId
                      << ", error: " << status;
    return false;
  }
  // Indexed before the request is generated: the module may call back about
  // this module session from inside that call.
  setCdmSessionId(cdmSessionId, session);
  ENGINE_LOG(info) << "Created cdm session for drm session id: " << sessionId
                   << " with cdm session id: " << cdmSessionId;
  return true;
}

bool WidevineCDM::generateRequest(const std::string& sessionId, const PSSH& pssh) {
  // Read afresh, because createCdmSession has just written the module session id into the entry; a
  // copy taken before that would still carry the old id.
  const SessionEntry entry = getSessionEntry(sessionId);
  std::shared_ptr<cdm::Module> instance = module();
  if (!entry.session.lock() || !instance) {
    ENGINE_LOG(error) << "Unable to find session for: " << sessionId;
    return false;
  }
  const std::optional<std::string> initData = cdmInitDataOf(pssh, sessionId);
  if (!initData) return false;
  const cdm::Status status =
      instance->generateRequest(entry.cdmSessionId, cdm::kPsshBox, *initData);
  if (status != cdm::kSuccess) {
    ENGINE_LOG(error) << "Fatal error initializing cdm session: " << entry.cdmSessionId
                      << " for drm session " << sessionId << ", error: " << status;
    return false;
  }
  ENGINE_LOG(info) << "Initialized cdm session for session id: " << sessionId
                   << " with cdm session id: " << entry.cdmSessionId;
  return true;
}

// Ties a module session id to a session in three places: the entry, the index and the session
// itself. The index needs no lock, as it is used on the DRM pool; the entry does, because
// createDrmSession writes to the same map without being bound to that pool.
void WidevineCDM::setCdmSessionId(const std::string& cdmSessionId,
                                  const std::shared_ptr<WidevineDRMSession>& session) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kDRMThread, kCdmIndexThreadMessage);
  std::string previous;
  {
    MutexLock lock(mSessionMutex);
    // Creates the entry when the id is not in the map; its session is then empty and is filled in
    // below.
    SessionEntry& entry = mSessions[session->getId()];
    previous = entry.cdmSessionId;
    entry.cdmSessionId = cdmSessionId;
    if (entry.session.expired()) entry.session = session;
  }
  mCdmSessionIndex[cdmSessionId] = session;
  // The old id goes out of the index, so that late callbacks for a replaced module session find
  // nothing and are ignored. The comparison guards a repeated call with the same id: without it,
  // the entry written one line above would be erased again.
  if (previous != cdmSessionId) mCdmSessionIndex.erase(previous);
  session->setCdmSessionId(cdmSessionId);
}

// Null both for an id that is not in the index and for a session that is already gone; callers
// treat the two alike.
std::shared_ptr<WidevineDRMSession> WidevineCDM::findSessionByCdmSessionId(
    const std::string& cdmSessionId) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kDRMThread, kCdmIndexThreadMessage);
  auto found = mCdmSessionIndex.find(cdmSessionId);
  return found == mCdmSessionIndex.end() ? nullptr : found->second.lock();
}

// Returns a copy, so that callers work on it without holding the mutex while they call the module
// or the session. An unknown id gives an empty entry, whose session locks to null; one check thus
// covers both a missing entry and a dead session.
WidevineCDM::SessionEntry WidevineCDM::getSessionEntry(const std::string& sessionId) {
  MutexLock lock(mSessionMutex);
  auto found = mSessions.find(sessionId);
  return found == mSessions.end() ? SessionEntry() : found->second;
}

// Opens a stored licence under its known module session id, without a licence request. Success is
// announced to the session from here through onKeysUsable; failures go to notifyInitFailure.
void WidevineCDM::loadSession(const std::string& sessionId, const std::string& cdmSessionId) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kDRMThread, "Sub-session load must occur on the DRM Thread");
  std::shared_ptr<cdm::Module> instance = module();
  if (!instance) {
    ENGINE_LOG(error) << kCdmNotInitializedText;
    notifyInitFailure(sessionId);
    return;
  }
  std::shared_ptr<WidevineDRMSession> session = getSessionEntry(sessionId).session.lock();
  if (!session) {
    ENGINE_LOG(error) << "Unable to find session to load for: " << sessionId;
    notifyInitFailure(sessionId);
    return;
  }
  // Registered before load(), for the same reason as in createCdmSession: callbacks about this id
  // must find the session.
  setCdmSessionId(cdmSessionId, session);
  const cdm::Status status = instance->load(cdmSessionId);
  if (status != cdm::kSuccess) {
    ENGINE_LOG(error) << "Error loading widevine DRM session for session id: " << sessionId
                      << ", error: " << status;
    // The record opened but holds no licence the module can use (written by
    // a faulty build, say): kept, it would fail every play for good.
    if (status == cdm::kLicenceRejected) dropUnusableLicence(cdmSessionId);
    notifyInitFailure(sessionId);
    return;
  }
  ENGINE_LOG(info) << "Successfully loaded cdm session for drm session id: " << sessionId
                   << " using cdm session id: " << cdmSessionId;
  onKeysUsable(sessionId);
}

// Derives a track's keys from the entitlement licence already held by the session sessionId. The
// outcome goes to onLoaded or onError, except when a stored licence turns out to lack the key:
// then the entitlement session itself is told, through notifyInitFailure, and neither callback is
// called here.
void WidevineCDM::loadSubSession(const std::string& sessionId, const PSSH& pssh,
                                 WidevineDRMSession::LoadedCallback onLoaded,
                                 WidevineDRMSession::ErrorCallback onError) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kDRMThread, "Sub-session load must occur on the DRM Thread");
  std::shared_ptr<cdm::Module> instance = module();
  if (!instance) {
    ENGINE_LOG(error) << kCdmNotInitializedText;
    onError(Error(Error::kDRMLicenseAcquisitionFailed));
    return;
  }
  const SessionEntry entry = getSessionEntry(sessionId);
  if (!entry.session.lock()) {
    ENGINE_LOG(error) << "Unable to find entitlement session for: " << sessionId;
    onError(Error(Error::kDRMLicenseAcquisitionFailed));
    return;
  }
  // Tested first, so that the track gets the distinct expiry error and not the general one. A
  // status lookup that fails counts as not expired, and the load below then decides.
  if (isSessionExpired(entry.cdmSessionId)) {
    ENGINE_LOG(error) << "Unable to load sub session: " << sessionId
                      << " becasue entitlement session: " << sessionId << " is expired";
    onError(Error(Error::kDRMSessionExpired));
    return;
  }
  const std::optional<std::string> initData = cdmInitDataOf(pssh, sessionId);
  if (!initData) {
    onError(Error(Error::kDRMLicenseAcquisitionFailed));
    return;
  }
  const cdm::Status status = instance->loadSubSession(entry.cdmSessionId, cdm::kPsshBox, *initData);
  if (status != cdm::kSuccess) {
    ENGINE_LOG(error) << "Error loading widevine DRM session for session id: " << sessionId
                      << ", error: " << status;
    // A stored licence without the track's entitlement key (the service has
    // changed it since) cannot serve the track: the stored licence goes and
    // the entitlement session fails as one that could not be opened, so that
    // its tracks wait for the licence fetched in its place.
    const std::shared_ptr<WidevineDRMSession> entitlement = entry.session.lock();
    // Limited to offline sessions with a module session id, because dropUnusableLicence removes a
    // stored record by that id. For a temporary session the same status ends in onError.
    if ((status == cdm::kKeyNotFound || status == cdm::kInvalidInitData) && entitlement &&
        entitlement->getType() == WidevineDRMSession::kOffline && !entry.cdmSessionId.empty()) {
      dropUnusableLicence(entry.cdmSessionId);
      notifyInitFailure(sessionId);
      return;
    }
    onError(Error(Error::kDRMLicenseAcquisitionFailed));
    return;
  }
  ENGINE_LOG(info) << "Successfully loaded subsession for drm session id: " << sessionId
                   << " under entitlement cdm session id: " << sessionId;
  onLoaded();
}

void WidevineCDM::closeDrmSession(const std::string& sessionId) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kDRMThread, "Session close must occur on the DRM Thread");
  if (!isInitialized()) {
    ENGINE_LOG(error) << kCdmNotInitializedText;
    return;
  }
  // Has to come before the entry is erased: closeCdmSession reads the module session id from it.
  closeCdmSession(sessionId);
  {
    MutexLock lock(mSessionMutex);
    auto found = mSessions.find(sessionId);
    if (found != mSessions.end()) {
      // The index entry goes too, so that module callbacks still on their way are logged and
      // ignored instead of reaching a closed session.
      if (!found->second.cdmSessionId.empty()) mCdmSessionIndex.erase(found->second.cdmSessionId);
      mSessions.erase(found);
    }
  }
  ENGINE_LOG(info) << "Closed drm session: " << sessionId;
}

// Closes the module's side and leaves the map entry in place. The retry path relies on this, as it
// opens a new module session for the same entry; closeDrmSession removes the entry itself. A
// failed close is logged and does not stop the caller.
void WidevineCDM::closeCdmSession(const std::string& sessionId) {
  const SessionEntry entry = getSessionEntry(sessionId);
  std::shared_ptr<cdm::Module> instance = module();
  const cdm::Status status = instance ? instance->close(entry.cdmSessionId) : cdm::kNotInitialized;
  if (status != cdm::kSuccess) {
    ENGINE_LOG(error) << "Fatal error closing cdm session " << entry.cdmSessionId << " for session "
                      << sessionId << ", error: " << status;
  }
  ENGINE_LOG(info) << "Closed cdm session: " << entry.cdmSessionId
                   << " for drm session: " << sessionId;
}

// Takes the key id as text. Text that cannot be parsed gives false before the module is asked.
bool WidevineCDM::decrypt(const uint8_t* iv, uint8_t ivLength, const std::string& keyId,
                          uint8_t* data, uint32_t length) {
  const std::optional<KeyIdBytes> keyIdBytes = parseKeyId(keyId);
  return keyIdBytes && decrypt(iv, ivLength, *keyIdBytes, data, length);
}

// Decrypts one sample in place. No session is named, just the key id, so the key must already have
// been loaded into the module by a licence. False means that the sample must not be used; the
// reason is in the log.
bool WidevineCDM::decrypt(const uint8_t* iv, uint8_t ivLength, const KeyIdBytes& keyId,
                          uint8_t* data, uint32_t length, const SampleScheme& scheme) {
  std::shared_ptr<cdm::Module> instance = module();
  if (!instance) {
    ENGINE_LOG(error) << kCdmNotInitializedText;
    return false;
  }
  if (data == nullptr) {
    ENGINE_LOG(error) << "The encrypted_data sent is NULL ";
    return false;
  }
  if (iv == nullptr) {
    ENGINE_LOG(error) << "The IV sent to decrypt is NULL ";
    return false;
  }
  if (ivLength != 8 && ivLength != 16) {
    ENGINE_LOG(error) << "The length of Iv should be either " << 16 << "or " << 8;
    return false;
  }
  // Starts zeroed, so a short IV is padded at its end: 8 given bytes fill iv[0] to iv[7], and
  // iv[8] to iv[15] stay zero, which is where the block counter starts. The module is therefore
  // told 16 bytes in both cases.
  ExtendedInputBuffer buffer{};
  std::copy(keyId.begin(), keyId.end(), buffer.keyId);
  std::memcpy(buffer.iv, iv, ivLength);
  buffer.input.keyId = buffer.keyId;
  buffer.input.keyIdLength = sizeof(buffer.keyId);
  buffer.input.iv = buffer.iv;
  buffer.input.ivLength = sizeof(buffer.iv);
  buffer.input.data = data;
  buffer.input.dataLength = length;
  // The pattern counts matter for cbcs, where runs of encrypted and clear blocks alternate. The
  // other scheme is decrypted as AES-CTR, and the counts keep their initial values.
  if (scheme.kind == SampleScheme::kCbcs) {
    buffer.input.scheme = cdm::EncryptionScheme::kAesCbc;
    buffer.input.cryptBlocks = scheme.cryptBlocks;
    buffer.input.skipBlocks = scheme.skipBlocks;
  } else {
    buffer.input.scheme = cdm::EncryptionScheme::kAesCtr;
  }
  // Input and output are the same memory, with the same length.
  const cdm::OutputBuffer output{data, length};
  const cdm::Status status = instance->decrypt(buffer.input, output);
  if (status != cdm::kSuccess) {
    ENGINE_LOG(error) << "Widevine CDM error while decryption with status : " << status;
    return false;
  }
  return true;
}

// One expired key is enough: with three keys of which one has expired, the answer is true. When
// the statuses cannot be read the answer is false, so a failed lookup does not by itself block
// playback.
bool WidevineCDM::isSessionExpired(const std::string& cdmSessionId) {
  std::shared_ptr<cdm::Module> instance = module();
  std::map<std::string, cdm::KeyStatus> statuses;
  const cdm::Status status =
      instance ? instance->getKeyStatuses(cdmSessionId, &statuses) : cdm::kNotInitialized;
  if (status != cdm::kSuccess) {
    ENGINE_LOG(info) << "key status lookup for widevine session id: " << cdmSessionId
                     << ", status: " << status;
    return false;
  }
  for (const auto& [keyId, keyStatus] : statuses) {
    if (keyStatus == cdm::kExpired) {
      ENGINE_LOG(info) << "Session expired, widevine session id: " << cdmSessionId;
      return true;
    }
  }
  return false;
}

// Gives not_a_date_time both for a failed lookup and for a licence without an end; the log line
// tells them apart, the return value does not.
boost::posix_time::ptime WidevineCDM::getExpiration(const std::string& cdmSessionId) {
  std::shared_ptr<cdm::Module> instance = module();
  int64_t expirationMs = 0;
  const cdm::Status status =
      instance ? instance->getExpiration(cdmSessionId, &expirationMs) : cdm::kNotInitialized;
  if (status != cdm::kSuccess) {
    ENGINE_LOG(error) << "Error fetching expiration time for widevine session id: " << cdmSessionId
                      << ", error: " << status;
    return boost::posix_time::ptime();
  }
  // Our module answers 0 for a licence that never expires.
  if (expirationMs == 0) return boost::posix_time::ptime();
  // The module counts milliseconds since 1970 and the fraction of a second is cut off: 90061500
  // becomes 90061 seconds, which is 1970-01-02 01:01:01.
  return boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)) +
         boost::posix_time::seconds(expirationMs / 1000);
}

// The common end of a loaded licence and of a newly fetched one. The module session id and the
// expiry are set before notifyKeysAvailable, so that listeners woken by it already see the current
// values.
void WidevineCDM::onKeysUsable(const std::string& sessionId) {
  const SessionEntry entry = getSessionEntry(sessionId);
  std::shared_ptr<WidevineDRMSession> session = entry.session.lock();
  if (!session) {
    ENGINE_LOG(warning) << "Unable to find session for: " << sessionId;
    return;
  }
  session->setCdmSessionId(entry.cdmSessionId);
  session->setExpiration(getExpiration(entry.cdmSessionId));
  session->notifyKeysAvailable();
}

// Removes the stored record and does not touch the open module session or the map. Callers report
// the failure to the session themselves, afterwards. A removal that fails is logged and otherwise
// ignored.
void WidevineCDM::dropUnusableLicence(const std::string& cdmSessionId) {
  ENGINE_LOG(warning) << "The stored licence " << cdmSessionId
                      << " holds no usable licence; it is dropped";
  if (!mStorage.removeLicence(cdmSessionId)) {
    ENGINE_LOG(error) << "Could not remove the stored licence " << cdmSessionId;
  }
}

// Runs the session's init failure path with one fixed error code; the actual cause is in the log
// of the caller. A session that is already gone is skipped.
void WidevineCDM::notifyInitFailure(const std::string& sessionId) {
  std::shared_ptr<WidevineDRMSession> session = getSessionEntry(sessionId).session.lock();
  if (!session) {
    ENGINE_LOG(warning) << "Unable to find session for: " << sessionId;
    return;
  }
  session->notifyInitFailure(Error(Error::kDRMSessionNotInitialized));
}

void WidevineCDM::onCdmMessage(const std::string& cdmSessionId, cdm::MessageType type,
                               const std::string& message) {
  // Copies of the arguments travel with the task, since the module's references need not outlive
  // its call. The adapter is held weakly, so a task that runs after its end does nothing.
  OnSequence<DrmSequence>::dispatch([self = weak_from_this(), cdmSessionId, type, message](
                                        const DrmTurn&) PLENKOR_REQUIRES(DrmSequence::current) {
    if (const std::shared_ptr<WidevineCDM> cdm = self.lock()) {
      cdm->handleCdmMessage(cdmSessionId, type, message);
    }
  });
}

void WidevineCDM::handleCdmMessage(const std::string& cdmSessionId, cdm::MessageType type,
                                   const std::string& message) {
  std::shared_ptr<WidevineDRMSession> session = findSessionByCdmSessionId(cdmSessionId);
  if (!session) {
    ENGINE_LOG(warning) << "Deferred cdm message ignored for cdm session: " << cdmSessionId;
    return;
  }
  // Licence requests are the one kind of message that is acted on; other kinds are dropped without
  // a log line.
  if (type == cdm::kLicenceRequest) sendLicenseRequest(session, cdmSessionId, message);
}

// Sends the module's request to the licence service. The callbacks carry the module session id
// instead of the session, so an answer for a session closed or retried in the meantime no longer
// finds one and is ignored.
void WidevineCDM::sendLicenseRequest(const std::shared_ptr<WidevineDRMSession>& session,
                                     const std::string& cdmSessionId, const std::string& message) {
  const std::weak_ptr<WidevineCDM> self = weak_from_this();
  SondrelLocatorService::LicenseSuccess onSuccess =
      OnSequence<DrmSequence>::bind([self, cdmSessionId](const DrmTurn&, const std::string& licence)
                                        PLENKOR_REQUIRES(DrmSequence::current) {
                                          if (const std::shared_ptr<WidevineCDM> cdm = self.lock())
                                            cdm->onLicenseResponse(cdmSessionId, licence);
                                        });
  SondrelLocatorService::Failure onFailure =
      OnSequence<DrmSequence>::bind([self, cdmSessionId](const DrmTurn&, const Error& error)
                                        PLENKOR_REQUIRES(DrmSequence::current) {
                                          if (const std::shared_ptr<WidevineCDM> cdm = self.lock())
                                            cdm->onLicenseError(cdmSessionId, error);
                                        });
  // Has to match the type that createCdmSession opened the module session with, so both derive it
  // from the session's type.
  const bool persistent = session->getType() == WidevineDRMSession::kOffline;
  // One attempt per request: the session's own back-off asks again, so that
  // a failing server sees one request per back-off step, not a burst of
  // them. The attempt has the licence's own deadline, silence included.
  auto policy = std::make_unique<Http::NoRetryPolicy>();
  const int64_t timeoutMs = settings::kNetworkRetryPolicyPlaybackLicenseRequestTimeoutMS.get();
  // With a setting of zero or below, the policy keeps its own limits.
  if (timeoutMs > 0) {
    policy->setAttemptDeadlineMs(timeoutMs);
    policy->setSilenceLimitMs(timeoutMs);
  }
  const SondrelLocatorService locator(Config::getEndpoints());
  const TrackURI track(session->getUri().toString());
  // The header decides which licence call is made: one that counts as an entitlement header goes
  // to the entitlement call, other headers to the plain one. The remaining arguments are the same.
  if (session->getPssh().isEntitlementPssh()) {
    locator.getEntitlementDrmLicense(track, message, persistent, std::move(onSuccess),
                                     std::move(onFailure), std::move(policy));
  } else {
    locator.getDrmLicense(track, message, persistent, std::move(onSuccess), std::move(onFailure),
                          std::move(policy));
  }
}

// Passes the licence to the module. Success notifies nobody from here, as the module reports the
// new keys through onKeyStatusesChange; a refusal ends the attempt without a retry.
void WidevineCDM::onLicenseResponse(const std::string& cdmSessionId, const std::string& licence) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kDRMThread, kLicenseThreadMessage);
  std::shared_ptr<WidevineDRMSession> session = findSessionByCdmSessionId(cdmSessionId);
  if (!session) {
    ENGINE_LOG(warning) << "Received license response for unknown session: " << cdmSessionId;
    return;
  }
  std::shared_ptr<cdm::Module> instance = module();
  const cdm::Status status =
      instance ? instance->update(cdmSessionId, licence) : cdm::kNotInitialized;
  if (status == cdm::kSuccess) return;
  ENGINE_LOG(error) << "Widevine CDM error parsing license respone for cdm session id: "
                    << cdmSessionId << ", error: " << status;
  // A licence the module refuses is the server's answer: asked again, it
  // would answer the same.
  giveUpLicense(session, Error(Error::kDRMLicenseAcquisitionFailed));
}

void WidevineCDM::onLicenseError(const std::string& cdmSessionId, const Error& error) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kDRMThread, kLicenseThreadMessage);
  ENGINE_LOG(error) << "Error received while fetching license for cdm session id: " << cdmSessionId
                    << ", error: " << error;
  std::shared_ptr<WidevineDRMSession> session = findSessionByCdmSessionId(cdmSessionId);
  if (!session) {
    ENGINE_LOG(warning) << "Received license request error for unknown session: " << cdmSessionId;
    return;
  }
  // The session decides whether the error is worth another request; this class just carries out
  // the delay and the new attempt.
  if (session->shouldRetryLicenseRequest(error)) {
    scheduleLicenseRetry(session);
  } else {
    giveUpLicense(session, error);
  }
}

// Ends the attempts for good: the session gets the key error. It is also reached without a single
// retry, for instance when the module refuses a licence.
void WidevineCDM::giveUpLicense(const std::shared_ptr<WidevineDRMSession>& session,
                                const Error& error) {
  ENGINE_LOG(error) << "License request retries exhausted for drm session: " << session->getId();
  session->notifyKeyError(error);
}

void WidevineCDM::scheduleLicenseRetry(const std::shared_ptr<WidevineDRMSession>& session) {
  // The task holds the session: a pending retry keeps it alive until it ran.
  const int64_t delayMs = session->nextLicenseRetryDelayMs();
  OnSequence<DrmSequence>::postDelayed(
      [self = weak_from_this(), session](const DrmTurn&) PLENKOR_REQUIRES(DrmSequence::current) {
        if (const std::shared_ptr<WidevineCDM> cdm = self.lock()) cdm->retryLicenseRequest(session);
      },
      boost::posix_time::milliseconds(delayMs));
}

// Starts again with a new module session instead of sending the old request once more. The drm
// session, its id and its entry stay, so the track does not notice the change. The order matters:
// close needs the old module session id, which createCdmSession then overwrites. A failure here
// goes to notifyKeyError, not to notifyInitFailure, as the session has already been started.
void WidevineCDM::retryLicenseRequest(std::shared_ptr<WidevineDRMSession> session) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kDRMThread, kLicenseThreadMessage);
  const std::string& id = session->getId();
  ENGINE_LOG(info) << "Retrying cdm license request for drm session: " << id;
  closeCdmSession(id);
  ENGINE_LOG(info) << "Closed previous cdm session for drm session retry: " << id;
  if (!createCdmSession(id)) {
    ENGINE_LOG(error) << "Unable to create new cdm session for drm session retry: " << id;
    session->notifyKeyError(Error(Error::kDRMLicenseAcquisitionFailed));
    return;
  }
  ENGINE_LOG(info) << "Successfully created new cdm session for drm session retry: " << id;
  if (!generateRequest(id, session->getPssh())) {
    ENGINE_LOG(error) << "Unable to initialize new cdm session for drm session retry: " << id;
    session->notifyKeyError(Error(Error::kDRMLicenseAcquisitionFailed));
    return;
  }
  ENGINE_LOG(info) << "Successfully initialized new cdm session for drm session retry: " << id;
}

void WidevineCDM::onKeyStatusesChange(const std::string& cdmSessionId, bool hasNewUsableKey) {
  // Always a later task, also on the DRM pool: the handling must not run
  // inside the module call that reported the change.
  OnSequence<DrmSequence>::post([self = weak_from_this(), cdmSessionId, hasNewUsableKey](
                                    const DrmTurn&) PLENKOR_REQUIRES(DrmSequence::current) {
    if (const std::shared_ptr<WidevineCDM> cdm = self.lock()) {
      cdm->handleKeyStatusesChange(cdmSessionId, hasNewUsableKey);
    }
  });
}

void WidevineCDM::handleKeyStatusesChange(const std::string& cdmSessionId, bool hasNewUsableKey) {
  ENGINE_LOG(info) << "Received onKeyStatusesChange callback from cdm for cdm session id: "
                   << cdmSessionId << " with value: " << (hasNewUsableKey ? 1 : 0);
  std::shared_ptr<WidevineDRMSession> session = findSessionByCdmSessionId(cdmSessionId);
  if (!session) {
    ENGINE_LOG(warning) << "Got key status callback of value: " << (hasNewUsableKey ? 1 : 0)
                        << " for an unknown widevine session id: " << cdmSessionId;
    return;
  }
  // A new usable key takes the same path as a loaded licence. A change without one is just looked
  // into for the log below; the session is not told.
  if (hasNewUsableKey) {
    onKeysUsable(session->getId());
    return;
  }
  std::shared_ptr<cdm::Module> instance = module();
  std::map<std::string, cdm::KeyStatus> statuses;
  const cdm::Status status =
      instance ? instance->getKeyStatuses(cdmSessionId, &statuses) : cdm::kNotInitialized;
  if (status != cdm::kSuccess) {
    ENGINE_LOG(error) << "Widevine CDM error fetching key statuses for cdm session id: "
                      << cdmSessionId << ", error: " << status;
    return;
  }
  // Stricter than isSessionExpired, for which one expired key is enough: here one key in another
  // state keeps the log line away.
  const bool allExpired = std::all_of(statuses.begin(), statuses.end(), [](const auto& entry) {
    return entry.second == cdm::kExpired;
  });
  if (allExpired) {
    ENGINE_LOG(info) << "Decryption keys expired for cdm session id: " << cdmSessionId
                     << " and track: " << session->getUri();
  }
}

// Nothing waits for this event; it is logged for tracing.
void WidevineCDM::onRemoveComplete(const std::string& cdmSessionId) {
  ENGINE_LOG(debug) << "Received onRemoveComplete callback from cdm for cdm session id: "
                    << cdmSessionId;
}

// The result is logged and has no effect on the session.
void WidevineCDM::onDeferredComplete(const std::string& cdmSessionId, int32_t status) {
  ENGINE_LOG(info) << "Received onDeferredComplete callback from cdm for cdm session id: "
                   << cdmSessionId << " and result: " << status;
}

// The module asks for a device certificate when it has none to sign its requests with. Called off
// the DRM pool, the method posts itself there with copies of the arguments and returns; the second
// pass does the work. Both answers are bound to the DRM pool as well, as their handlers assert
// that thread.
void WidevineCDM::onIndividualizationRequest(const std::string& cdmSessionId,
                                             const std::string& request) {
  const std::weak_ptr<WidevineCDM> self = weak_from_this();
  if (!Dispatcher::isCurrentPool(Dispatcher::kDRMThread)) {
    auto again = makeWeakPtrThunk(self, &WidevineCDM::onIndividualizationRequest);
    Dispatcher::post(Dispatcher::kDRMThread,
                     [again, cdmSessionId, request] { again(cdmSessionId, request); });
    return;
  }
  const URI uri(settings::kDrmDeviceProvisioningUrl.get());
  ENGINE_LOG(info) << "Sending device certificate request to uri: "
                   << Http::loggableUrl(uri.toString()) << " for session_id: " << cdmSessionId;
  auto response = makeWeakPtrThunk(self, &WidevineCDM::onDeviceCertResponse);
  WidevineDeviceCertFetcher::ResponseCallback onResponse = Dispatcher::bindCallback(
      Dispatcher::kDRMThread,
      std::function<void(const std::string&)>(
          [response, cdmSessionId](const std::string& body) { response(cdmSessionId, body); }));
  WidevineDeviceCertFetcher::ErrorCallback onError = OnSequence<DrmSequence>::bind(
      [self, cdmSessionId](const DrmTurn&, uint16_t status, const Error& error)
          PLENKOR_REQUIRES(DrmSequence::current) {
            if (const std::shared_ptr<WidevineCDM> cdm = self.lock())
              cdm->onDeviceCertError(cdmSessionId, status, error);
          });
  std::make_shared<WidevineDeviceCertFetcher>(uri, std::move(onResponse), std::move(onError))
      ->fetch(request, true);
}

// The certificate goes in through the same update call as a licence, under the module session id
// that asked for it. The module can then carry on with that session.
void WidevineCDM::onDeviceCertResponse(const std::string& cdmSessionId,
                                       const std::string& response) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kDRMThread, kDeviceCertThreadMessage);
  ENGINE_LOG(info) << "Received Device Cert as part of widevine session id: " << cdmSessionId;
  std::shared_ptr<cdm::Module> instance = module();
  const cdm::Status status =
      instance ? instance->update(cdmSessionId, response) : cdm::kNotInitialized;
  if (status != cdm::kSuccess) {
    ENGINE_LOG(error) << "Widevine CDM error parsing device cert for widevine session id: "
                      << cdmSessionId << ", error: " << status;
  }
}

// Without a certificate no licence can be requested, so the session fails with the general licence
// error; the error received is kept in the log.
void WidevineCDM::onDeviceCertError(const std::string& cdmSessionId, uint16_t /*status*/,
                                    const Error& error) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kDRMThread, kDeviceCertThreadMessage);
  ENGINE_LOG(error) << "Error received while fetching device cert for widevine session id: "
                    << cdmSessionId << ", error: " << error;
  std::shared_ptr<WidevineDRMSession> session = findSessionByCdmSessionId(cdmSessionId);
  if (!session) {
    ENGINE_LOG(warning) << "Unable to find session for cdm session id: " << cdmSessionId;
    return;
  }
  session->notifyKeyError(Error(Error::kDRMLicenseAcquisitionFailed));
}

}  // namespace plenkor
