// The customer subscription record behind the CustomerSubscription front:
// a persisted object (key Customer.Subscription.Storage in its own database)
// holding the tiers and the customer home as last copied from the settings.
//
// The syncs, the benefits results and every store notification run on the IO
// thread; the home results move themselves there. The flags and strings are
// guarded by mMutex; the pending mark and the last update time belong to the
// IO thread.
#pragma once

#include "core/Error.h"
#include "core/Mutex.h"
#include "core/Sequence.h"
#include "services/CustomerSubscription.h"
#include "storage/StorageObject.h"

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/tracking.hpp>
#include <boost/serialization/version.hpp>
#include <boost/signals2/signal.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace boost {
namespace serialization {
class access;
}  // namespace serialization
}  // namespace boost

namespace plenkor {

class Connection;

class CustomerSubscription::CustomerSubscriptionImpl : public StorageObject {
 public:
  // The class version every save writes.
  static constexpr unsigned int kClassVersion = 2;

  // Opens the record's database in `folder` (which must exist).
  CustomerSubscriptionImpl(const std::filesystem::path& folder, const Clock& clock);
  ~CustomerSubscriptionImpl() override;

  // Wiring done once after creation: credential changes start home syncs,
  // every known home starts a subscription sync, and one is posted now.
  void start();

  void deserialize(const StorageItem& item) override;
  // Called by save, which this record makes only with mMutex held.
  void serialize(StorageItem& item) override PLENKOR_REQUIRES(mMutex);
  void onLoaded() override;
  void onLoadFailed() override;
  void onNothingStored() override;
  void onStored() override;
  void onStoreFailed(const StorageIdentifier& identifier, const Error& error) override;

  // The steps of the IO sequence, which keeps the sync's pending mark and
  // the time of the last update.
  void syncCustomerHome(const IoTurn&) PLENKOR_REQUIRES(IoSequence::current);
  void syncCustomerSubscriptions(const IoTurn&) PLENKOR_REQUIRES(IoSequence::current);
  void onCustomerHomeRetrieved(const IoTurn&, std::string marketplaceId, std::string musicTerritory,
                               std::string customerId) PLENKOR_REQUIRES(IoSequence::current);
  void onCustomerHomeFailed(const IoTurn&, Error error) PLENKOR_REQUIRES(IoSequence::current);
  void onSubscriptionsRetrieved(const IoTurn&, bool tavor, bool quendral, bool tolmir)
      PLENKOR_REQUIRES(IoSequence::current);
  void onSubscriptionsFailed(Error error);

  bool isSubscriptionUpdateDue() PLENKOR_REQUIRES(IoSequence::current);
  bool isCustomerHomeKnownInConfig() const;

  // Which settings fields the record's strings are written into.
  enum class HomeUpdate {
    kNonEmptyOnly,  // after a load: an empty stored value keeps the setting
    kAll,           // after clear: empty values empty the settings
  };
  void updateServiceConfig(HomeUpdate update);

  // A read of the stored record is under way: true when one has been
  // marked, false (nothing marked) when the record has no store to read.
  bool beginRead();
  // The read has ended, or will not end any more: runs what waited for it.
  void endRead();
  // Runs the callback at once, or after the read under way (see above).
  void whenRead(Callback callback);
  bool isReadPending() const;

  // Resets the tiers and strings after the database has been destroyed.
  void resetAfterPurge();

  bool hasTavor();
  bool hasQuendral();
  bool hasTolmir();
  // Each holds mMutex across the change and the save.
  void setBenefits(bool tavor, bool quendral, bool tolmir);
  void setTavor(bool value);
  void setQuendral(bool value);
  void setTolmir(bool value);

  // A boost::signals2 signal keeps its own lock for connects and emissions.
  boost::signals2::signal<void()> mCustomerInfoLoadedSignal
      PLENKOR_NOT_GUARDED("a signals2 signal locks itself");
  boost::signals2::signal<void()> mCustomerHomeSignal
      PLENKOR_NOT_GUARDED("a signals2 signal locks itself");
  boost::signals2::signal<void(const Error&)> mCustomerHomeSyncFailedSignal
      PLENKOR_NOT_GUARDED("a signals2 signal locks itself");

 private:
  friend class boost::serialization::access;

  // Writing always gives the current version; reading takes the fields the
  // stored version holds and leaves the others as they are.
  template <typename Archive>
  void serialize(Archive& archive, unsigned int version) PLENKOR_REQUIRES(mMutex);

  boost::posix_time::ptime now() const;
  std::shared_ptr<CustomerSubscriptionImpl> self();

  const Clock& mClock;
  // Written under mMutex with the subscriptions, but read and written on the
  // IO sequence only.
  boost::posix_time::ptime mLastSubscriptionUpdate PLENKOR_GUARDED_BY(IoSequence::current);
  bool mCustomerHomeSyncPending PLENKOR_GUARDED_BY(IoSequence::current) = false;
  // Held across a change and its save; the save's store notifications only
  // log, and the settings are written after it is released.
  mutable Mutex mMutex;
  bool mHasTavorSubscription PLENKOR_GUARDED_BY(mMutex) = false;
  bool mHasQuendralSubscription PLENKOR_GUARDED_BY(mMutex) = false;
  bool mHasTolmirSubscription PLENKOR_GUARDED_BY(mMutex) = false;
  std::string mCustomerId PLENKOR_GUARDED_BY(mMutex);
  std::string mMarketplaceId PLENKOR_GUARDED_BY(mMutex);
  std::string mMusicTerritory PLENKOR_GUARDED_BY(mMutex);
  // A read of the stored record under way, and what waits for its end.
  bool mReadPending PLENKOR_GUARDED_BY(mMutex) = false;
  std::vector<Callback> mAwaitingRead PLENKOR_GUARDED_BY(mMutex);
  std::shared_ptr<Connection> mAuthConfiguredConnection
      PLENKOR_NOT_GUARDED("only start and the destructor touch it");
};

}  // namespace plenkor

BOOST_CLASS_VERSION(plenkor::CustomerSubscription::CustomerSubscriptionImpl,
                    plenkor::CustomerSubscription::CustomerSubscriptionImpl::kClassVersion)
BOOST_CLASS_TRACKING(plenkor::CustomerSubscription::CustomerSubscriptionImpl,
                     boost::serialization::track_never)
