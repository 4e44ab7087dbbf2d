// The DASH loader for representations that each live in one media file and
// list their segments as byte ranges of it: one GET with an exact "Range"
// header per fragment, and every representation's initialisation segment
// fetched the same way when the track is built. A server that ignores the
// range sends the whole file; the response handler cuts it, and fragments
// that nobody asked for yet wait in a cache for their load.
#pragma once

#include "formats/DASHFragmentLoader.h"
#include "formats/DASHManifest.h"
#include "formats/DashFragmentResponseHandler.h"

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace plenkor {

class DASHRangeFragmentLoader : public DASHFragmentLoader {
 public:
  struct CachedFragment {
    std::string bytes;
    TrackComponentFetchResults fetchResults;
  };
  using InitFailureCallback = std::function<void(const Error&)>;

  // From the track manifest's getInitializationLocators and getAllFragments:
  // a locator's quality index selects its entry in both.
  DASHRangeFragmentLoader(const DrmSessions& drmSessions,
                          std::vector<DASHManifest::InitializationLocator> initializationLocators,
                          std::vector<FragmentList> fragmentLists);
  ~DASHRangeFragmentLoader() override;

  // Any thread: builds the request, posts the rest to the IO thread and
  // returns the request at once. Every request carries its own streaming
  // retry policy; the one given is freed unused.
  Http::Request load(const FragmentLocator& locator, SuccessCallback onLoaded,
                     FailureCallback onFailed,
                     std::unique_ptr<Http::RetryPolicy> retryPolicy) override;
  // Sends every representation's initialisation request at once; each that
  // fails calls onFailure once.
  void loadInitSegments(const InitFailureCallback& onFailure);

  // "Range: bytes=<start>-<end>", both inclusive and printed in full.
  static Http::Request makeRangeRequest(const FragmentLocator& locator);

 private:
  std::shared_ptr<DASHRangeFragmentLoader> self();
  void sendRangeRequest(const Http::Request& request, const FragmentLocator& locator,
                        const DashFragmentResponseHandler::LoadedCallback& onLoaded,
                        const DashFragmentResponseHandler::FailedCallback& onFailed,
                        const DashFragmentResponseHandler::PrefetchedCallback& onPrefetched);
  void loadFragment(const Http::Request& request, const FragmentLocator& locator,
                    const SuccessCallback& onLoaded, const FailureCallback& onFailed);
  void onInitSegmentLoaded(const FragmentLocator& locator, const std::string& bytes,
                           const InitFailureCallback& onFailure);
  void onInitSegmentFailed(const Http::Request& request, const Error& error, uint16_t status,
                           const InitFailureCallback& onFailure);
  void cacheFragment(const FragmentLocator& locator, const std::string& bytes,
                     const TrackComponentFetchResults& fetchResults);
  bool knowsQuality(const FragmentLocator& locator) const;

  // Shared with every request's handler.
  std::vector<std::shared_ptr<const FragmentList>> mFragmentLists;
  std::vector<DASHManifest::InitializationLocator> mInitializationLocators;
  std::map<uint32_t, std::map<uint32_t, CachedFragment>> mFragmentCache;
  // Against a server that ignores ranges every representation's whole file
  // would be cut into the cache: its bytes are bounded.
  uint64_t mCachedBytes = 0;
  uint64_t mCacheLimit;
};

}  // namespace plenkor
