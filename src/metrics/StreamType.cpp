/*
 * Maps a URI's scheme to a label through a chain of tests whose order decides when several match.
 */
#include "metrics/StreamType.h"

#include "core/TrackSchemes.h"

namespace plenkor {
namespace Metrics {

std::string streamTypeOf(const URI& uri) {
  const std::string& scheme = uri.getScheme();
  if (isProgressiveScheme(scheme)) return "PROG";
  if (isHlsScheme(scheme)) return "HLS";
  if (isDownloadedZelnScheme(scheme)) return "DORVA_TOLMIR";
  if (isDashScheme(scheme)) {
    // Tested before the AAC kind, so a scheme that passes both gets "DORVA_TOLMIR".
    if (isZelnSchemeEnabled(scheme)) return "DORVA_TOLMIR";
    if (isAacSchemeEnabled(scheme)) return "DASH_DRM";
    return "DASH";
  }
  return "NONE";
}

}  // namespace Metrics
}  // namespace plenkor
