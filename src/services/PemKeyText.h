// Turns a bare Base64 RSA private key, as a host may supply its signing key,
// into the PEM block the cryptographic library reads. A key that already
// carries the PEM header is used as it stands. Neither the key nor the
// wrapped text is ever logged.
#pragma once

#include <string>

namespace plenkor {

extern const char kPemRsaPrivateKeyHeader[];
extern const char kPemRsaPrivateKeyFooter[];

// True when the text begins with the header line, byte for byte.
bool hasPemHeader(const std::string& key);
// The header line, the key in lines of 64 characters (the last may be
// shorter), each ending in "\n", and the footer line.
std::string wrapPem(const std::string& key);

}  // namespace plenkor
