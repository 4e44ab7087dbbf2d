/*
 * Turns a fragment locator into an HTTP GET whose response handler parses the segment and reports
 * to the caller's callbacks. The builder and the key store are made once per loader and handed to
 * each handler, so timeline and keys carry over from one segment to the next.
 */
#include "formats/HLSFragmentLoader.h"

#include "formats/HLSFragmentBuilder.h"
#include "formats/HLSFragmentResponseHandler.h"
#include "formats/HlsSegmentKeys.h"
#include "formats/MediaRequest.h"
#include "network/RequestFront.h"

#include <string>
#include <utility>

namespace plenkor {

HLSFragmentLoader::HLSFragmentLoader()
    : mFragmentBuilder(std::make_shared<HLSFragmentBuilder>()),
      mKeys(std::make_shared<HlsSegmentKeys>()) {}

HLSFragmentLoader::~HLSFragmentLoader() = default;

Http::Request HLSFragmentLoader::makeRequest(const FragmentLocator& locator) const {
  Http::Request request = createMediaRequest(locator);
  // The controller or the reader tells what a failed segment becomes.
  request.setFailureToldByCaller();
  return request;
}

Http::Request HLSFragmentLoader::load(const FragmentLocator& locator, SuccessCallback onLoaded,
                                      FailureCallback onFailed,
                                      std::unique_ptr<Http::RetryPolicy> retryPolicy) {
  const Http::Request request = makeRequest(locator);
  // The handler shares ownership of the builder and the keys, so a response that arrives after the
  // loader is gone can still be parsed.
  auto handler = std::make_shared<HLSFragmentResponseHandler>(
      mFragmentBuilder, locator, std::move(onLoaded), std::move(onFailed), mKeys);
  Http::get(request, std::static_pointer_cast<Http::ResponseBodyHandler>(handler),
            Http::kRequestIdHeader, std::move(retryPolicy));
  // The same request object that was sent, so its id matches the transfer in flight.
  return request;
}

}  // namespace plenkor
