#include "network/ResponseBodyAdapter.h"

#include "core/Log.h"

namespace plenkor {
namespace Http {

ResponseBodyAdapter::ResponseBodyAdapter(const std::shared_ptr<ResponseBodyHandler>& handler)
    : mHandler(handler) {}

void ResponseBodyAdapter::onHeaders(const Request& request, const HeaderMap& headers) {
  for (const auto& header : headers) {
    // The service's own request ids tie our log to its log.
    if (header.first.find("RequestId") != std::string::npos) {
      ENGINE_LOG(info) << header.first << " : " << header.second << " to "
                       << request.uri().toString();
    }
  }
  mHandler->onHeaders(request, headers);
}

void ResponseBodyAdapter::onComplete(const Request& request, const Response& response) {
  mHandler->onBody(request, mBody);
  mHandler->onComplete(request, response);
}

void ResponseBodyAdapter::onBodyStart(const Request&) { mBody.clear(); }

void ResponseBodyAdapter::onData(const Request&, const ByteRange& bytes) {
  mBody.append(reinterpret_cast<const char*>(bytes.begin), bytes.size());
}

void ResponseBodyAdapter::onProgress(const Request&, uint64_t, uint64_t, uint64_t) {}

}  // namespace Http
}  // namespace plenkor
