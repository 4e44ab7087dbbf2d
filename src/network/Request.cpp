/*
 * Builds, copies and edits a request. The shorter constructors delegate to the longest one, so the
 * identifier is drawn in a single place. Copying is spelled out member by member because the
 * atomic cancel mark cannot be copied, so a new field must be added to both copy operations.
 */
#include "network/Request.h"

namespace plenkor {
namespace Http {

const std::string kRequestIdHeader = "X-Tvn-RequestId";

Request::Request() : Request(URI()) {}

Request::Request(const URI& uri) : Request(uri, std::filesystem::path()) {}

Request::Request(const URI& uri, const std::filesystem::path& downloadPath)
    : mUri(uri), mId(newRequestId()), mDownloadPath(downloadPath) {}

// The mark is taken as it stands at this moment; marking either object later does not reach the
// other.
Request::Request(const Request& other)
    : mUri(other.mUri),
      mHeaders(other.mHeaders),
      mBody(other.mBody),
      mId(other.mId),
      mDownloadPath(other.mDownloadPath),
      mFailureToldByCaller(other.mFailureToldByCaller),
      mCancelled(other.isCancelled()) {}

Request& Request::operator=(const Request& other) {
  if (this != &other) {
    mUri = other.mUri;
    mHeaders = other.mHeaders;
    mBody = other.mBody;
    mId = other.mId;
    mDownloadPath = other.mDownloadPath;
    mFailureToldByCaller = other.mFailureToldByCaller;
    mCancelled.store(other.isCancelled(), std::memory_order_release);
  }
  return *this;
}

bool Request::isValid() const { return !mUri.isEmpty(); }

void Request::addHeader(const std::string& name, const std::string& value) {
  mHeaders.emplace(name, value);
}

void Request::removeHeader(const std::string& name) { mHeaders.erase(name); }

}  // namespace Http
}  // namespace plenkor
