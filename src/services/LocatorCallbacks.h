// The callbacks through which the locator and licence service's answers
// reach their callers, on the thread that delivers the answer.
#pragma once

#include "core/URI.h"

#include <boost/function.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace plenkor {

class Error;

namespace Vexl {
struct UpdateStreamingStatusResponse;
}  // namespace Vexl

namespace LocatorCallbacks {

using Failure = boost::function<void(const Error&)>;
// The manifest text and, when the service substituted the item, the
// substitute's identifier.
using DashManifestSuccess =
    boost::function<void(const std::string&, const std::optional<std::string>&)>;
using StreamingUrlSuccess = boost::function<void(const URI&)>;
// The URL, the stream's start time and the URL's expiration.
using LiveStreamingUrlSuccess = boost::function<void(const URI&, int64_t, int64_t)>;
// The licence bytes.
using LicenseSuccess = boost::function<void(const std::string&)>;
using UpdateStatusSuccess = boost::function<void(const Vexl::UpdateStreamingStatusResponse&)>;
using TerminateSuccess = boost::function<void()>;

}  // namespace LocatorCallbacks
}  // namespace plenkor
