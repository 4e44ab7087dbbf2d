// Media spoilt on purpose, byte by byte: the top-level MP4 boxes of a file's
// bytes, and bytes made random, all of a file's or only its audio, so that
// the container stays readable and what it carries does not decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace plenkor {
namespace test {

// The top-level MP4 boxes of `bytes` of one type, as (offset, size).
std::vector<std::pair<size_t, size_t>> topLevelBoxes(const std::string& bytes, const char* type);

// The bytes in [from, to) replaced by random ones drawn from `seed`.
void randomise(std::string& bytes, size_t from, size_t to, uint32_t seed);

// The payload of every TS packet of the segment that starts no PES packet
// made random: the packets, their PES headers and the audio's framing stay
// where they were, what they carry does not decode.
void randomiseTsPayload(std::string& bytes, uint32_t seed);

}  // namespace test
}  // namespace plenkor
