// Reads a track's gapless-playback parameters from the "com.tolvane.music"
// freeform metadata items of its MP4 initialisation data. Parses at
// construction; an item whose text does not convert makes the constructor
// throw boost::bad_lexical_cast, and its callers decide what that means.
// readGaplessInfo is the decision of the track builders.
#pragma once

#include "core/URI.h"
#include "decode/GaplessInfo.h"
#include "formats/IlstMetadataParser.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {

class GaplessInfoParser : public IlstMetadataParser {
 public:
  explicit GaplessInfoParser(const std::string& bytes);
  explicit GaplessInfoParser(const std::vector<uint8_t>& bytes);

  std::shared_ptr<GaplessInfo> getGaplessInfo() const { return mGaplessInfo; }

  // The first item of each name fills its field; a missing one leaves 0.
  static std::shared_ptr<GaplessInfo> parseGaplessInfo(const std::vector<IlstItem>& items);

  // The gapless data of a track's initialisation segment. An item that does
  // not convert leaves the track without gapless data (logged) rather than
  // without its segment: the build must complete.
  static std::shared_ptr<GaplessInfo> readGaplessInfo(const std::string& segment,
                                                      const URI& trackUri);

 private:
  std::shared_ptr<GaplessInfo> mGaplessInfo;
};

}  // namespace plenkor
