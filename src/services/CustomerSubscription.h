// The process-wide knowledge of the signed-in customer: the three
// subscription tiers (TAVOR, QUENDRAL, TOLMIR) and the customer's home
// (customer id, marketplace id, music territory).
//
// The tiers are kept across restarts in a store of their own under the
// engine's storage folder; the home is refreshed from the account service on
// the IO thread and written into the settings store's service record, so
// endpoint selection and request bodies follow the customer's marketplace.
//
// Every operation is static and may be called from any thread. Apart from
// initialize and isInitialized, each works on its own reference to the
// record and, when there is none, logs its message and does nothing (the
// queries answer false).
#pragma once

#include "core/Clock.h"
#include "core/Error.h"

#include <filesystem>
#include <functional>

namespace boost {
namespace posix_time {
class ptime;
}  // namespace posix_time
}  // namespace boost

namespace plenkor {

class CustomerSubscription {
 public:
  class CustomerSubscriptionImpl;

  using Callback = std::function<void()>;
  using SyncFailedCallback = std::function<void(const Error&)>;

  // Creates the record on the root's "Customer" sub-folder, with its own
  // database there, and makes it the process-wide one (a previous record
  // loses the front's reference). Subscribes to credential changes and posts
  // one subscription sync. Loads nothing. The record reads the UTC wall time,
  // to the second, from `clock`, which must outlive it.
  static void initialize(const std::filesystem::path& rootFolder,
                         const Clock& clock = systemClock());
  static bool isInitialized();

  // Reads the stored record; the info-loaded callbacks follow on the IO
  // thread whether it was found or not.
  static void load();
  // Destroys the stored data, resets the tiers, empties the customer home in
  // the settings and drops the record.
  static void clear();
  // Closes the record's store and drops the record; nothing is saved.
  static void shutdown();

  static bool hasTavorSubscription();
  static bool hasQuendralSubscription();
  static bool hasTolmirSubscription();
  // True when the settings store holds a customer id, a supported
  // marketplace and a territory.
  static bool isCustomerHomeKnown();

  // Each sets the tier(s) and saves the record.
  static void setCustomerBenefits(bool tavor, bool quendral, bool tolmir);
  static void updateTavorSubscriptionStatus(bool value);
  static void updateQuendralSubscriptionStatus(bool value);
  static void updateTolmirSubscriptionStatus(bool value);

  // Connected for the record's life; each runs on the thread that raises it
  // (the IO thread): callers that need another thread wrap the function.
  static void registerCustomerHomeCallback(Callback callback);
  static void registerCustomerInfoLoadedCallback(Callback callback);
  static void registerCustomerHomeSyncFailedCallback(SyncFailedCallback callback);

  // Posted to the IO thread. A home sync finds the home in the settings, or
  // asks the account service when credentials are installed; a subscription
  // sync asks for the tiers once the update interval has passed.
  static void syncCustomerHome();
  static void syncCustomerSubscriptions();

  // Runs the callback once the stored record has been read (found, missing
  // or unreadable): at once when it has been, when no read is under way or
  // when there is no record; otherwise on the IO thread as the read ends, or
  // at shutdown, clear or a new initialize. Until then the tiers read as
  // none, so what the tiers decide waits for the read this way.
  static void whenStoredRecordRead(Callback callback);
  // False while such a read is under way.
  static bool isStoredRecordRead();

  CustomerSubscription() = delete;
};

}  // namespace plenkor
