// Gathers the whole body and hands it over with the completion.
#pragma once

#include "network/ResponseBodyHandler.h"
#include "network/ResponseHandler.h"

#include <memory>
#include <string>

namespace plenkor {
namespace Http {

class ResponseBodyAdapter : public ResponseHandler {
 public:
  explicit ResponseBodyAdapter(const std::shared_ptr<ResponseBodyHandler>& handler);

  void onHeaders(const Request& request, const HeaderMap& headers) override;
  void onComplete(const Request& request, const Response& response) override;
  void onBodyStart(const Request& request) override;
  void onData(const Request& request, const ByteRange& bytes) override;
  void onProgress(const Request& request, uint64_t first, uint64_t second, uint64_t third) override;

 private:
  std::string mBody;
  std::shared_ptr<ResponseBodyHandler> mHandler;
};

}  // namespace Http
}  // namespace plenkor
