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

  // Drops the record.
  static void shutdown();

  // The folder the record is kept in.
  const std::filesystem::path& getFolder() const { return mFolder; }

  CustomerSubscription(const CustomerSubscription&) = delete;
  CustomerSubscription& operator=(const CustomerSubscription&) = delete;

 private:
  explicit CustomerSubscription(std::filesystem::path folder);

  std::filesystem::path mFolder;
  Callback mCustomerHomeCallback;
  Callback mCustomerInfoLoadedCallback;
  SyncFailedCallback mCustomerHomeSyncFailedCallback;
};

}  // namespace plenkor
