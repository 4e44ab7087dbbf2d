// Identifiers of requests and of their attempts.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace plenkor {
namespace Http {

// A version 4 UUID: 16 random bytes with the version and variant bits set.
using RequestId = std::array<uint8_t, 16>;

// Draws a fresh identifier from the system's random source.
RequestId newRequestId();

// The canonical 36-character lower-case text, groups of 8-4-4-4-12 hex digits.
std::string toString(const RequestId& id);

// A fresh identifier in its text form; every attempt of a request carries one.
std::string newRequestIdText();

}  // namespace Http
}  // namespace plenkor
