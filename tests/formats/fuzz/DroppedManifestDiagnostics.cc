// The manifest fuzzer links the parser's sources without the engine's log:
// its diagnostics are dropped.
#include "formats/ManifestDiagnostics.h"

namespace plenkor {

void logManifestDiagnostic(const char* /*function*/, const std::string& /*text*/) {}

}  // namespace plenkor
