// Reads a track's gapless-playback parameters from the "com.tolvane.music"
// freeform metadata items of its MP4 initialisation data. Parses at
// construction; an item whose text does not convert makes the constructor
// throw boost::bad_lexical_cast, and its callers decide what that means.
#pragma once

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

 private:
  std::shared_ptr<GaplessInfo> mGaplessInfo;
};

}  // namespace plenkor
