// The MPD reader's attribute readers that are more than a line: diagnostics,
// encoded-list text, ISO 8601 durations and byte ranges.
#include "formats/DashMpdParserInternal.h"

#include <cstdarg>
#include <string>

#include "formats/IsoDuration.h"
#include "formats/ManifestDiagnostics.h"

namespace plenkor::mpd::reader {
namespace {

bool isTrimmedSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Reads the decimal digits from p on, up to end or the first other
// character. Answers where they stop, or null when there are none or more
// than 19 (which could overflow and are left to the general conversion).
const char* readPlainDecimal(const char* p, const char* end, uint64_t* out) {
  constexpr ptrdiff_t kSafeDigits = 19;
  const char* const limit = end - p > kSafeDigits ? p + kSafeDigits : end;
  const char* const start = p;
  uint64_t value = 0;
  for (; p != limit; ++p) {
    const unsigned digit = static_cast<unsigned char>(*p) - static_cast<unsigned>('0');
    if (digit > 9) break;
    value = value * 10 + digit;
  }
  if (p == start || (p == limit && limit != end && static_cast<unsigned>(*p - '0') <= 9))
    return nullptr;
  *out = value;
  return p;
}

}  // namespace

void report(const char* function, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = formatManifestDiagnostic(format, args);
  va_end(args);
  logManifestDiagnostic(function, text);
}

bool appendEncoded(char** buffer, uint32_t* capacity, uint32_t* length, const char* text,
                   size_t size) {
  while (size > 0 && isTrimmedSpace(text[0])) {
    ++text;
    --size;
  }
  while (size > 0 && isTrimmedSpace(text[size - 1])) --size;
  if (size == 0) return true;
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  if (size > kMax - *length) return false;
  const uint32_t needed = *length + static_cast<uint32_t>(size);
  if (needed > *capacity) {
    const uint64_t doubled = static_cast<uint64_t>(*capacity) * 2;
    const uint32_t grown =
        static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(doubled, needed), kMax));
    void* resized = std::realloc(*buffer, grown);
    if (resized == nullptr) return false;
    *buffer = static_cast<char*>(resized);
    *capacity = grown;
  }
  std::memcpy(*buffer + *length, text, size);
  *length = needed;
  return true;
}

int32_t readDuration(const char* function, const Attribute& attribute, const char* failureFormat,
                     uint64_t* out) {
  if (!parseIsoDuration(attribute.value, attribute.length, out)) {
    report(function, failureFormat, printableLength(attribute.length), attribute.value);
    return STATUS_MPD_INVALID_VALUE;
  }
  return STATUS_SUCCESS;
}

int32_t parseByteRange(const Attribute& attribute, MpdMediaRange* out) {
  if (attribute.length > kMaxByteRangeLength) return STATUS_RANGE_TOO_LONG;
  // Every segment of a list has a range, so the usual form (digits, "-",
  // digits) is read in one pass; anything else takes the general
  // conversions, which tell what is wrong with it.
  MpdMediaRange plain{};
  const char* afterFirst = readPlainDecimal(attribute.value, attribute.end(), &plain.first);
  if (afterFirst != nullptr && afterFirst != attribute.end() && *afterFirst == '-' &&
      readPlainDecimal(afterFirst + 1, attribute.end(), &plain.last) == attribute.end()) {
    if (plain.first >= plain.last) return STATUS_RANGE_NOT_ASCENDING;
    *out = plain;
    return STATUS_SUCCESS;
  }
  const char* separator =
      static_cast<const char*>(std::memchr(attribute.value, '-', attribute.length));
  if (separator == nullptr) return STATUS_RANGE_NO_SEPARATOR;
  if (separator == attribute.value) return STATUS_RANGE_MALFORMED;
  MpdMediaRange range{};
  int32_t status = strtoui64(attribute.value, separator, kDecimal, &range.first);
  if (status != STATUS_SUCCESS) return status;
  status = strtoui64(separator + 1, attribute.end(), kDecimal, &range.last);
  if (status != STATUS_SUCCESS) return status;
  if (range.first >= range.last) return STATUS_RANGE_NOT_ASCENDING;
  *out = range;
  return STATUS_SUCCESS;
}

}  // namespace plenkor::mpd::reader
