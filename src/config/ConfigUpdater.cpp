#include "config/ConfigUpdater.h"

namespace plenkor {

// Without a remote-configuration client there is nothing to query: no sync is
// scheduled, none can be running, and the identity has nowhere to go.

void ConfigUpdater::setClientAttributes(const ClientInfo& /*clientInfo*/,
                                        const std::string& /*customerId*/,
                                        const std::string& /*deviceTypeId*/,
                                        const std::string& /*deviceId*/,
                                        const std::string& /*marketplaceId*/,
                                        const std::string& /*musicTerritory*/) {}

void ConfigUpdater::start() {}

void ConfigUpdater::stop() {}

}  // namespace plenkor
