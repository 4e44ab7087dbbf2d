// Why an exchange of the HTTP transport ended without a complete response.
#pragma once

#include <string>

namespace plenkor {

struct TransportFailure {
  enum class Kind {
    kTimeout,         // nothing received for the configured time, or no connection in time
    kConnectionLost,  // the peer closed or reset the connection mid-exchange
    kCancelled,       // the exchange was stopped from our side
    kBadUrl,          // the URL could not be used (malformed or not http/https)
    kUnknownHost,     // the host name (or the proxy's) did not resolve
    kConnectFailed,   // no connection could be made
    kTls,             // the TLS handshake failed or the peer was not trusted
    kOther,
  };

  Kind kind = Kind::kOther;
  // The transport library's own number for the failure.
  int code = 0;
  std::string description;
  // A time-out because the body came too slowly to arrive by its deadline.
  bool hopelessPace = false;
};

}  // namespace plenkor
