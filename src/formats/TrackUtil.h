// Whether a loaded DASH fragment carries Common Encryption sample data that
// its loader must have decrypted before the fragment is demuxed.
#pragma once

#include "core/Error.h"

#include <string>

namespace plenkor {

struct FragmentLocator;

struct CencParseResult {
  // The first track fragment holds a senc box; always false when status is
  // an error.
  bool hasSampleEncryption = false;
  Error status = Error(Error::kNoError);
};

namespace TrackUtil {

// Reads tfhd, trun and senc of moof.traf. A fragment without those boxes is
// clear (false, kNoError); damaged boxes and a senc whose sample count
// differs from the trun's are (false, kFileFormat), logged with the
// fragment's index and track. Never throws; keeps no state.
CencParseResult parseCencData(const std::string& bytes, const FragmentLocator& locator);

}  // namespace TrackUtil
}  // namespace plenkor
