// Hands any bytes to every service answer handler as the body of a finished
// request: the locator's (manifests, streaming URLs, live URLs, licences,
// streaming status, terminate), the library's, the account's, the
// eligibility's and the play queue's. The first byte picks the handler, the
// second the HTTP status. Each answer must end in exactly one callback, a
// value or an error, and neither crash, leak nor hang.
#include "core/Error.h"
#include "core/Log.h"
#include "core/TrackURI.h"
#include "core/URI.h"
#include "metrics/MetricReporter.h"
#include "metrics/Metrics.h"
#include "network/Request.h"
#include "network/ResponseBodyHandler.h"
#include "services/DASHManifestHandler.h"
#include "services/DrmLicenseHandler.h"
#include "services/Kolvast.h"
#include "services/LiveStreamingUrlHandler.h"
#include "services/Nevrin.h"
#include "services/QuolService.h"
#include "services/StreamingURLsHandler.h"
#include "services/TerminateAndUpdateStreamingStatusHandler.h"
#include "services/UpdateStreamingStatusHandler.h"
#include "services/Vosk.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace {

class DiscardingReporter : public Metrics::MetricReporter {
 public:
  void report(const MetricsEvent&) override {}
};

using HandlerMaker = std::function<std::shared_ptr<Http::ResponseBodyHandler>(int& outcomes)>;

// Every callback of every handler counts one outcome, whatever it carries.
auto counted(int& outcomes) {
  return [&outcomes](auto&&...) { ++outcomes; };
}

const std::vector<HandlerMaker>& handlers() {
  static const TrackURI track(std::string("zeln://B0FUZZ"));
  static const TrackURI live(std::string("livemcid://B0FUZZ"));
  static const std::vector<HandlerMaker> makers = {
      [](int& n) {
        return std::make_shared<DASHManifestHandler>(track, "getDashManifestsV2", counted(n),
                                                     counted(n));
      },
      [](int& n) {
        return std::make_shared<StreamingURLsHandler>(track, "getStreamingURLs", counted(n),
                                                      counted(n));
      },
      [](int& n) {
        return std::make_shared<LiveStreamingUrlHandler>(live, "GetLiveStreamingURLs", counted(n),
                                                         counted(n));
      },
      [](int& n) {
        return std::make_shared<DrmLicenseHandler>(track, "getLicenseForPlaybackV2", counted(n),
                                                   counted(n));
      },
      [](int& n) {
        return std::make_shared<UpdateStreamingStatusHandler>(track, "updateStreamingStatus",
                                                              counted(n), counted(n));
      },
      [](int& n) {
        return std::make_shared<TerminateAndUpdateStreamingStatusHandler>(
            track, "terminateAndUpdateStreamingStatus", counted(n), counted(n));
      },
      [](int& n) { return std::make_shared<GetDownloadURLsV2Handler>(counted(n), counted(n)); },
      [](int& n) { return std::make_shared<GetTracksByIdV3Handler>(counted(n), counted(n)); },
      [](int& n) {
        return std::make_shared<IsAccountValidResponseHandler>(counted(n), counted(n));
      },
      [](int& n) {
        return std::make_shared<RetrieveCustomerHomeResponseHandler>(counted(n), counted(n));
      },
      [](int& n) {
        return std::make_shared<GetEligibilityResponseHandler>(
            "getEligibility", std::vector<std::string>{"A", "B"}, counted(n), counted(n));
      },
      [](int& n) {
        return std::make_shared<GetTrackAndQueueMetadataResponseHandler>("getTrackAndQueueMetadata",
                                                                         counted(n), counted(n));
      },
  };
  return makers;
}

}  // namespace
}  // namespace plenkor

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  using namespace plenkor;
  Log::instance().setLogLevel(PlayerLogLevel::Fatal);
  Metrics::setReporter(std::make_shared<DiscardingReporter>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plenkor;
  if (size < 2) return 0;
  const auto& makers = handlers();
  int outcomes = 0;
  const std::shared_ptr<Http::ResponseBodyHandler> handler =
      makers[data[0] % makers.size()](outcomes);
  const Http::Request request(URI("https://127.0.0.1/fuzz"));
  Http::Response info;
  info.statusCode = data[1] < 200 ? 200 : 300 + data[1];
  info.bytesReceived = size - 2;
  handler->onBody(request, std::string(reinterpret_cast<const char*>(data) + 2, size - 2));
  handler->onComplete(request, info);
  // An answer left without an outcome leaves its caller waiting for ever.
  if (outcomes != 1) std::abort();
  return 0;
}
