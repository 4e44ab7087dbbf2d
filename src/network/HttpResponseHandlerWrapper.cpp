/*
 * Defines the names a transport passes to onError. HttpResponseHandlerAdapter compares them by
 * value, and a name equal to none of them leaves the plain kNetworkRequestFailed.
 */
#include <plenkor/HttpResponseHandlerWrapper.h>

namespace plenkor {

const std::string HttpResponseHandlerWrapper::TIMEOUT = "kHttpRequestTimeout";
const std::string HttpResponseHandlerWrapper::CANCELLED = "kHttpRequestCancelled";
const std::string HttpResponseHandlerWrapper::CONNECTIONLOST = "kHttpConnectionLost";
const std::string HttpResponseHandlerWrapper::UNKNOWNHOST = "kUnknownHost";
const std::string HttpResponseHandlerWrapper::BADURL = "kBadUrl";

HttpResponseHandlerWrapper::~HttpResponseHandlerWrapper() = default;

}  // namespace plenkor
