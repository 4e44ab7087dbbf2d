#include "formats/IsoDuration.h"

#include <limits>

namespace plenkor::mpd {
namespace {

struct Designator {
  char letter;
  uint64_t milliseconds;
};

// Searched from the current position onwards, so an "M" means months before
// any of W, D, H or "T" has been read and minutes after.
constexpr Designator kDesignators[] = {
    {'Y', 31536000000ull},  // 365 days
    {'M', 2678400000ull},   // 31 days
    {'W', 604800000ull},   {'D', 86400000ull}, {'H', 3600000ull}, {'M', 60000ull}, {'S', 1000ull},
};
constexpr size_t kHourPosition = 4;
constexpr size_t kDesignatorCount = sizeof(kDesignators) / sizeof(kDesignators[0]);

// Fraction digits beyond this many cannot change a whole millisecond for any
// designator's worth; they still count when deciding whether a part is zero.
constexpr int kMaxFractionDigits = 18;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A number "digits[.digits]": the whole part, and the fraction as an integer
// scaled by 10^fractionDigits.
struct DecimalNumber {
  uint64_t whole = 0;
  bool wholeOverflow = false;
  uint64_t fraction = 0;
  uint64_t fractionScale = 1;
  bool nonzero = false;
};

// Reads a number at *pos; an absent number reads as 0.
bool readNumber(const char* text, size_t length, size_t* pos, DecimalNumber* number) {
  size_t p = *pos;
  bool wholeDigits = false;
  for (; p < length && isDigit(text[p]); ++p) {
    const uint64_t digit = static_cast<uint64_t>(text[p] - '0');
    wholeDigits = true;
    number->nonzero |= digit != 0;
    if (number->whole > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      number->wholeOverflow = true;
    } else {
      number->whole = number->whole * 10 + digit;
    }
  }
  if (p < length && (text[p] == '.' || text[p] == ',')) {
    if (!wholeDigits) return false;
    ++p;
    if (p >= length || !isDigit(text[p])) return false;
    for (int kept = 0; p < length && isDigit(text[p]); ++p) {
      const uint64_t digit = static_cast<uint64_t>(text[p] - '0');
      number->nonzero |= digit != 0;
      if (kept < kMaxFractionDigits) {
        number->fraction = number->fraction * 10 + digit;
        number->fractionScale *= 10;
        ++kept;
      }
    }
  }
  *pos = p;
  return true;
}

// number x worth, truncated towards zero; false when it does not fit in 64 bits.
bool scale(const DecimalNumber& number, uint64_t worth, uint64_t* product) {
  if (number.wholeOverflow) return false;
  using Wide = unsigned __int128;
  const Wide whole = static_cast<Wide>(number.whole) * worth;
  const Wide fraction = static_cast<Wide>(number.fraction) * worth / number.fractionScale;
  const Wide total = whole + fraction;
  if (total > std::numeric_limits<uint64_t>::max()) return false;
  *product = static_cast<uint64_t>(total);
  return true;
}

}  // namespace

bool parseIsoDuration(const char* text, size_t length, uint64_t* milliseconds) {
  if (text == nullptr || length == 0 || text[0] != 'P') return false;
  size_t pos = 1;
  size_t designatorPosition = 0;
  bool timeSeen = false;
  uint64_t total = 0;
  while (pos < length) {
    if (text[pos] == 'T') {
      if (timeSeen) return false;
      timeSeen = true;
      ++pos;
      designatorPosition = kHourPosition;
    }
    DecimalNumber number;
    if (!readNumber(text, length, &pos, &number)) return false;
    if (pos >= length) return false;
    const char letter = text[pos++];
    size_t found = designatorPosition;
    while (found < kDesignatorCount && kDesignators[found].letter != letter) ++found;
    if (found == kDesignatorCount) return false;
    designatorPosition = found;

    uint64_t product = 0;
    if (!scale(number, kDesignators[found].milliseconds, &product)) return false;
    if (product == 0 && number.nonzero) return false;  // a part below one millisecond
    if (product > std::numeric_limits<uint64_t>::max() - total) return false;
    total += product;
  }
  // 2^64 - 1 marks failure for callers that keep the value, so it is never a result.
  if (total == std::numeric_limits<uint64_t>::max()) return false;
  *milliseconds = total;
  return true;
}

}  // namespace plenkor::mpd
