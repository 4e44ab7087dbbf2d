/*
 * Gives the optional callbacks empty bodies, so a handler overrides just the reports it needs.
 */
#include "network/ResponseHandler.h"

namespace plenkor {
namespace Http {

void ResponseHandler::onStatus(const Request&, uint16_t) {}

void ResponseHandler::onHeaders(const Request&, const HeaderMap&) {}

void ResponseHandler::onProgress(const Request&, uint64_t, uint64_t, uint64_t) {}

}  // namespace Http
}  // namespace plenkor
