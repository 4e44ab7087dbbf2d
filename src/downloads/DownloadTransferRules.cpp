/*
 * Turns request headers, byte counts and settings into plain numbers for a transfer. rangeIgnored
 * builds on requestedRangeStart and reportablePercent on wholePercent, and in both pairs a value
 * that cannot be worked out counts as 0.
 */
#include "downloads/DownloadTransferRules.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <string>

#include "core/Log.h"

namespace plenkor {
namespace DownloadTransferRules {

uint64_t requestedRangeStart(const Http::Request& request) {
  static const std::string kPrefix = "bytes=";
  const auto found = request.headers().find("Range");
  if (found == request.headers().end()) return 0;
  const std::string& value = found->second;
  if (value.compare(0, kPrefix.size(), kPrefix) != 0) return 0;
  uint64_t start = 0;
  for (size_t pos = kPrefix.size(); pos < value.size(); ++pos) {
    const unsigned char c = static_cast<unsigned char>(value[pos]);
    // Stopping at the first non-digit makes "bytes=500-999" give 500 and "bytes=-500" give 0.
    if (!std::isdigit(c)) break;
    const uint64_t digit = c - '0';
    // Checked before the multiplication, because unsigned overflow would wrap to a wrong offset.
    if (start > (std::numeric_limits<uint64_t>::max() - digit) / 10) return 0;
    start = start * 10 + digit;
  }
  return start;
}

bool rangeIgnored(const Http::Request& request, const Http::HeaderMap& headers) {
  return requestedRangeStart(request) > 0 && headers.find("Content-Range") == headers.end();
}

std::optional<uint32_t> wholePercent(uint64_t done, uint64_t total) {
  if (total == 0) return std::nullopt;
  // Multiplying as double keeps done * 100 from wrapping in 64 bits; 2 of 3 gives 66.
  const double percent = std::trunc(static_cast<double>(done) * 100.0 / static_cast<double>(total));
  // Must precede the cast, which is undefined for a double outside the target's range.
  if (!std::isfinite(percent) || percent < 0.0 ||
      percent > static_cast<double>(std::numeric_limits<uint32_t>::max())) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(percent);
}

std::optional<float> reportablePercent(uint64_t done, uint64_t total) {
  const uint32_t percent = wholePercent(done, total).value_or(0);
  // Truncation comes first, so 201 of 200 still passes as 100, while 202 of 200 is refused as 101.
  if (percent > 100) {
    ENGINE_LOG(error) << "Trying to update client with wrong progress: " << percent;
    return std::nullopt;
  }
  return static_cast<float>(percent);
}

uint64_t megabytesToBytes(int64_t megabytes) {
  constexpr uint64_t kMiB = 1048576;
  if (megabytes <= 0) return 0;
  const auto value = static_cast<uint64_t>(megabytes);
  // Dividing the maximum tests for overflow without causing it.
  return value > std::numeric_limits<uint64_t>::max() / kMiB ? std::numeric_limits<uint64_t>::max()
                                                             : value * kMiB;
}

}  // namespace DownloadTransferRules
}  // namespace plenkor
