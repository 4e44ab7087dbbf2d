// Judgements both download transfers (DASH and single file) make alike.
#pragma once

#include <cstdint>
#include <optional>

#include "network/HeaderMap.h"
#include "network/Request.h"

namespace plenkor {
namespace DownloadTransferRules {

// The first byte a request asks for: the number after "bytes=" of its first
// "Range" header; 0 when it has none or it cannot be read.
uint64_t requestedRangeStart(const Http::Request& request);

// A request that asks for bytes from a position above 0 was answered without
// a "Content-Range": the server ignored the range and sends the file from its
// first byte. Appending that body after the bytes already kept would corrupt
// the download.
bool rangeIgnored(const Http::Request& request, const Http::HeaderMap& headers);

// done * 100 / total, truncated toward zero; nullopt for a total of 0 or a
// quotient that is not finite or does not fit in 32 bits.
std::optional<uint32_t> wholePercent(uint64_t done, uint64_t total);

// The whole percent the host is told (0 where wholePercent has none); nullopt,
// after an error line, for one above 100.
std::optional<float> reportablePercent(uint64_t done, uint64_t total);

// Whole megabytes of a storage setting as bytes: a negative figure counts as
// 0, one too large for 64 bits as the largest value.
uint64_t megabytesToBytes(int64_t megabytes);

}  // namespace DownloadTransferRules
}  // namespace plenkor
