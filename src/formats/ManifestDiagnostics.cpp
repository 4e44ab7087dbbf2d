/*
 * Writes one manifest message to the log, led by its function's name.
 */
#include "formats/ManifestDiagnostics.h"

#include "core/Log.h"

namespace plenkor {

void logManifestDiagnostic(const char* function, const std::string& text) {
  ENGINE_LOG(warning) << function << "(): " << text;
}

}  // namespace plenkor
