// The callback interface through which a host transport reports an exchange.
#pragma once

#include <plenkor/Export.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace plenkor {

// Implemented by the engine, driven by the host. For one attempt the calls
// come in this order: status code, headers, body start, any number of data
// chunks, then exactly one of onFinished or onError. Calls before the final
// one may be left out. The calls of one exchange must not overlap: the engine
// takes no lock.
class PLENKOR_EXPORT HttpResponseHandlerWrapper {
 public:
  // Failure names a transport passes to onError (compared as whole,
  // case-sensitive strings); any other text counts as an unspecified network
  // failure.
  static const std::string TIMEOUT;         // "kHttpRequestTimeout"
  static const std::string CANCELLED;       // "kHttpRequestCancelled"
  static const std::string CONNECTIONLOST;  // "kHttpConnectionLost"
  static const std::string UNKNOWNHOST;     // "kUnknownHost"
  static const std::string BADURL;          // "kBadUrl"

  virtual ~HttpResponseHandlerWrapper();

  // 206 marks the exchange as partial content.
  virtual void onStatusCode(int status) = 0;
  virtual void onHeaders(
      const std::unordered_map<std::string, std::vector<std::string>>& headers) = 0;
  virtual void onBodyStart() = 0;
  // `data` refers to the address of the chunk's first byte; the engine does
  // not keep it after the call returns.
  virtual void onData(const uint8_t* const& data, int length) = 0;
  virtual void onFinished() = 0;
  virtual void onError(const std::string& name) = 0;
  // The chunk size the engine prefers; chunks of any size are accepted.
  virtual int bodyDataBufferSize() = 0;
};

}  // namespace plenkor
