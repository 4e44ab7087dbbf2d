// What a protected track's initialisation segment declares about its
// samples: the scheme of its 'schm' box and the defaults of its 'tenc' box
// (the size of the per-sample IVs in each fragment's 'senc', or the constant
// IV every sample uses, and the 'cbcs' pattern).
#pragma once

#include "core/Error.h"
#include "formats/SampleScheme.h"

#include <cstdint>
#include <optional>
#include <string>

namespace plenkor {

struct TrackEncryption {
  SampleScheme scheme;
  // 0, 8 or 16; 0 when every sample uses `constantIV`.
  uint8_t perSampleIVSize = 8;
  std::string constantIV;
};

struct TrackEncryptionRead {
  Error error = Error(Error::kNoError);
  std::optional<TrackEncryption> encryption;
};

// What the first sample entry of the first track declares. No encryption
// and kNoError for a clear sample entry or bytes without a movie box;
// kFileFormat for damaged protection boxes; kDRMDecryptionFailed for a
// scheme other than 'cenc' and 'cbcs'.
TrackEncryptionRead readTrackEncryption(const std::string& initSegment);

}  // namespace plenkor
