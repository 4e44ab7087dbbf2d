// Collects the freeform metadata items under moov.udta.meta.ilst whose
// namespace ("mean") equals a key. Parses at construction and never reports:
// after damaged input the items are those kept so far.
#pragma once

#include "formats/IlstItem.h"
#include "formats/MP4AtomParser.h"

#include <cstdint>
#include <string>
#include <vector>

namespace plenkor {

class IlstMetadataParser : public MP4AtomParser {
 public:
  IlstMetadataParser(const std::string& data, const std::string& key);
  IlstMetadataParser(const std::vector<uint8_t>& data, const std::string& key);
  IlstMetadataParser(std::string&&, const std::string&) = delete;
  IlstMetadataParser(std::vector<uint8_t>&&, const std::string&) = delete;

  const std::vector<IlstItem>& getItems() const { return mItems; }

 protected:
  Error parse();
  Error readItems();
  Error readFreeformItem();
  // The payload of the child box at the cursor, `headerLength` bytes after its
  // start; the cursor moves to the child's end.
  Error readChildPayload(uint32_t headerLength, std::string& payload);

  std::vector<IlstItem> mItems;
  std::string mKey;
};

}  // namespace plenkor
