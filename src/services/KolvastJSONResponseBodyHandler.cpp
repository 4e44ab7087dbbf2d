/*
 * Gives the service base class this service's two log words and the operation's name.
 */
#include "services/KolvastJSONResponseBodyHandler.h"

namespace plenkor {

KolvastJSONResponseBodyHandler::KolvastJSONResponseBodyHandler(const std::string& apiName)
    : ServiceJSONResponseBodyHandler({"Kolvast", "Service"}, apiName) {}

}  // namespace plenkor
