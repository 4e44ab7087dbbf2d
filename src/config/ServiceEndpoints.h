// The client's identity with the resolved endpoint and target-value prefix of
// each web service.
//
// The settings store keeps one record, rebuilds its endpoints after every
// settings load and identity change (Config::update) and hands out copies
// (Config::getEndpoints); the service clients work on those copies.
#pragma once

#include "core/URI.h"

#include <array>
#include <string>
#include <vector>

namespace plenkor {

struct ServiceEndpoints {
  // The web services that have one URL per marketplace, in table order.
  enum Service { kVexl, kBrivo, kNevrinV2, kNevrinV3, kQuol, kKolvast, kVosk, kServiceCount };

  // One row of the built-in table; an empty URL means the service has no
  // endpoint in that marketplace.
  struct Marketplace {
    const char* id;
    std::array<const char*, kServiceCount> urls;
  };

  // Sent by the service clients as their client identifier; their agent text
  // is this, "/" and the application version.
  static constexpr const char* kClientName = "Zarnel";

  ServiceEndpoints() = default;
  // The identity alone: endpoints and prefixes empty, append flag false.
  ServiceEndpoints(std::string customerId, std::string deviceTypeId, std::string deviceId,
                   std::string marketplaceId, std::string musicTerritory, std::string appVersion,
                   bool flag);

  // The settings key suffix of a service: "vexl", "brivo", ...
  static const char* serviceName(Service service);
  // The table row of a marketplace, or null when it is not supported.
  static const Marketplace* findMarketplace(const std::string& marketplaceId);
  // Every supported marketplace id, in ascending byte order.
  static std::vector<std::string> marketplaceIds();

  // Identity: the first five go to the remote-configuration service.
  std::string customerId;
  std::string deviceTypeId;
  std::string deviceId;
  std::string marketplaceId;
  std::string musicTerritory;
  std::string appVersion;

  URI vexlEndpoint;
  // Whether the vexl client appends the operation name to the endpoint path.
  bool appendMethodNameToEndpoint = false;
  std::string vexlTargetValuePrefix;
  URI brivoEndpoint;
  std::string brivoTargetValuePrefix;
  URI nevrinV2Endpoint;
  std::string nevrinV2TargetValuePrefix;
  URI nevrinV3Endpoint;
  std::string nevrinV3TargetValuePrefix;
  URI quolEndpoint;
  std::string quolTargetValuePrefix;
  // The account service: per marketplace, and one global front-end.
  URI kolvastEndpoint;
  std::string kolvastTargetValuePrefix;
  URI kolvastGlobalEndpoint;
  std::string kolvastGlobalTargetValuePrefix;
  URI voskEndpoint;
  std::string voskTargetValuePrefix;

  // Copied from the host's locator-service configuration; the store does not
  // read it.
  bool flag = false;
};

}  // namespace plenkor
