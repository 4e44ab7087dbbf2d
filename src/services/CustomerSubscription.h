// The customer-subscription record: the customer's home (id, marketplace,
// territory) and subscription flags, stored under the engine's storage folder.
//
// Still to come with the account-service work: reading and writing the stored
// record, the customer-home synchronisation through the account service,
// clear, the customer benefits and the subscription tier. For now nothing is
// ever stored, so load finds "nothing stored" and reports it as loaded, and the
// customer home is what the host's locator-service configuration gave.
#pragma once

#include "core/Error.h"

#include <cstdint>
#include <filesystem>
#include <functional>

namespace plenkor {

class CustomerSubscription {
 public:
  using Callback = std::function<void()>;
  using SyncFailedCallback = std::function<void(const Error&)>;

  // Creates the process-wide record, kept under the root's "Customer"
  // sub-folder; one that exists is replaced. Any thread.
  static void initialize(const std::filesystem::path& rootFolder);
  static bool isInitialized();

  // Each runs on the thread that completes the work; callers that need
  // another thread wrap the function (the engine posts to the main pool).
  static void registerCustomerHomeCallback(Callback callback);
  static void registerCustomerInfoLoadedCallback(Callback callback);
  static void registerCustomerHomeSyncFailedCallback(SyncFailedCallback callback);

  // Loads the stored data, then runs the info-loaded callback.
  static void load();

  // Asks for the customer's home (customer id, marketplace, territory).
  // Exactly one of the home and sync-failed callbacks follows, when the
  // request completes through customerHomeSynced or customerHomeSyncFailed.
  // No account-service client exists yet, so no request goes out.
  static void syncCustomerHome();
  // Completion of a synchronisation: the settings store's service record now
  // holds the customer's home; runs the home callback.
  static void customerHomeSynced();
  // Completion of a synchronisation that failed; runs the sync-failed
  // callback with the error.
  static void customerHomeSyncFailed(const Error& error);

  // Deletes the stored data (none is stored yet).
  static void clear();
  // The three subscription flags, in this order.
  static void setCustomerBenefits(int32_t first, int32_t second, int32_t third);
  // The customer's tiers, the flags in that order; false without a record.
  static bool hasTavorSubscription();
  static bool hasQuendralSubscription();
  static bool hasTolmirSubscription();

  // Drops the record.
  static void shutdown();

  // The folder the record is kept in.
  const std::filesystem::path& getFolder() const { return mFolder; }

  CustomerSubscription(const CustomerSubscription&) = delete;
  CustomerSubscription& operator=(const CustomerSubscription&) = delete;

 private:
  explicit CustomerSubscription(std::filesystem::path folder);
  static bool hasBenefit(int index);

  std::filesystem::path mFolder;
  Callback mCustomerHomeCallback;
  Callback mCustomerInfoLoadedCallback;
  SyncFailedCallback mCustomerHomeSyncFailedCallback;
  int32_t mBenefits[3] = {0, 0, 0};
};

}  // namespace plenkor
