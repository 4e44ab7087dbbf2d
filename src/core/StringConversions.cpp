/*
 * Strict UTF-8 decoding into UTF-16 code units, and ASCII-only lowercasing. The decoder takes one
 * sequence per loop pass: the lead byte fixes the length, the first bits and the smallest
 * permitted value, then continuation bytes are folded in six bits at a time. The result is
 * range-checked before it is written, and a fault anywhere throws, so partial text is never
 * returned.
 */
#include "core/StringConversions.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace plenkor {

namespace {

[[noreturn]] void badConversion() { throw std::range_error("bad conversion"); }

}  // namespace

std::u16string utf8ToWideString(const std::string& utf8) {
  std::u16string wide;
  // No sequence yields more UTF-16 units than it has bytes, so this reservation is enough.
  wide.reserve(utf8.size());
  const size_t size = utf8.size();
  size_t i = 0;
  while (i < size) {
    const unsigned char lead = static_cast<unsigned char>(utf8[i]);
    if (lead < 0x80) {
      wide.push_back(static_cast<char16_t>(lead));
      ++i;
      continue;
    }
    size_t length;
    char32_t value;
    char32_t minimum;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      value = lead & 0x1F;
      minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      value = lead & 0x0F;
      minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      value = lead & 0x07;
      minimum = 0x10000;
    } else {
      badConversion();  // continuation byte, C0/C1 overlong lead or F5..FF
    }
    // Catches a sequence cut off by the end of the input before the loop below would read past it.
    if (size - i < length) badConversion();
    for (size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(utf8[i + k]);
      if ((next & 0xC0) != 0x80) badConversion();
      value = (value << 6) | (next & 0x3F);
    }
    // E0 80 80 passes the byte checks but decodes to 0, below the 0x800 minimum for three bytes.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      badConversion();
    }
    if (value >= 0x10000) {
      // U+1F600 leaves 0xF600 here, which splits into D83D and DE00.
      value -= 0x10000;
      wide.push_back(static_cast<char16_t>(0xD800 + (value >> 10)));
      wide.push_back(static_cast<char16_t>(0xDC00 + (value & 0x3FF)));
    } else {
      wide.push_back(static_cast<char16_t>(value));
    }
    i += length;
  }
  return wide;
}

std::string asciiLowered(std::string text) {
  // The unsigned char parameter keeps bytes from 0x80 up from going negative; they pass through
  // unchanged.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
  });
  return text;
}

}  // namespace plenkor
