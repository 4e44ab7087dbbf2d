// libFuzzer entry for the MP4 box readers: every reader over the same bytes,
// every answer it gives read back, so that a read outside the data shows up
// under the sanitizers.
#include "formats/CencAtomParser.h"
#include "formats/IlstMetadataParser.h"
#include "formats/MP4AtomParser.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);

  plenkor::MP4AtomParser walker(bytes);
  if (!walker.moveToAtom("moov.udta.meta", "ilst").isError() && !walker.isAtEnd()) {
    walker.readAtomType();
  }
  walker.findAtomByPath("moof.traf", "trun");

  plenkor::IlstMetadataParser metadata(bytes, "com.apple.iTunes");
  size_t total = 0;
  for (const plenkor::IlstItem& item : metadata.getItems())
    total += item.name.size() + item.data.size();

  plenkor::CencAtomParser cenc(bytes);
  if (!cenc.parse().isError()) {
    // A run without per-sample entries may announce any count; reading a
    // bounded number of samples covers every path.
    const uint32_t count = std::min<uint32_t>(cenc.getSampleCount(), 1u << 12);
    uint64_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) sum += cenc.getSampleSize(i);
    if (cenc.hasSenc()) {
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* iv = cenc.getSampleIV(i);
        for (uint32_t b = 0; b < plenkor::CencAtomParser::kIVLength; ++b) sum += iv[b];
      }
    }
    total += static_cast<size_t>(sum & 1);
  }
  return total == static_cast<size_t>(-1) ? 1 : 0;
}
