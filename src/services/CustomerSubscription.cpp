/*
 * Keeps a customer's three subscription flags and home (customer id, marketplace, territory) in a
 * stored record, and refreshes them through Kolvast. The static front forwards to the one record
 * in gSubscriptionRecord, which initialize creates and clear or shutdown drops. An authentication
 * change starts syncCustomerHome; its success writes the home to Config and fires a signal that
 * leads to syncCustomerSubscriptions, which saves the flags together with the home. Syncs run on
 * the IO sequence, while mMutex guards the flags, the record's copy of the home and the queue of
 * read waiters. Reading the stored record is a separate step, begun by load.
 */
#include "services/CustomerSubscription.h"

#include "config/Config.h"
#include "config/ServiceEndpoints.h"
#include "config/SettingsKeys.h"
#include "core/Broker.h"
#include "core/Connection.h"
#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/Sequence.h"
#include "core/ThreadCheck.h"
#include "core/UtcTime.h"
#include "core/WeakPtrThunk.h"
#include "network/ExponentialRetryPolicy.h"
#include "services/AuthenticationConfiguredEvent.h"
#include "services/Authenticator.h"
#include "services/CustomerSubscriptionImpl.h"
#include "services/Kolvast.h"
#include "storage/ArchiveEnvelope.h"
#include "storage/Filesystem.h"
#include "storage/LocalStorage.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace plenkor {

using SubscriptionRecord = CustomerSubscription::CustomerSubscriptionImpl;

namespace {

// The front's reference. initialize, clear and shutdown replace it while any
// thread may call the front, so every access is an atomic load or store of
// the whole pointer.
std::shared_ptr<SubscriptionRecord> gSubscriptionRecord;

// The returned pointer keeps the record alive for its caller, even when another thread replaces
// the front's reference in the meantime.
std::shared_ptr<SubscriptionRecord> currentSubscriptionRecord() {
  return std::atomic_load(&gSubscriptionRecord);
}

void replaceSubscriptionRecord(std::shared_ptr<SubscriptionRecord> record) {
  std::atomic_store(&gSubscriptionRecord, std::move(record));
}

// The record, or none after logging the operation's message at error.
std::shared_ptr<SubscriptionRecord> currentSubscriptionRecordOrReport(const char* message) {
  std::shared_ptr<SubscriptionRecord> record = currentSubscriptionRecord();
  if (!record) {
    ENGINE_LOG(error) << message;
  }
  return record;
}

const char* const kUnknownSubscriptionStatus = "Unknown subscription status due to null impl";

}  // namespace

// ---------------------------------------------------------------------------
// The front

void CustomerSubscription::initialize(const std::filesystem::path& rootFolder, const Clock& clock) {
  const std::filesystem::path folder = Filesystem::getCachedFilePath(rootFolder, "Customer");
  auto record = std::make_shared<SubscriptionRecord>(folder, clock);
  // What waited for the previous record's read would wait for good.
  if (const std::shared_ptr<SubscriptionRecord> previous = currentSubscriptionRecord())
    previous->endRead();
  // Callbacks released by endRead above still reach the previous record through the front. The new
  // one is visible from here on, before its syncs are queued.
  replaceSubscriptionRecord(record);
  record->start();
}

bool CustomerSubscription::isInitialized() { return currentSubscriptionRecord() != nullptr; }

// Without a store beginRead refuses: nothing is read and the loaded signal does not fire from
// here.
void CustomerSubscription::load() {
  std::shared_ptr<SubscriptionRecord> record = currentSubscriptionRecordOrReport(
      "Cant load any data while customer subscription impl is nil");
  if (!record) return;
  ENGINE_LOG(info) << "loading customer info data";
  // The read is marked pending before it starts. Marked afterwards, a quick answer could come
  // first and leave the mark set with nothing to clear it.
  if (record->beginRead()) record->StorageObject::load();
}

// Purges the stored data, blanks the record and Config's customer home, then drops the record. The
// front then has no record until initialize is called again.
void CustomerSubscription::clear() {
  std::shared_ptr<SubscriptionRecord> record =
      currentSubscriptionRecordOrReport("Cant clear data while customer subscription impl is nil");
  if (!record) return;
  ENGINE_LOG(info) << "Clearing customer subscription data";
  record->purgeAll();
  record->resetAfterPurge();
  // kAll pushes the strings just blanked into Config; kNonEmptyOnly would skip them and leave the
  // old home in place.
  record->updateServiceConfig(SubscriptionRecord::HomeUpdate::kAll);
  // Dropped before endRead, so the released callbacks find no record: isStoredRecordRead gives
  // true and the subscription queries give false.
  replaceSubscriptionRecord(nullptr);
  record->endRead();
}

// Unlike clear, this requests no purge and leaves the customer home in Config as it is.
void CustomerSubscription::shutdown() {
  std::shared_ptr<SubscriptionRecord> record = currentSubscriptionRecord();
  if (!record) {
    ENGINE_LOG(warning) << "Tried to shutdown with a null impl";
    return;
  }
  record->close();
  replaceSubscriptionRecord(nullptr);
  record->endRead();
}

// False means either no subscription or no record; only the logged error tells them apart. The two
// queries below work the same way.
bool CustomerSubscription::hasTavorSubscription() {
  std::shared_ptr<SubscriptionRecord> record =
      currentSubscriptionRecordOrReport(kUnknownSubscriptionStatus);
  return record && record->hasTavor();
}

bool CustomerSubscription::hasQuendralSubscription() {
  std::shared_ptr<SubscriptionRecord> record =
      currentSubscriptionRecordOrReport(kUnknownSubscriptionStatus);
  return record && record->hasQuendral();
}

bool CustomerSubscription::hasTolmirSubscription() {
  std::shared_ptr<SubscriptionRecord> record =
      currentSubscriptionRecordOrReport(kUnknownSubscriptionStatus);
  return record && record->hasTolmir();
}

bool CustomerSubscription::isCustomerHomeKnown() {
  std::shared_ptr<SubscriptionRecord> record = currentSubscriptionRecordOrReport(
      "Unable to query if customer home is known due to missing customer subscription impl, "
      "returning false");
  return record && record->isCustomerHomeKnownInConfig();
}

void CustomerSubscription::setCustomerBenefits(bool tavor, bool quendral, bool tolmir) {
  std::shared_ptr<SubscriptionRecord> record =
      currentSubscriptionRecordOrReport("Unable to set customer benefits due to null impl");
  if (record) record->setBenefits(tavor, quendral, tolmir);
}

void CustomerSubscription::updateTavorSubscriptionStatus(bool value) {
  std::shared_ptr<SubscriptionRecord> record = currentSubscriptionRecordOrReport(
      "Unable to update tavor subscription status due to null impl");
  if (record) record->setTavor(value);
}

void CustomerSubscription::updateQuendralSubscriptionStatus(bool value) {
  std::shared_ptr<SubscriptionRecord> record = currentSubscriptionRecordOrReport(
      "Unable to update quendral subscription status due to null impl");
  if (record) record->setQuendral(value);
}

void CustomerSubscription::updateTolmirSubscriptionStatus(bool value) {
  std::shared_ptr<SubscriptionRecord> record = currentSubscriptionRecordOrReport(
      "Unable to update tolmir subscription status due to null impl");
  if (record) record->setTolmir(value);
}

// With no record or no pending read, which includes the time before load, the callback runs at
// once on the calling thread. Otherwise it runs later, on the thread that ends the read.
void CustomerSubscription::whenStoredRecordRead(Callback callback) {
  const std::shared_ptr<SubscriptionRecord> record = currentSubscriptionRecord();
  if (!record) {
    callback();
    return;
  }
  record->whenRead(std::move(callback));
}

// Says that no read is pending, not that data arrived: it is also true without a record and before
// load was called.
bool CustomerSubscription::isStoredRecordRead() {
  const std::shared_ptr<SubscriptionRecord> record = currentSubscriptionRecord();
  return !record || !record->isReadPending();
}

// The callback belongs to the record of the moment. After initialize puts a new record in place it
// must be registered again, and a signal that has already fired is not repeated for it. The same
// holds for the two registrations below.
void CustomerSubscription::registerCustomerHomeCallback(Callback callback) {
  std::shared_ptr<SubscriptionRecord> record = currentSubscriptionRecordOrReport(
      "Unable to register customer home callback due to missing customer subscription impl");
  if (record) record->mCustomerHomeSignal.connect(callback);
}

void CustomerSubscription::registerCustomerInfoLoadedCallback(Callback callback) {
  std::shared_ptr<SubscriptionRecord> record = currentSubscriptionRecordOrReport(
      "Unable to register customer info loaded callback due to missing customer subscription "
      "impl");
  if (record) record->mCustomerInfoLoadedSignal.connect(callback);
}

void CustomerSubscription::registerCustomerHomeSyncFailedCallback(SyncFailedCallback callback) {
  std::shared_ptr<SubscriptionRecord> record = currentSubscriptionRecordOrReport(
      "Unable to register customer home sync failed callback due to missing customer "
      "subscription impl");
  if (record) record->mCustomerHomeSyncFailedSignal.connect(callback);
}

void CustomerSubscription::syncCustomerHome() {
  std::shared_ptr<SubscriptionRecord> record = currentSubscriptionRecordOrReport(
      "Unable to sync customer home due to missing customer subscription impl");
  if (record) {
    // Only a weak reference goes into the queue, so a waiting sync does not keep a dropped record
    // alive.
    OnSequence<IoSequence>::post(&SubscriptionRecord::syncCustomerHome,
                                 std::weak_ptr<SubscriptionRecord>(record));
  }
}

// Forces nothing: the posted sync still returns without a request when credentials or home are
// lacking or the update interval has not passed.
void CustomerSubscription::syncCustomerSubscriptions() {
  std::shared_ptr<SubscriptionRecord> record = currentSubscriptionRecordOrReport(
      "Unable to sync customer subscriptions due to missing customer subscription impl");
  if (record) {
    OnSequence<IoSequence>::post(&SubscriptionRecord::syncCustomerSubscriptions,
                                 std::weak_ptr<SubscriptionRecord>(record));
  }
}

// ---------------------------------------------------------------------------
// The record

SubscriptionRecord::CustomerSubscriptionImpl(const std::filesystem::path& folder,
                                             const Clock& clock)
    : StorageObject("Customer", "Subscription", "Storage", folder, Opening::kOnFirstUse,
                    LocalStorage::kSmallStoreWriteBufferBytes),
      mClock(clock) {}

SubscriptionRecord::~CustomerSubscriptionImpl() {
  mCustomerInfoLoadedSignal.disconnect_all_slots();
  mCustomerHomeSignal.disconnect_all_slots();
  mCustomerHomeSyncFailedSignal.disconnect_all_slots();
  mAuthConfiguredConnection.reset();
}

// shared_from_this needs a shared_ptr that already owns the object, so this must not be called
// from the constructor or destructor.
std::shared_ptr<SubscriptionRecord> SubscriptionRecord::self() {
  return std::static_pointer_cast<SubscriptionRecord>(shared_from_this());
}

// Links the steps: an authentication change leads to a home sync, and the home signal to a
// subscription sync. It stands apart from the constructor because self() does not work there.
void SubscriptionRecord::start() {
  // A strong pointer in the slot connected to mCustomerHomeSignal would make the record own
  // itself, and it would never be destroyed.
  const std::weak_ptr<SubscriptionRecord> weak = self();
  mAuthConfiguredConnection = Broker::subscribe(
      AuthenticationConfiguredEvent::kName,
      // Told on the IO pool, where it runs at once.
      [weak](const AnyArgs&) {
        OnSequence<IoSequence>::dispatch(&SubscriptionRecord::syncCustomerHome, weak);
      },
      Dispatcher::kIOThread);
  mCustomerHomeSignal.connect(
      OnSequence<IoSequence>::bind(&SubscriptionRecord::syncCustomerSubscriptions, weak));
  // Covers a start with credentials and home already in place, when no event may follow to trigger
  // the sync. It does not look up an unknown home; that takes an authentication change or a call
  // to syncCustomerHome.
  OnSequence<IoSequence>::post(&SubscriptionRecord::syncCustomerSubscriptions, weak);
}

boost::posix_time::ptime SubscriptionRecord::now() const { return utcTimeInSeconds(mClock); }

// ---------------------------------------------------------------------------
// Syncs

void SubscriptionRecord::syncCustomerHome(const IoTurn&) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, "customer home sync must occur on io thread");
  // A known home needs no request, but the signal still fires, so the listeners get their answer
  // and the subscription sync follows.
  if (isCustomerHomeKnownInConfig()) {
    mCustomerHomeSignal();
    return;
  }
  // Throws std::logic_error when there is no Authenticator, so that must be initialized before a
  // sync with an unknown home. Without credentials neither the home signal nor the failure signal
  // fires; the next authentication change tries again.
  if (!Authenticator::hasCredentials()) {
    ENGINE_LOG(info) << "Authenticator does not yet have a token and no customerID so we can not "
                        "request Kolvast information";
    return;
  }
  if (mCustomerHomeSyncPending) {
    ENGINE_LOG(info) << "Customer Home sync is already pending. Ignoring duplicate request.";
    return;
  }
  // Read and written on the IO sequence only, hence without mMutex. Both outcomes must clear it,
  // or every later request would be ignored as a duplicate.
  mCustomerHomeSyncPending = true;
  const std::weak_ptr<SubscriptionRecord> weak = self();
  Kolvast(Config::getEndpoints())
      .retrieveCustomerHome(
          // The pending mark belongs to the IO sequence: the outcome moves
          // there, whichever thread tells it.
          [weak](std::string marketplaceId, std::string musicTerritory, std::string customerId) {
            OnSequence<IoSequence>::dispatch(&SubscriptionRecord::onCustomerHomeRetrieved, weak,
                                             std::move(marketplaceId), std::move(musicTerritory),
                                             std::move(customerId));
          },
          [weak](Error error) {
            OnSequence<IoSequence>::dispatch(&SubscriptionRecord::onCustomerHomeFailed, weak,
                                             std::move(error));
          },
          std::make_unique<Http::ExponentialRetryPolicy>());
}

// Puts the home into Config only. The record's own copy is filled by onSubscriptionsRetrieved,
// which reads it back from there.
void SubscriptionRecord::onCustomerHomeRetrieved(const IoTurn&, std::string marketplaceId,
                                                 std::string musicTerritory,
                                                 std::string customerId) {
  mCustomerHomeSyncPending = false;
  ENGINE_LOG(info) << "Retrieved marketplace " << marketplaceId << " and territory "
                   << musicTerritory;
  // Starts from the current endpoints so that the fields other than the three set here survive the
  // write.
  ServiceEndpoints endpoints = Config::getEndpoints();
  endpoints.customerId = customerId;
  endpoints.marketplaceId = marketplaceId;
  endpoints.musicTerritory = musicTerritory;
  Config::setVexlConfig(endpoints);
  // Must follow the write to Config, because the subscription sync it triggers looks there for the
  // home.
  mCustomerHomeSignal();
}

void SubscriptionRecord::onCustomerHomeFailed(const IoTurn&, Error error) {
  ENGINE_LOG(error) << "Received error from retrieveCustomerHome " << error;
  // Cleared before the signal, so a listener that asks for another sync is not turned away as a
  // duplicate.
  mCustomerHomeSyncPending = false;
  mCustomerHomeSyncFailedSignal(error);
}

// Asks for the benefits only with credentials, a known home and an update that is due; otherwise
// it returns without a log line or a signal.
void SubscriptionRecord::syncCustomerSubscriptions(const IoTurn&) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, "subscription sync must occur on io thread");
  if (!Authenticator::hasCredentials() || !isCustomerHomeKnownInConfig() ||
      !isSubscriptionUpdateDue()) {
    return;
  }
  const std::weak_ptr<SubscriptionRecord> weak = self();
  // Success is moved to the IO sequence because it changes the record. Failure is a plain callback
  // on the IO thread, as onSubscriptionsFailed only logs.
  Kolvast(Config::getEndpoints())
      .retrieveBenefits(
          OnSequence<IoSequence>::bind([weak](const IoTurn& turn, bool tavor, bool quendral,
                                              bool tolmir) PLENKOR_REQUIRES(IoSequence::current) {
            // The record may be gone when the answer comes; the answer is then dropped.
            if (std::shared_ptr<SubscriptionRecord> record = weak.lock())
              record->onSubscriptionsRetrieved(turn, tavor, quendral, tolmir);
          }),
          Dispatcher::bindCallback(
              Dispatcher::kIOThread,
              makeWeakPtrThunk(weak, &SubscriptionRecord::onSubscriptionsFailed)),
          std::make_unique<Http::ExponentialRetryPolicy>());
}

// The time of the last update is not part of the stored form, so a new record is due at once,
// whatever it loads.
bool SubscriptionRecord::isSubscriptionUpdateDue() {
  if (mLastSubscriptionUpdate.is_not_a_date_time()) return true;
  const boost::posix_time::time_duration elapsed = now() - mLastSubscriptionUpdate;
  const uint32_t interval = settings::kCustomerSubscriptionUpdateIntervalMins.get();
  // Whole minutes, with the rest cut off: at an interval of 60, an elapsed 59 minutes 59 seconds
  // counts as 59 and is not yet due. After the clock was set back the count can be negative, which
  // is not due either.
  const int64_t minutes = elapsed.total_microseconds() / 60000000;
  return minutes >= 0 && minutes >= static_cast<int64_t>(interval);
}

void SubscriptionRecord::onSubscriptionsRetrieved(const IoTurn&, bool tavor, bool quendral,
                                                  bool tolmir) {
  ENGINE_LOG(info) << "Received subscription status from Kolvast, tavor: " << (tavor ? 1 : 0)
                   << ", quendral: " << (quendral ? 1 : 0) << ", tolmir: " << (tolmir ? 1 : 0);
  // One lock covers flags, home and save, so readers never see a mix of old and new flags.
  MutexLock lock(mMutex);
  // Set on success only; a failed request does not push the next one back.
  mLastSubscriptionUpdate = now();
  mHasTavorSubscription = tavor;
  mHasQuendralSubscription = quendral;
  mHasTolmirSubscription = tolmir;
  const ServiceEndpoints endpoints = Config::getEndpoints();
  mCustomerId = endpoints.customerId;
  mMarketplaceId = endpoints.marketplaceId;
  mMusicTerritory = endpoints.musicTerritory;
  save();
}

// The flags stay as they were, so the last known status goes on being reported.
void SubscriptionRecord::onSubscriptionsFailed(Error error) {
  ENGINE_LOG(error) << "Error fetching customer subscription status: " << error;
}

// All three parts must be present and the marketplace must be a supported one. An unsupported
// marketplace counts as unknown, so syncCustomerHome asks for the home again, and with an empty
// supported list no home is ever known.
bool SubscriptionRecord::isCustomerHomeKnownInConfig() const {
  const ServiceEndpoints endpoints = Config::getEndpoints();
  if (endpoints.customerId.empty() || endpoints.marketplaceId.empty() ||
      endpoints.musicTerritory.empty()) {
    return false;
  }
  const std::vector<std::string> supported = Config::getSupportedMarketplaceIds();
  return std::find(supported.begin(), supported.end(), endpoints.marketplaceId) != supported.end();
}

void SubscriptionRecord::updateServiceConfig(HomeUpdate update) {
  ENGINE_LOG(debug) << "Updating service config with customer subscription information";
  ServiceEndpoints endpoints = Config::getEndpoints();
  {
    MutexLock lock(mMutex);
    // A record saved before any sync holds empty strings; after a load they
    // must not wipe the home the host gave, or a host without credentials
    // could never play again.
    const bool all = update == HomeUpdate::kAll;
    if (all || !mCustomerId.empty()) endpoints.customerId = mCustomerId;
    if (all || !mMarketplaceId.empty()) endpoints.marketplaceId = mMarketplaceId;
    if (all || !mMusicTerritory.empty()) endpoints.musicTerritory = mMusicTerritory;
  }
  // Called with mMutex released, so code that Config runs in response can take the lock.
  Config::setVexlConfig(endpoints);
}

// Does not save, since that would write a blank record back into the store just purged.
void SubscriptionRecord::resetAfterPurge() {
  MutexLock lock(mMutex);
  mHasTavorSubscription = false;
  mHasQuendralSubscription = false;
  mHasTolmirSubscription = false;
  mCustomerId.clear();
  mMarketplaceId.clear();
  mMusicTerritory.clear();
}

// ---------------------------------------------------------------------------
// Tiers

bool SubscriptionRecord::hasTavor() {
  MutexLock lock(mMutex);
  return mHasTavorSubscription;
}

bool SubscriptionRecord::hasQuendral() {
  MutexLock lock(mMutex);
  return mHasQuendralSubscription;
}

bool SubscriptionRecord::hasTolmir() {
  MutexLock lock(mMutex);
  return mHasTolmirSubscription;
}

// Changes all three flags under one lock with one save. The time of the last update stays
// untouched, so a later sync can replace these values with the service's.
void SubscriptionRecord::setBenefits(bool tavor, bool quendral, bool tolmir) {
  MutexLock lock(mMutex);
  mHasTavorSubscription = tavor;
  mHasQuendralSubscription = quendral;
  mHasTolmirSubscription = tolmir;
  save();
}

// Changes one flag but saves the whole record; the two setters below do the same.
void SubscriptionRecord::setTavor(bool value) {
  MutexLock lock(mMutex);
  mHasTavorSubscription = value;
  save();
}

void SubscriptionRecord::setQuendral(bool value) {
  MutexLock lock(mMutex);
  mHasQuendralSubscription = value;
  save();
}

void SubscriptionRecord::setTolmir(bool value) {
  MutexLock lock(mMutex);
  mHasTolmirSubscription = value;
  save();
}

// ---------------------------------------------------------------------------
// The stored form and the store's notifications

template <typename Archive>
void SubscriptionRecord::serialize(Archive& archive, const unsigned int version) {
  // Serves both reading and writing, so the order here is the stored order. Version 0 holds two
  // flags, version 1 adds the home and version 2 the third flag; a new field belongs at the end
  // behind a higher version. Reading version 1 leaves mHasTolmirSubscription at the value it had.
  archive& mHasTavorSubscription& mHasQuendralSubscription;
  if (version >= 1) archive& mCustomerId& mMarketplaceId& mMusicTerritory;
  if (version >= 2) archive& mHasTolmirSubscription;
}

// Takes no lock itself: the setters and onSubscriptionsRetrieved call save with mMutex held.
void SubscriptionRecord::serialize(StorageItem& item) { writeArchive(item, *this); }

// Held for the whole read, so other threads never see a half-loaded record.
void SubscriptionRecord::deserialize(const StorageItem& item) {
  MutexLock lock(mMutex);
  readArchive(item, *this);
}

void SubscriptionRecord::onLoaded() {
  ENGINE_LOG(info) << "The data was loaded successfully";
  // Comes before endRead and the signal, so that waiting callbacks and listeners already find the
  // stored home in Config.
  updateServiceConfig(HomeUpdate::kNonEmptyOnly);
  endRead();
  mCustomerInfoLoadedSignal();
}

void SubscriptionRecord::onLoadFailed() {
  ENGINE_LOG(error) << "The data was loaded with an error";
  endRead();
  // Fires after a failure too: it tells that the read is over, not that data arrived. Config is
  // left alone on this path.
  mCustomerInfoLoadedSignal();
}

void SubscriptionRecord::onNothingStored() {
  // No record yet (a first run): the customer home stays as configured.
  ENGINE_LOG(info) << "The data was loaded with an error";
  endRead();
  mCustomerInfoLoadedSignal();
}

bool SubscriptionRecord::beginRead() {
  // Without a store no answer would come, and what waits would wait for good.
  if (!hasLocalStorage()) return false;
  MutexLock lock(mMutex);
  mReadPending = true;
  return true;
}

// Reached from every outcome of a read and when a record is replaced or dropped. Whichever call
// comes first takes the queue, so each callback runs once and a later call finds nothing to run.
void SubscriptionRecord::endRead() {
  std::vector<Callback> waiting;
  {
    MutexLock lock(mMutex);
    // Mark and queue change under one lock, so whenRead either joins the queue before the swap or
    // sees the mark cleared and runs its callback itself. None is left behind.
    mReadPending = false;
    waiting.swap(mAwaitingRead);
  }
  // Run with the lock released: they read the tiers.
  for (const Callback& callback : waiting) callback();
}

bool SubscriptionRecord::isReadPending() const {
  MutexLock lock(mMutex);
  return mReadPending;
}

void SubscriptionRecord::whenRead(Callback callback) {
  {
    MutexLock lock(mMutex);
    if (mReadPending) {
      mAwaitingRead.push_back(std::move(callback));
      return;
    }
  }
  // Runs outside the locked block, because the callback may call back into methods that take
  // mMutex.
  callback();
}

void SubscriptionRecord::onStored() { ENGINE_LOG(info) << "The data was stored"; }

// The flags in memory keep their new values; no retry starts here, so they reach the store with
// the next save that succeeds.
void SubscriptionRecord::onStoreFailed(const StorageIdentifier& identifier, const Error& error) {
  ENGINE_LOG(info) << "The data for " << identifier.getKey() << " could not be stored due to "
                   << error;
}

}  // namespace plenkor
