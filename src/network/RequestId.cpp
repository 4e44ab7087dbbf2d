/*
 * Draws random identifiers and writes them as text. Without random bytes an exception leaves
 * newRequestId, so no partly filled identifier gets out.
 */
#include "network/RequestId.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace plenkor {
namespace Http {

namespace {

void fillRandom(uint8_t* out, size_t size) {
  size_t filled = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on behind what is already filled.
  while (filled < size) {
    ssize_t got = ::getrandom(out + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    filled += static_cast<size_t>(got);
  }
}

}  // namespace

RequestId newRequestId() {
  RequestId id;
  fillRandom(id.data(), id.size());
  // The masks keep the remaining random bits: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF in
  // byte 8.
  id[6] = static_cast<uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);
  return id;
}

std::string toString(const RequestId& id) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[id[i] >> 4]);
    text.push_back(kDigits[id[i] & 0x0F]);
  }
  return text;
}

std::string newRequestIdText() { return toString(newRequestId()); }

}  // namespace Http
}  // namespace plenkor
