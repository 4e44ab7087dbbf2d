/*
 * Builds the range an interrupted download asks for next and checks that the answer begins there.
 * Both directions read offsets through the same digit reader, which moves a position along the
 * text. Nothing is kept between calls.
 */
#include "network/ResumeRange.h"

#include <cctype>

namespace plenkor {
namespace Http {

namespace {

// Reads decimal digits at `pos`; false when there are none or they overflow.
bool readNumber(const std::string& text, size_t& pos, uint64_t& value) {
  const size_t start = pos;
  value = 0;
  while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
    const uint64_t digit = static_cast<uint64_t>(text[pos] - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently: after
    // 1844674407370955161 a digit 5 still fits 64 bits, a 6 does not.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
    ++pos;
  }
  return pos > start;
}

// The number after `prefix` at the start of `text`.
bool numberAfter(const std::string& text, const std::string& prefix, uint64_t& value) {
  if (text.compare(0, prefix.size(), prefix) != 0) return false;
  size_t pos = prefix.size();
  return readNumber(text, pos, value) && pos < text.size() && text[pos] == '-';
}

}  // namespace

bool answersFrom(const std::string& contentRange, const std::string& asked) {
  uint64_t answered = 0;
  uint64_t first = 0;
  return numberAfter(contentRange, "bytes ", answered) && numberAfter(asked, "bytes=", first) &&
         answered == first;
}

std::string resumedRange(const std::string* current, uint64_t received) {
  static const std::string kPrefix = "bytes=";
  uint64_t start = 0;
  std::string end;
  if (current != nullptr && current->compare(0, kPrefix.size(), kPrefix) == 0) {
    size_t pos = kPrefix.size();
    uint64_t first = 0;
    if (readNumber(*current, pos, first)) {
      start = first;
      uint64_t last = 0;
      size_t endPos = pos + 1;
      // The end is kept only when its digits close the value; otherwise the new range stays open.
      if (pos < current->size() && (*current)[pos] == '-' && readNumber(*current, endPos, last) &&
          endPos == current->size()) {
        end = std::to_string(last);
      }
    }
  }
  return kPrefix + std::to_string(start + received) + "-" + end;
}

}  // namespace Http
}  // namespace plenkor
