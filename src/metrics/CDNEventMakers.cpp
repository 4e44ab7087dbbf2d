/*
 * Builds the CDN metrics records for both request kinds, so that a caller passes only the URI and
 * the outcome and never spells the kind itself. Each maker hands its arguments to the matching
 * event constructor, which derives the event name from the URI's scheme and fills the slots. The
 * event is returned by value; reporting it is left to the caller.
 */
#include "metrics/CDNEventMakers.h"

namespace plenkor {

namespace {

// Sent as "flexStr2" of the records, so a changed spelling changes the reported data.
const char kFragmentRequest[] = "Fragment";
const char kManifestRequest[] = "Manifest";

}  // namespace

CDNRequestFailedEvent makeFragmentCDNRequestFailedEvent(const URI& uri, const Error& error) {
  return CDNRequestFailedEvent(uri, kFragmentRequest, error);
}

CDNResponseStatusEvent makeFragmentCDNResponseStatusEvent(const URI& uri,
                                                          const Http::Response& response) {
  return CDNResponseStatusEvent(uri, kFragmentRequest, response);
}

CDNTransferEvent makeFragmentCDNTransferEvent(const URI& uri, const Http::Response& response,
                                              const std::string& cdnType) {
  return CDNTransferEvent(uri, kFragmentRequest, response, cdnType);
}

CDNRequestFailedEvent makeManifestCDNRequestFailedEvent(const URI& uri, const Error& error) {
  return CDNRequestFailedEvent(uri, kManifestRequest, error);
}

CDNResponseStatusEvent makeManifestCDNResponseStatusEvent(const URI& uri,
                                                          const Http::Response& response) {
  return CDNResponseStatusEvent(uri, kManifestRequest, response);
}

CDNTransferEvent makeManifestCDNTransferEvent(const URI& uri, const Http::Response& response,
                                              const std::string& cdnType) {
  return CDNTransferEvent(uri, kManifestRequest, response, cdnType);
}

}  // namespace plenkor
