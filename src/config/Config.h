// Process-wide settings store.
//
// One tree of text values, read from the host's JSON settings file, replaced
// whole by each received remote configuration and written back to the same
// file. Every setting is read where it is used, with `Config::get<T>` and a
// compiled-in default (the keys are listed in config/SettingsKeys.h), so a
// missing file leaves the engine on its defaults.
//
// Every operation is static and may be called from any thread, also before
// `initialize` and after `shutdown`: each works on its own reference to the
// store, so a late caller never reaches a destroyed one.
#pragma once

#include "core/Error.h"
#include "core/EventNames.h"

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace boost {
namespace posix_time {
class ptime;
}  // namespace posix_time
}  // namespace boost

namespace plenkor {

struct ClientInfo;
struct ServiceEndpoints;

class Config {
 public:
  // Published, with an empty value list, after every successful load
  // (ConfigModifiedEvent).
  static constexpr const char* ConfigModified = EventNames::kConfigConfigModified;
  // Published by the download coordinator when its configuration is set; the
  // store neither publishes nor subscribes to it.
  static constexpr const char* DownloadCoordinatorConfigSetEvent =
      EventNames::kConfigDownloadCoordinatorConfigSetEvent;
  // Top-level key: whole seconds since 1970-01-01 UTC at which the last remote
  // configuration was applied ("0" after a reset).
  static constexpr const char* kModifiedTimeKey = "belvo_retrieval_timestamp";

  // The types a setting can be read as.
  template <typename T>
  static constexpr bool isSettingType =
      std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, uint8_t> ||
      std::is_same_v<T, uint16_t> || std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t> ||
      std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t> || std::is_same_v<T, double>;

  // Creates the store unless one exists (a second call keeps its contents).
  static void initialize();
  static bool isInitialized();
  // Stops the configuration updater and drops the store.
  static void shutdown();

  // Replaces the settings with the file's (nothing merges); keeps the
  // previous settings when the file cannot be read or is not JSON. The path is
  // kept either way: received configurations are written there.
  static bool loadFromFile(const std::string& path);
  // Replaces the settings with a received configuration, stamps the modified
  // time and writes the settings file.
  static bool loadFromString(const std::string& configuration);
  static void writeToFile();

  // Not-a-date-time when no remote configuration was applied.
  static boost::posix_time::ptime getModifiedTime();
  static void resetModifiedTime();

  static void setStreamingConcurrencyCheck(bool enabled);
  static bool isStreamingConcurrencyCheckEnabled();
  static void setAuthStrategy(const int32_t& strategy);
  static int32_t getAuthStrategy();

  // Hands the client's identity to the configuration updater and starts it.
  static void startConfigUpdater(const ClientInfo& clientInfo, const ServiceEndpoints& endpoints);

  // Service endpoints (see ServiceEndpoints.h).
  // Re-resolves the record's endpoints and prefixes from the settings.
  static void update();
  // Replaces the whole record and resolves it; kUnknownMarketplace when the
  // vexl endpoint is still empty afterwards.
  static Error setVexlConfig(const ServiceEndpoints& endpoints);
  static ServiceEndpoints getEndpoints();
  // The built-in table's marketplace ids, ascending; works without a store.
  static std::vector<std::string> getSupportedMarketplaceIds();

  // The setting at the dotted key, or the default when there is no store, the
  // key is absent or its text does not convert to T. Never logs.
  template <typename T>
  static T get(const std::string& key, const T& defaultValue) {
    static_assert(isSettingType<T>, "not a type a setting can be read as");
    std::optional<T> value = read<T>(key, '.');
    return value ? *std::move(value) : defaultValue;
  }

  // The same read with an explicit path separator and no default: empty
  // exactly where `get` would return its default.
  template <typename T>
  static std::optional<T> getOptional(const std::string& key, char separator = '.') {
    static_assert(isSettingType<T>, "not a type a setting can be read as");
    return read<T>(key, separator);
  }

 private:
  class Store;

  // The store's value at the key, read with its locks held shared.
  template <typename T>
  static std::optional<T> read(const std::string& key, char separator);
};

}  // namespace plenkor
