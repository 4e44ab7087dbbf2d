#include "formats/EventMessageParser.h"

namespace plenkor {

Error EventMessageParser::parse() {
  Error error = findAtom("emsg");
  if (error.isError()) return error;
  if (isAtEnd()) return Error(Error::kNoError);

  mFound = true;
  const size_t boxStart = getCursor();
  // findAtom stops at a matching type even when fewer than 12 bytes follow;
  // the version and flags are then read as far as the data goes.
  uint32_t size = 0;
  readUint32(size);
  const std::string type = readAtomType();
  uint32_t versionAndFlags = 0;
  if (!readUint32(versionAndFlags)) setCursor(getDataSize());

  mMessage.boxType = type;
  mMessage.boxSize = size;
  mMessage.version = static_cast<uint8_t>(versionAndFlags >> 24);
  mMessage.flags = versionAndFlags & 0xFFFFFFu;
  mMessage.boxPosition = boxStart;
  mMessage.schemeIdUri = readNulTerminated();
  mMessage.value = readNulTerminated();
  return Error(Error::kNoError);
}

std::optional<EventMessageParser::EventMessage> EventMessageParser::getEventMessage() const {
  if (!mFound) return std::nullopt;
  return mMessage;
}

std::string EventMessageParser::readNulTerminated() {
  const size_t begin = getCursor();
  size_t end = begin;
  while (end < getDataSize() && getData()[end] != 0) ++end;
  std::string text(reinterpret_cast<const char*>(getData()) + begin, end - begin);
  setCursor(end < getDataSize() ? end + 1 : end);
  return text;
}

}  // namespace plenkor
