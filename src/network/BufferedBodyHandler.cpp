/*
 * Gives headers and progress empty defaults, so a handler overrides them only when needed.
 */
#include "network/BufferedBodyHandler.h"

namespace plenkor {
namespace Http {

void BufferedBodyHandler::onHeaders(const Request&, const HeaderMap&) {}

void BufferedBodyHandler::onProgress(const Request&, uint64_t, uint64_t, uint64_t) {}

}  // namespace Http
}  // namespace plenkor
