/*
 * Holds the one definition of the HttpClientFactory destructor, defaulted outside its class.
 */
#include <plenkor/HttpClientFactory.h>

namespace plenkor {

HttpClientFactory::~HttpClientFactory() = default;

}  // namespace plenkor
