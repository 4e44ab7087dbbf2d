#include "network/RequestFront.h"

#include "network/BufferedBodyAdapter.h"
#include "network/Client.h"
#include "network/ResponseBodyAdapter.h"

namespace plenkor {
namespace Http {

void get(const Request& request, const std::shared_ptr<BufferedBodyHandler>& handler,
         const std::string& requestIdHeaderName, RetryPolicy* policy) {
  Client::get(request, std::make_shared<BufferedBodyAdapter>(handler), requestIdHeaderName, policy);
}

void get(const Request& request, const std::shared_ptr<ResponseBodyHandler>& handler,
         const std::string& requestIdHeaderName, RetryPolicy* policy) {
  Client::get(request, std::make_shared<ResponseBodyAdapter>(handler), requestIdHeaderName, policy);
}

void post(const Request& request, const std::shared_ptr<ResponseBodyHandler>& handler,
          const std::string& requestIdHeaderName, RetryPolicy* policy) {
  Client::post(request, std::make_shared<ResponseBodyAdapter>(handler), requestIdHeaderName,
               policy);
}

void head(const Request& request, const std::shared_ptr<ResponseBodyHandler>& handler,
          const std::string& requestIdHeaderName, RetryPolicy* policy) {
  Client::head(request, std::make_shared<ResponseBodyAdapter>(handler), requestIdHeaderName,
               policy);
}

void download(const Request& request, const std::shared_ptr<BufferedBodyHandler>& handler,
              const std::string& requestIdHeaderName, RetryPolicy* policy) {
  Client::download(request, std::make_shared<BufferedBodyAdapter>(handler), requestIdHeaderName,
                   policy);
}

}  // namespace Http
}  // namespace plenkor
