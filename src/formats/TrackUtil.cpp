#include "formats/TrackUtil.h"

#include "core/Log.h"
#include "decode/FragmentLocator.h"
#include "formats/CencAtomParser.h"

namespace plenkor {
namespace TrackUtil {

CencParseResult parseCencData(const std::string& bytes, const FragmentLocator& locator) {
  CencAtomParser parser(bytes);
  const Error status = parser.parse();
  // Bytes that do not parse are told by whoever meets the error: as a
  // segment passed over, or the track's failure.
  if (status.isError()) {
    ENGINE_LOG(info) << "Failure parsing CENC data : " << status
                     << " for fragment: " << locator.index << " of track: " << locator.trackUri;
    return CencParseResult{false, status};
  }
  return CencParseResult{parser.hasSenc(), status};
}

}  // namespace TrackUtil
}  // namespace plenkor
