// The base of every fragment loader: turns a FragmentLocator into a loaded
// Fragment and keeps the base URI of the manifest it serves.
//
// load() issues its request and returns at once; exactly one of the two
// callbacks follows: success with the request and the fragment, or failure
// with the request, the error and the HTTP status (0 when no response came).
#pragma once

#include "core/Error.h"
#include "core/URI.h"
#include "decode/FragmentLocator.h"
#include "network/Request.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace plenkor {

class Fragment;

namespace Http {
class RetryPolicy;
}  // namespace Http

class FragmentLoader {
 public:
  using SuccessCallback = std::function<void(const Http::Request&, std::shared_ptr<Fragment>)>;
  using FailureCallback = std::function<void(const Http::Request&, const Error&, uint16_t)>;
  using LocalFailureCallback = std::function<void(const Error&)>;

  FragmentLoader() = default;
  virtual ~FragmentLoader();

  FragmentLoader(const FragmentLoader&) = delete;
  FragmentLoader& operator=(const FragmentLoader&) = delete;

  // The retry policy goes with the request to the HTTP client, which owns it.
  virtual Http::Request load(const FragmentLocator& locator, SuccessCallback onSuccess,
                             FailureCallback onFailure,
                             std::unique_ptr<Http::RetryPolicy> retryPolicy) = 0;
  // Loads without any network request. Only loaders of stored tracks can; the
  // others call neither callback.
  virtual void loadLocal(const FragmentLocator& locator, SuccessCallback onSuccess,
                         LocalFailureCallback onFailure);
  virtual void setBaseURI(const URI& uri);
  virtual URI getBaseURI() const;
  // True only for loaders that fetch every segment by its own URL.
  virtual bool isUrlAddressed() const;

 protected:
  URI mBaseURI;
};

}  // namespace plenkor
