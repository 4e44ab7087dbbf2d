/*
 * Keeps the built-in service URLs of each marketplace in a constant table and finds a row by
 * binary search on its id. Macros join region, host and country into string literals at compile
 * time, so rows hold plain pointers that stay valid for the whole run. Nothing here reads the
 * settings.
 */
#include "config/ServiceEndpoints.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace plenkor {

namespace {

// Regional front-ends serve vexl, nevrinV3, kolvast and vosk for every
// marketplace of their region; quol follows the region except for one
// marketplace with a front-end of its own; nevrinV2 and brivo live on hosts of
// individual countries. Deployments point these elsewhere through the
// "zarnel.endpoints.<marketplace>.<service>" settings.
#define PLENKOR_VEXL(region) "https://vexl." region ".plenkor.invalid"
#define PLENKOR_LIBRARY_V3(region) "https://library." region ".plenkor.invalid"
// The region is a path segment here, not part of the host: MKT-JP gets host label "playqueue-jp"
// and a path starting with "/apac/".
#define PLENKOR_QUOL(host, region) \
  "https://" host ".plenkor.invalid/" region "/api/quol/voiceenabled"
#define PLENKOR_KOLVAST(region) "https://accounts." region ".plenkor.invalid/api/"
#define PLENKOR_VOSK(region) "https://eligibility." region ".plenkor.invalid"
#define PLENKOR_LIBRARY_V2(country) "https://library-" country ".plenkor.invalid/2018-06-15"
#define PLENKOR_BRIVO(country) "https://audio-" country ".plenkor.invalid"

// The URLs must follow the order of the Service enum; a swap would still compile, as all are plain
// strings. brivo arrives as a finished URL, not a country, so that a row such as MKT-BR can pass
// "" for no endpoint.
#define PLENKOR_ROW(id, region, quolHost, libraryCountry, brivo)                                   \
  ServiceEndpoints::Marketplace {                                                                  \
    id, {                                                                                          \
      PLENKOR_VEXL(region), brivo, PLENKOR_LIBRARY_V2(libraryCountry), PLENKOR_LIBRARY_V3(region), \
          PLENKOR_QUOL(quolHost, region), PLENKOR_KOLVAST(region), PLENKOR_VOSK(region)            \
    }                                                                                              \
  }

// Ordered by byte-wise comparison of the ids.
constexpr std::array<ServiceEndpoints::Marketplace, 12> kMarketplaces = {{
    PLENKOR_ROW("MKT-AU", "apac", "playqueue", "au", PLENKOR_BRIVO("au")),
    PLENKOR_ROW("MKT-BR", "amer", "playqueue", "us", ""),
    PLENKOR_ROW("MKT-CA", "amer", "playqueue", "ca", PLENKOR_BRIVO("us")),
    PLENKOR_ROW("MKT-DE", "emea", "playqueue", "de", PLENKOR_BRIVO("de")),
    PLENKOR_ROW("MKT-ES", "emea", "playqueue", "es", PLENKOR_BRIVO("es")),
    PLENKOR_ROW("MKT-FR", "emea", "playqueue", "fr", PLENKOR_BRIVO("fr")),
    PLENKOR_ROW("MKT-GB", "emea", "playqueue", "gb", PLENKOR_BRIVO("gb")),
    PLENKOR_ROW("MKT-IN", "emea", "playqueue", "gb", ""),
    PLENKOR_ROW("MKT-IT", "emea", "playqueue", "it", PLENKOR_BRIVO("es")),
    PLENKOR_ROW("MKT-JP", "apac", "playqueue-jp", "jp", PLENKOR_BRIVO("jp")),
    PLENKOR_ROW("MKT-MX", "amer", "playqueue", "us", ""),
    PLENKOR_ROW("MKT-US", "amer", "playqueue", "us", PLENKOR_BRIVO("us")),
}};

#undef PLENKOR_ROW
#undef PLENKOR_BRIVO
#undef PLENKOR_LIBRARY_V2
#undef PLENKOR_VOSK
#undef PLENKOR_KOLVAST
#undef PLENKOR_QUOL
#undef PLENKOR_LIBRARY_V3
#undef PLENKOR_VEXL

// Indexed by Service, so the order must match the enum. The texts end settings keys, and renaming
// one would disconnect existing overrides.
constexpr std::array<const char*, ServiceEndpoints::kServiceCount> kServiceNames = {
    "vexl", "brivo", "nevrinV2", "nevrinV3", "quol", "kolvast", "vosk"};

bool idLess(const ServiceEndpoints::Marketplace& row, const std::string& id) {
  return std::strcmp(row.id, id.c_str()) < 0;
}

}  // namespace

// Parameters hide the members of the same name: code added to the body would see the moved-from
// strings unless it used this->.
ServiceEndpoints::ServiceEndpoints(std::string customerId, std::string deviceTypeId,
                                   std::string deviceId, std::string marketplaceId,
                                   std::string musicTerritory, std::string appVersion, bool flag)
    : customerId(std::move(customerId)),
      deviceTypeId(std::move(deviceTypeId)),
      deviceId(std::move(deviceId)),
      marketplaceId(std::move(marketplaceId)),
      musicTerritory(std::move(musicTerritory)),
      appVersion(std::move(appVersion)),
      flag(flag) {}

// Throws std::out_of_range for kServiceCount or anything beyond it.
const char* ServiceEndpoints::serviceName(Service service) {
  return kServiceNames.at(static_cast<size_t>(service));
}

// The row belongs to the static table, so callers must not free it. Matching is exact, case
// included.
const ServiceEndpoints::Marketplace* ServiceEndpoints::findMarketplace(
    const std::string& marketplaceId) {
  // An id with a NUL byte would otherwise compare equal to its prefix.
  if (marketplaceId.find('\0') != std::string::npos) return nullptr;
  // Yields the first row not below the id, which need not be a match: "MKT-CN" lands on MKT-DE and
  // "MKT-ZZ" on the end, hence both tests that follow. A row out of order could become unfindable.
  auto row = std::lower_bound(kMarketplaces.begin(), kMarketplaces.end(), marketplaceId, idLess);
  if (row == kMarketplaces.end() || marketplaceId != row->id) return nullptr;
  return &*row;
}

// Copies the ids in table order, which is ascending because the binary search depends on it.
std::vector<std::string> ServiceEndpoints::marketplaceIds() {
  std::vector<std::string> ids;
  ids.reserve(kMarketplaces.size());
  for (const Marketplace& row : kMarketplaces) ids.emplace_back(row.id);
  return ids;
}

}  // namespace plenkor
