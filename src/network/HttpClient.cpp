/*
 * Holds the one definition of the HttpClient destructor, defaulted outside its class.
 */
#include <plenkor/HttpClient.h>

namespace plenkor {

HttpClient::~HttpClient() = default;

}  // namespace plenkor
