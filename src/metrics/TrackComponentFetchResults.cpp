/*
 * Records how a CDN served one fetch, from two independent inputs: the request's host and the
 * response's headers. Both setters should run before publish, which hands out the state of that
 * moment. A field whose setter has not run keeps its default, an unknown status or an empty CDN
 * type.
 */
#include "metrics/TrackComponentFetchResults.h"

#include "config/SettingsKeys.h"
#include "core/Clock.h"
#include "core/Log.h"
#include "core/URI.h"
#include "core/UriHostName.h"
#include "metrics/TrackComponentFetchResultsEvent.h"
#include "network/LogRedaction.h"

#include <chrono>
#include <optional>
#include <ostream>

namespace plenkor {

namespace {

constexpr char kUnknownCdn[] = "UNKNOWN";

bool contains(const std::string& text, const char* pattern) {
  return text.find(pattern) != std::string::npos;
}

}  // namespace

std::string TrackComponentFetchResults::getCacheStatusName() const {
  switch (mCacheStatus) {
    case kHit:
      return "HIT";
    case kMiss:
      return "MISS";
    case kNone:
      return "NONE";
    // Covers kUnknown and any value outside the enumeration.
    default:
      return "UNKNOWN";
  }
}

void TrackComponentFetchResults::setCdnTypeFromUri(const URI& uri) {
  // The name alone: user information (a password) must reach neither the
  // record nor the CDN type, and a port names no network.
  const std::string host = hostNameOf(uri);
  const std::string::size_type dot = host.find('.');
  // A host without a dot has no domain part to look up.
  if (dot == std::string::npos) {
    // Any server may serve a track; only the known networks are named.
    ENGINE_LOG(debug) << "Unable to parse CDN for URI: " << Http::loggableUrl(uri.toString())
                      << "; Setting cdnType to UNKNOWN";
    mCdnType = kUnknownCdn;
    return;
  }
  const std::string subdomain = host.substr(0, dot);
  const std::string domain = host.substr(dot + 1);
  // Only the first dot splits: host "a.b.c" gives subdomain "a" and domain "b.c". If the settings
  // name that domain "F", the type becomes "F-a".
  const std::optional<std::string> family = settings::getCdnHostType(domain);
  if (!family) {
    ENGINE_LOG(debug) << "Unrecognized CDN (subdomain:" << subdomain << ", domain: " << domain
                      << ") for uri: " << Http::loggableUrl(uri.toString())
                      << "; Setting cdnType to UNKNOWN";
    mCdnType = kUnknownCdn;
    return;
  }
  mCdnType = *family + "-" + subdomain;
}

void TrackComponentFetchResults::setCacheStatusFromHeaders(const Http::HeaderMap& headers) {
  const auto found = headers.find("X-Cache");
  // A missing header is kUnknown, while a header with unrecognised text is kNone below; the two
  // stay distinct in the record.
  if (found == headers.end()) {
    mCacheStatus = kUnknown;
    return;
  }
  const std::string& value = found->second;
  // Substrings are matched because the value may carry more text around them. Hits are tested
  // first, so a value naming both a hit and a miss counts as a hit.
  if (contains(value, "Hit from drevalcast") || contains(value, "TCP_HIT")) {
    mCacheStatus = kHit;
  } else if (contains(value, "Miss from drevalcast") || contains(value, "TCP_MISS")) {
    mCacheStatus = kMiss;
  } else {
    mCacheStatus = kNone;
  }
}

void TrackComponentFetchResults::publish(const int32_t& sequenceId) const {
  TrackComponentFetchResultsEvent::publish(systemClock().monotonic(), sequenceId, *this);
}

std::ostream& operator<<(std::ostream& out, const TrackComponentFetchResults& results) {
  return out << results.getCacheStatusName();
}

}  // namespace plenkor
