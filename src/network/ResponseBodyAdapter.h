// Gathers the whole body and hands it over with the completion.
#pragma once

#include "network/ResponseBodyHandler.h"
#include "network/ResponseHandler.h"

#include <cstdint>
#include <memory>
#include <string>

namespace plenkor {
namespace Http {

// The body is held in memory, so it is limited: past the limit the request is
// stopped and completes as a failure with an empty body.
class ResponseBodyAdapter : public ResponseHandler {
 public:
  // The limit from "zarnel.network.maxBufferedBodyBytes".
  explicit ResponseBodyAdapter(const std::shared_ptr<ResponseBodyHandler>& handler);
  ResponseBodyAdapter(const std::shared_ptr<ResponseBodyHandler>& handler, uint64_t maxBodyBytes);

  void onHeaders(const Request& request, const HeaderMap& headers) override;
  void onComplete(const Request& request, const Response& response) override;
  void onBodyStart(const Request& request) override;
  void onData(const Request& request, const ByteRange& bytes) override;
  void onProgress(const Request& request, uint64_t first, uint64_t second, uint64_t third) override;
  bool bodyIsWhole(const Request& request) const override;

 private:
  std::string mBody;
  std::shared_ptr<ResponseBodyHandler> mHandler;
  const uint64_t mMaxBodyBytes;
  // Set once the body passed the limit; the request is being stopped.
  bool mOverLimit = false;
};

}  // namespace Http
}  // namespace plenkor
