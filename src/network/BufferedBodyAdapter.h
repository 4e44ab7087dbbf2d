// Coalesces small body chunks into blocks of at least the body buffer size.
#pragma once

#include "network/BufferedBodyHandler.h"
#include "network/ResponseHandler.h"

#include <memory>
#include <string>

namespace plenkor {
namespace Http {

// Downloads and fragment storage write what they receive; they should see few
// large blocks instead of many small network reads.
class BufferedBodyAdapter : public ResponseHandler {
 public:
  explicit BufferedBodyAdapter(const std::shared_ptr<BufferedBodyHandler>& handler);

  void onHeaders(const Request& request, const HeaderMap& headers) override;
  void onComplete(const Request& request, const Response& response) override;
  void onBodyStart(const Request& request) override;
  void onData(const Request& request, const ByteRange& bytes) override;
  void onProgress(const Request& request, uint64_t first, uint64_t second, uint64_t third) override;

 private:
  void forwardBuffer(const Request& request);

  std::string mBuffer;
  std::shared_ptr<BufferedBodyHandler> mHandler;
};

}  // namespace Http
}  // namespace plenkor
