/*
 * Wraps the caller's body handler in an adapter, so that the client deals with one kind of handler
 * however the caller wants its body. The functions differ only in the client call and the adapter
 * they pick. Since they return nothing, an outcome reaches the caller through its handler alone.
 */
#include "network/RequestFront.h"

#include "network/BufferedBodyAdapter.h"
#include "network/Client.h"
#include "network/ResponseBodyAdapter.h"

#include <utility>

namespace plenkor {
namespace Http {

// The handler's type selects between the two overloads, so a bare nullptr would not compile. The
// policy is moved on because a unique_ptr cannot be copied.
void get(const Request& request, const std::shared_ptr<BufferedBodyHandler>& handler,
         const std::string& requestIdHeaderName, std::unique_ptr<RetryPolicy> policy) {
  Client::get(request, std::make_shared<BufferedBodyAdapter>(handler), requestIdHeaderName,
              std::move(policy));
}

void get(const Request& request, const std::shared_ptr<ResponseBodyHandler>& handler,
         const std::string& requestIdHeaderName, std::unique_ptr<RetryPolicy> policy) {
  Client::get(request, std::make_shared<ResponseBodyAdapter>(handler), requestIdHeaderName,
              std::move(policy));
}

void post(const Request& request, const std::shared_ptr<ResponseBodyHandler>& handler,
          const std::string& requestIdHeaderName, std::unique_ptr<RetryPolicy> policy) {
  Client::post(request, std::make_shared<ResponseBodyAdapter>(handler), requestIdHeaderName,
               std::move(policy));
}

void head(const Request& request, const std::shared_ptr<ResponseBodyHandler>& handler,
          const std::string& requestIdHeaderName, std::unique_ptr<RetryPolicy> policy) {
  Client::head(request, std::make_shared<ResponseBodyAdapter>(handler), requestIdHeaderName,
               std::move(policy));
}

// RequestTask knows a download by its non-empty path and works on its own copy of the request, so
// the path must be set before this call.
void download(const Request& request, const std::shared_ptr<BufferedBodyHandler>& handler,
              const std::string& requestIdHeaderName, std::unique_ptr<RetryPolicy> policy) {
  Client::download(request, std::make_shared<BufferedBodyAdapter>(handler), requestIdHeaderName,
                   std::move(policy));
}

}  // namespace Http
}  // namespace plenkor
