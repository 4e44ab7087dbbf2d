// The request record that the engine hands to a host-supplied HTTP transport.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace plenkor {

// The engine sends GET, POST and HEAD (the last only to read a server's
// clock from its Date header); a HEAD answer's body is ignored.
enum HttpMethod : int32_t {
  kGet = 0,
  kPost = 1,
  kHead = 2,
};

// Built afresh for every attempt and copied by value into the task that calls
// the host.
struct HttpRequest {
  // Scheme, "://", host, path and query, exactly as the engine's URI prints.
  std::string url;
  HttpMethod method = kGet;
  // Header name to its values in the order they were added. Names are taken
  // as they are: "Accept" and "accept" are two entries.
  std::unordered_map<std::string, std::vector<std::string>> headers;
  std::vector<uint8_t> body;
  // Canonical 36-character lower-case UUID text; the same for every attempt
  // of one request and the key of HttpClient::cancel.
  std::string requestId;
};

}  // namespace plenkor
