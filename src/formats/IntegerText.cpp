#include "formats/IntegerText.h"

#include <plenkor/DashMpd.h>

#include <algorithm>
#include <limits>

namespace plenkor::mpd {
namespace {

constexpr uint32_t kMinBase = 2;
constexpr uint32_t kMaxBase = 36;

bool isValidBase(uint32_t base) { return base >= kMinBase && base <= kMaxBase; }

// Digit value of c, or -1 when c is neither a decimal digit nor an ASCII letter.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return -1;
}

struct Magnitude {
  uint64_t value = 0;
  bool negative = false;
};

// The conversion shared by the four functions: sign, digits, 64-bit magnitude.
int32_t parseMagnitude(const char* begin, const char* end, uint32_t base, Magnitude* result) {
  if (begin == nullptr) return STATUS_NULL_ARG;
  if (end != nullptr && end < begin) return STATUS_INVALID_ARG;
  if (!isValidBase(base)) return STATUS_INVALID_BASE;

  const auto atEnd = [end](const char* p) { return end != nullptr ? p == end : *p == '\0'; };
  const char* p = begin;
  Magnitude m;
  if (!atEnd(p) && (*p == '+' || *p == '-')) {
    m.negative = *p == '-';
    ++p;
  }
  if (atEnd(p)) return STATUS_EMPTY_STRING;

  bool anyDigit = false;
  if (base == 10 && end != nullptr) {
    // The common case, without a multiply by a variable base: up to 19
    // decimal digits cannot overflow 64 bits, so only longer numbers pay
    // for the check.
    const char* const checkedFrom = end - p > 19 ? p + 19 : end;
    uint64_t value = 0;
    for (; p != checkedFrom; ++p) {
      const unsigned digit = static_cast<unsigned char>(*p) - static_cast<unsigned>('0');
      if (digit > 9) break;
      value = value * 10 + digit;
      anyDigit = true;
    }
    m.value = value;
  }
  for (; !atEnd(p); ++p) {
    if (*p == '\0') break;  // only reachable with an explicit end
    const int digit = digitValue(*p);
    if (digit < 0) return STATUS_INVALID_DIGIT;
    if (static_cast<uint32_t>(digit) >= base) return STATUS_INVALID_BASE;
    // Overflow checks without a division per digit: this runs for every
    // number of a manifest.
    uint64_t shifted = 0;
    if (__builtin_mul_overflow(m.value, static_cast<uint64_t>(base), &shifted) ||
        __builtin_add_overflow(shifted, static_cast<uint64_t>(digit), &m.value)) {
      return STATUS_INT_OVERFLOW;
    }
    anyDigit = true;
  }
  if (!anyDigit) return STATUS_EMPTY_STRING;
  *result = m;
  return STATUS_SUCCESS;
}

// Signed result for a magnitude whose limit is 2^(bits-1) when negative and
// 2^(bits-1) - 1 otherwise.
template <typename T>
int32_t toSigned(const char* begin, const char* end, uint32_t base, T* out) {
  if (out == nullptr) return STATUS_NULL_ARG;
  Magnitude m;
  const int32_t status = parseMagnitude(begin, end, base, &m);
  if (status != STATUS_SUCCESS) return status;
  const uint64_t positiveLimit = static_cast<uint64_t>(std::numeric_limits<T>::max());
  if (m.negative) {
    if (m.value > positiveLimit + 1) return STATUS_INT_OVERFLOW;
    // Two's complement negation in the unsigned domain, then narrowed.
    *out = static_cast<T>(static_cast<int64_t>(0 - m.value));
  } else {
    if (m.value > positiveLimit) return STATUS_INT_OVERFLOW;
    *out = static_cast<T>(m.value);
  }
  return STATUS_SUCCESS;
}

template <typename T>
int32_t toUnsigned(const char* begin, const char* end, uint32_t base, T* out) {
  if (out == nullptr) return STATUS_NULL_ARG;
  Magnitude m;
  const int32_t status = parseMagnitude(begin, end, base, &m);
  if (status != STATUS_SUCCESS) return status;
  if (m.negative) return STATUS_INVALID_DIGIT;
  if (m.value > std::numeric_limits<T>::max()) return STATUS_INT_OVERFLOW;
  *out = static_cast<T>(m.value);
  return STATUS_SUCCESS;
}

}  // namespace

int32_t strtoi32(const char* begin, const char* end, uint32_t base, int32_t* out) {
  return toSigned(begin, end, base, out);
}

int32_t strtoi64(const char* begin, const char* end, uint32_t base, int64_t* out) {
  return toSigned(begin, end, base, out);
}

int32_t strtoui32(const char* begin, const char* end, uint32_t base, uint32_t* out) {
  return toUnsigned(begin, end, base, out);
}

int32_t strtoui64(const char* begin, const char* end, uint32_t base, uint64_t* out) {
  return toUnsigned(begin, end, base, out);
}

int32_t ulltostr(uint64_t value, char* buffer, uint32_t size, uint32_t base, uint32_t* length) {
  if (buffer == nullptr) return STATUS_NULL_ARG;
  if (size < 2) return STATUS_BUFFER_TOO_SMALL;
  if (!isValidBase(base)) return STATUS_INVALID_BASE;

  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  uint32_t count = 0;
  if (value == 0) {
    buffer[count++] = '0';
  } else {
    for (; value != 0; value /= base) {
      if (count == size - 1) return STATUS_BUFFER_TOO_SMALL;
      buffer[count++] = kDigits[value % base];
    }
    std::reverse(buffer, buffer + count);
  }
  buffer[count] = '\0';
  if (length != nullptr) *length = count;
  return STATUS_SUCCESS;
}

int32_t ultostr(uint32_t value, char* buffer, uint32_t size, uint32_t base, uint32_t* length) {
  return ulltostr(value, buffer, size, base, length);
}

}  // namespace plenkor::mpd
