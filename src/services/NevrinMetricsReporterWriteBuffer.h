// How much of the metrics store's write buffer the reporter's batch writes
// have filled since it was last written out. Each added event rewrites its
// whole batch, and the buffer would otherwise keep every rewrite in memory:
// past the bound the reporter has the buffer written to the store's files.
#pragma once

#include <cstdint>

namespace plenkor {

class NevrinMetricsReporterWriteBuffer {
 public:
  explicit NevrinMetricsReporterWriteBuffer(uint64_t boundBytes) : mBoundBytes(boundBytes) {}

  // Counts a rewrite of a batch; true, and the count starts again, when the
  // rewrites since the last time reach the bound.
  bool countWrite(uint64_t bytes);

 private:
  const uint64_t mBoundBytes;
  uint64_t mBytesSinceWrite = 0;
};

}  // namespace plenkor
