// The references of a segment index (sidx) box, read from the bytes that a
// manifest's indexRange names: each one a byte range of the file and a span
// of presentation time. The bytes come from the network: every size and
// count is checked against them, and an index the engine cannot play from
// (cut short, hierarchical, without references) is refused with its reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {

struct SegmentIndexReference {
  // Inclusive offsets in the file.
  uint64_t firstByte = 0;
  uint64_t lastByte = 0;
  // In the index's timescale.
  uint64_t startTime = 0;
  uint64_t duration = 0;
};

struct SegmentIndex {
  uint32_t timescale = 0;
  std::vector<SegmentIndexReference> references;
};

struct SegmentIndexReading {
  std::optional<SegmentIndex> index;
  // Why there is none.
  std::string problem;
};

// `bytes` begin at byte `fileOffset` of the file and start with the box.
SegmentIndexReading readSegmentIndex(const std::string& bytes, uint64_t fileOffset);

}  // namespace plenkor
