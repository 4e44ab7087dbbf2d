#include "config/RemoteConfigManagerBuilder.h"

#include "config/Attributes.h"
#include "config/BelvoGenericMemoryStorage.h"
#include "config/ConfigurationFetcher.h"
#include "core/EngineVersion.h"

#include <memory>
#include <string>

namespace plenkor {

namespace {

// What the engine tells the service about itself; the client's own identity
// is added as custom attributes by the configuration updater.
class RemoteConfigAttributes : public Attributes {
 public:
  std::string getLocaleLanguage() override { return std::string(); }
  std::string getPlatform() override { return std::string(); }
  std::string getLocaleCountryCode() override { return std::string(); }
  std::string getApplicationIdentifier() override { return "com.tolvane.sondrelplayback"; }
  // The version the player reports; the host's own travels as "versionID".
  std::string getApplicationVersion() override { return kEngineVersion; }
};

}  // namespace

RemoteConfigManagerBuilder::RemoteConfigManagerBuilder() {
  withAttributes(std::make_shared<RemoteConfigAttributes>());
  withFetcher(std::make_shared<ConfigurationFetcher>());
  withStorage(std::make_shared<BelvoGenericMemoryStorage>());
}

RemoteConfigManagerBuilder::~RemoteConfigManagerBuilder() = default;

}  // namespace plenkor
