// The stream-type label of a track URI, as metrics attributes carry it.
#pragma once

#include "core/URI.h"

#include <string>

namespace plenkor {
namespace Metrics {

// By the URI's scheme, first match: progressive "PROG", HLS "HLS", downloaded
// catalogue items "DORVA_TOLMIR", DASH "DORVA_TOLMIR" for catalogue items,
// "DASH_DRM" for the encrypted AAC kind and "DASH" for the other DASH kinds;
// anything else "NONE".
std::string streamTypeOf(const URI& uri);

}  // namespace Metrics
}  // namespace plenkor
