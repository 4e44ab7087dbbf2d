// The count of batch rewrites against the metrics store's write buffer.
#include "services/NevrinMetricsReporterWriteBuffer.h"

namespace plenkor {

bool NevrinMetricsReporterWriteBuffer::countWrite(uint64_t bytes) {
  mBytesSinceWrite += bytes;
  if (mBytesSinceWrite < mBoundBytes) return false;
  mBytesSinceWrite = 0;
  return true;
}

}  // namespace plenkor
