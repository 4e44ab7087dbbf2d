#include "network/ResponseBodyHandler.h"

namespace plenkor {
namespace Http {

void ResponseBodyHandler::onHeaders(const Request&, const HeaderMap&) {}

}  // namespace Http
}  // namespace plenkor
