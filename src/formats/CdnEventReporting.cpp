/*
 * Turns the outcome of one transfer into at most one CDN metrics event and reports it. The two
 * public functions differ only in the factory they pick, which settles whether the fragment or the
 * manifest makers are used, and in where the fetch results come from. The shared function then
 * chooses the event from the error code first and the status second. Nothing is stored between
 * reports.
 */
#include "formats/CdnEventReporting.h"

#include "metrics/CDNEventMakers.h"
#include "metrics/Metrics.h"
#include "network/HttpFunctions.h"

#include <memory>

namespace plenkor {

namespace {

// Fixes the request kind that the CDN event makers write.
class CDNEventFactory {
 public:
  // Both implementations hand only result.error to the maker, so the status code is not passed
  // along for this event.
  virtual CDNRequestFailedEvent makeRequestFailedEvent(const TrackURI& uri,
                                                       const Http::Response& result) const = 0;
  virtual CDNResponseStatusEvent makeResponseStatusEvent(const TrackURI& uri,
                                                         const Http::Response& result) const = 0;
  // The cache status is an argument of this event alone; the other two are made without it.
  virtual CDNTransferEvent makeTransferEvent(const TrackURI& uri, const Http::Response& result,
                                             const std::string& cacheStatus) const = 0;
  virtual ~CDNEventFactory() = default;
};

class FragmentCDNEventFactory : public CDNEventFactory {
 public:
  CDNRequestFailedEvent makeRequestFailedEvent(const TrackURI& uri,
                                               const Http::Response& result) const override {
    return makeFragmentCDNRequestFailedEvent(uri.getURI(), result.error);
  }
  CDNResponseStatusEvent makeResponseStatusEvent(const TrackURI& uri,
                                                 const Http::Response& result) const override {
    return makeFragmentCDNResponseStatusEvent(uri.getURI(), result);
  }
  CDNTransferEvent makeTransferEvent(const TrackURI& uri, const Http::Response& result,
                                     const std::string& cacheStatus) const override {
    return makeFragmentCDNTransferEvent(uri.getURI(), result, cacheStatus);
  }
};

// Mirrors the fragment factory call for call. A new pure virtual in the base needs an override in
// both classes, or the temporaries made in the public functions no longer compile.
class ManifestCDNEventFactory : public CDNEventFactory {
 public:
  CDNRequestFailedEvent makeRequestFailedEvent(const TrackURI& uri,
                                               const Http::Response& result) const override {
    return makeManifestCDNRequestFailedEvent(uri.getURI(), result.error);
  }
  CDNResponseStatusEvent makeResponseStatusEvent(const TrackURI& uri,
                                                 const Http::Response& result) const override {
    return makeManifestCDNResponseStatusEvent(uri.getURI(), result);
  }
  CDNTransferEvent makeTransferEvent(const TrackURI& uri, const Http::Response& result,
                                     const std::string& cacheStatus) const override {
    return makeManifestCDNTransferEvent(uri.getURI(), result, cacheStatus);
  }
};

void reportCdnEvent(const TrackURI& uri, const Http::Response& result,
                    const CDNEventFactory& factory,
                    const TrackComponentFetchResults& fetchResults) {
  // The order of the tests matters: these two error codes give a failed-request event whatever
  // status code came with them, before success is considered.
  const Error::Code code = result.error.getCode();
  if (code == Error::kNetworkRequestFailed || code == Error::kPartialContentResponseFailed) {
    Metrics::report(factory.makeRequestFailedEvent(uri, result));
  } else if (Http::isSuccess(result.statusCode, result.error)) {
    // The fetch results are used only on this branch, for the name of their cache status.
    Metrics::report(factory.makeTransferEvent(uri, result, fetchResults.getCacheStatusName()));
  } else if (!result.error.isError()) {
    // Reached by a response that carries no error but whose status isSuccess did not accept.
    Metrics::report(factory.makeResponseStatusEvent(uri, result));
  }
  // Other transport errors produce no CDN event.
}

}  // namespace

void reportFragmentCdnEvent(const TrackURI& uri, const Http::Response& result,
                            const TrackComponentFetchResults& fetchResults) {
  // The temporary factory lives until this call returns, which is long enough because
  // reportCdnEvent uses the reference only during the call and does not keep it.
  reportCdnEvent(uri, result, FragmentCDNEventFactory(), fetchResults);
}

void reportManifestCdnEvent(const TrackURI& uri, const Http::Response& result) {
  // The caller has no fetch results to give for a manifest, so a default-constructed object fills
  // the parameter; it matters only if the transfer succeeded.
  reportCdnEvent(uri, result, ManifestCDNEventFactory(), TrackComponentFetchResults());
}

}  // namespace plenkor
