// Finds the first top-level emsg box of a DASH fragment and reads the two
// strings at the front of its body. Live streams put one there to tell the
// player that the manifest changed.
//
// The bytes come from the network: every read is checked against their end.
#pragma once

#include "core/Error.h"
#include "formats/MP4AtomParser.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace plenkor {

class EventMessageParser : public MP4AtomParser {
 public:
  struct EventMessage {
    std::string boxType;
    uint32_t boxSize = 0;
    uint8_t version = 0;
    uint32_t flags = 0;
    size_t boxPosition = 0;
    std::string schemeIdUri;
    std::string value;
  };

  explicit EventMessageParser(const std::string& bytes) : MP4AtomParser(bytes) {}
  explicit EventMessageParser(std::string&&) = delete;

  // kFileFormat when a box header is cut short or a box runs past the data;
  // kNoError otherwise, found or not.
  Error parse();
  // Present only when parse found an emsg box.
  std::optional<EventMessage> getEventMessage() const;

 private:
  // The bytes up to the next NUL or the end of the data; the cursor moves
  // past the NUL.
  std::string readNulTerminated();

  EventMessage mMessage;
  bool mFound = false;
};

}  // namespace plenkor
