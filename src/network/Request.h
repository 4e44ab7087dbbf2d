// One HTTP request of the engine.
#pragma once

#include "core/URI.h"
#include "network/HeaderMap.h"
#include "network/RequestId.h"

#include <atomic>
#include <filesystem>
#include <string>

namespace plenkor {
namespace Http {

// The name every caller hands to the request front for the header that
// carries a fresh identifier on each attempt.
extern const std::string kRequestIdHeader;

// Target, headers, body and a random identifier; the method belongs to the
// sending call. A copy keeps the identifier of its original.
class Request {
 public:
  Request();
  explicit Request(const URI& uri);
  Request(const URI& uri, const std::filesystem::path& downloadPath);

  Request(const Request& other);
  Request& operator=(const Request& other);

  // Callers replace the target by assigning a new URI.
  URI& uri() { return mUri; }
  const URI& uri() const { return mUri; }

  // False only when scheme, host and path are all empty.
  bool isValid() const;

  const HeaderMap& headers() const { return mHeaders; }
  // Earlier values under the same name stay; the new one follows them.
  void addHeader(const std::string& name, const std::string& value);
  // Removes every value whose name equals `name` ignoring case.
  void removeHeader(const std::string& name);

  const std::string& body() const { return mBody; }
  void setBody(const std::string& body) { mBody = body; }

  const RequestId& id() const { return mId; }

  // Non-empty for a download: the retry logic resumes such a request.
  const std::filesystem::path& downloadPath() const { return mDownloadPath; }
  void setDownloadPath(const std::filesystem::path& path) { mDownloadPath = path; }

  // A request whose failure its caller may yet mend (a segment loaded again,
  // passed over, or asked for again after a refresh) and then tells itself:
  // the request's own record of its failure is no error of the engine.
  bool failureToldByCaller() const { return mFailureToldByCaller; }
  void setFailureToldByCaller() { mFailureToldByCaller = true; }

  // The mark is never cleared; data parsers drop the data of a marked request.
  bool isCancelled() const { return mCancelled.load(std::memory_order_acquire); }
  void markCancelled() { mCancelled.store(true, std::memory_order_release); }

 private:
  URI mUri;
  HeaderMap mHeaders;
  std::string mBody;
  RequestId mId;
  std::filesystem::path mDownloadPath;
  bool mFailureToldByCaller = false;
  // Read by a data parser while another thread may mark it.
  std::atomic<bool> mCancelled{false};
};

}  // namespace Http
}  // namespace plenkor
