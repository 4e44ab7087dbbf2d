// The entry through which engine components send their requests.
#pragma once

#include "network/BufferedBodyHandler.h"
#include "network/Request.h"
#include "network/ResponseBodyHandler.h"
#include "network/RetryPolicy.h"

#include <memory>
#include <string>

namespace plenkor {
namespace Http {

// Each puts the handler behind its body adapter and hands the request to the
// HTTP client; the call returns at once and keeps nothing. The policy's
// ownership passes to the client. The outcome arrives on the thread on which
// the transport reports.
void get(const Request& request, const std::shared_ptr<BufferedBodyHandler>& handler,
         const std::string& requestIdHeaderName, std::unique_ptr<RetryPolicy> policy);
void get(const Request& request, const std::shared_ptr<ResponseBodyHandler>& handler,
         const std::string& requestIdHeaderName, std::unique_ptr<RetryPolicy> policy);
void post(const Request& request, const std::shared_ptr<ResponseBodyHandler>& handler,
          const std::string& requestIdHeaderName, std::unique_ptr<RetryPolicy> policy);
// A HEAD: the handler's headers carry the answer, its body is empty.
void head(const Request& request, const std::shared_ptr<ResponseBodyHandler>& handler,
          const std::string& requestIdHeaderName, std::unique_ptr<RetryPolicy> policy);
// A GET; its request's download path makes retries resume it.
void download(const Request& request, const std::shared_ptr<BufferedBodyHandler>& handler,
              const std::string& requestIdHeaderName, std::unique_ptr<RetryPolicy> policy);

}  // namespace Http
}  // namespace plenkor
