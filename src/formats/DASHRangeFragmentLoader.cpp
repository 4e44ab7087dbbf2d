/*
 * Serves fragments that are byte ranges of one media file per representation, from a prefetch
 * cache when it can and by a range GET otherwise. load() builds the request on the caller's thread
 * and moves to the IO thread, where loadFragment() looks in the cache and then turns to
 * sendRangeRequest(), which initialisation segments use as well. Bytes cut out of a whole-file
 * answer come back through cacheFragment() and wait there for their load. The cache and its byte
 * count have no lock: the methods that touch them assert the IO thread.
 */
#include "formats/DASHRangeFragmentLoader.h"

#include "config/SettingsKeys.h"
#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "decode/FragmentBuilder.h"
#include "formats/MediaRequest.h"
#include "network/RequestFront.h"
#include "network/StreamingRetryPolicy.h"

#include <boost/function/function_base.hpp>

#include <memory>
#include <utility>

namespace plenkor {
DASHRangeFragmentLoader::DASHRangeFragmentLoader(
    const DrmSessions& drmSessions,
    std::vector<DASHManifest::InitializationLocator> initializationLocators,
    std::vector<FragmentList> fragmentLists)
    : DASHFragmentLoader(drmSessions), mInitializationLocators(std::move(initializationLocators)) {
  mFragmentLists.reserve(fragmentLists.size());
  // Each list gets its own shared pointer, so a request's handler holds just the list of its
  // quality, without copying it, and may outlive the loader.
  for (FragmentList& list : fragmentLists)
    mFragmentLists.push_back(std::make_shared<const FragmentList>(std::move(list)));
  // A zero or negative setting gives a limit of 0, with which cacheFragment() drops every fragment
  // that has any bytes.
  const int64_t limit = settings::kDashPrefetchCacheMaxBytes.get();
  mCacheLimit = limit > 0 ? static_cast<uint64_t>(limit) : 0;
}

DASHRangeFragmentLoader::~DASHRangeFragmentLoader() = default;

// Needs a loader already owned by a shared pointer, so it cannot be used from the constructor or
// the destructor.
std::shared_ptr<DASHRangeFragmentLoader> DASHRangeFragmentLoader::self() {
  return std::static_pointer_cast<DASHRangeFragmentLoader>(shared_from_this());
}

Http::Request DASHRangeFragmentLoader::makeRangeRequest(const FragmentLocator& locator) {
  Http::Request request(locator.uri);
  // The end is inclusive: one byte when both are equal.
  if (locator.rangeEnd >= locator.rangeStart) {
    // Turns an inclusive end into a length: start 100 and end 199 give 100 bytes. With an end
    // below the start, or no value from byteRangeValue, the request goes out without a Range
    // header and so asks for the whole file.
    if (const auto range =
            byteRangeValue(locator.rangeStart, locator.rangeEnd - locator.rangeStart + 1)) {
      request.addHeader("Range", *range);
    }
  }
  return request;
}

// A quality counts as known only if both vectors have an entry for it. The sign is tested first,
// so the casts see no negative index.
bool DASHRangeFragmentLoader::knowsQuality(const FragmentLocator& locator) const {
  return locator.representationIndex >= 0 &&
         static_cast<size_t>(locator.representationIndex) < mFragmentLists.size() &&
         static_cast<size_t>(locator.representationIndex) < mInitializationLocators.size();
}

Http::Request DASHRangeFragmentLoader::load(const FragmentLocator& locator,
                                            SuccessCallback onLoaded, FailureCallback onFailed,
                                            std::unique_ptr<Http::RetryPolicy> /*retryPolicy*/) {
  // Every request here carries its own policy; the one of the call goes.
  Http::Request request = makeRangeRequest(locator);
  // The controller or the reader tells what a failed segment becomes.
  request.setFailureToldByCaller();
  // The task keeps the loader alive until it has run.
  Dispatcher::post(Dispatcher::kIOThread, [loader = self(), request, locator, onLoaded, onFailed] {
    loader->loadFragment(request, locator, onLoaded, onFailed);
  });
  // The posted task holds a copy of this same request and passes it to the callbacks. Changes to
  // the request must therefore be made before the post.
  return request;
}

void DASHRangeFragmentLoader::loadFragment(const Http::Request& request,
                                           const FragmentLocator& locator,
                                           const SuccessCallback& onLoaded,
                                           const FailureCallback& onFailed) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kLoadingThreadMessage);
  // Checked before the index is cast and used as a cache key: -1 would become 4294967295 and open
  // an entry of its own.
  if (!knowsQuality(locator)) {
    ENGINE_LOG(error) << "No representation " << locator.representationIndex
                      << " for DASH fragment #" << locator.index << " of track "
                      << locator.trackUri;
    // An empty callback is raised as an exception, so that a failure nobody listens for is not
    // lost silently.
    if (!onFailed) throw boost::bad_function_call();
    onFailed(request, Error(Error::kBadRequest), 0);
    return;
  }
  const uint32_t quality = static_cast<uint32_t>(locator.representationIndex);
  auto& cached = mFragmentCache[quality];
  const auto hit = cached.find(locator.index);
  if (hit != cached.end()) {
    // Moved out before the erase, which destroys the map's entry. A cached fragment is served
    // once: a second load of the same index goes to the network. The cache keeps no status, so 200
    // is passed on for it.
    const CachedFragment fragment = std::move(hit->second);
    mCachedBytes -= fragment.bytes.size();
    cached.erase(hit);
    onFragmentDownloaded(request, fragment.bytes, locator, 200, fragment.fetchResults, onLoaded,
                         onFailed);
    return;
  }
  // A request in flight does not keep the loader alive. If the loader is gone when the bytes
  // arrive, they are dropped and neither callback runs; a failed request still reaches onFailed,
  // which is handed over directly.
  std::weak_ptr<DASHRangeFragmentLoader> weakSelf = self();
  sendRangeRequest(
      request, locator,
      [weakSelf, request, onLoaded, onFailed](const std::string& bytes,
                                              const FragmentLocator& loaded, uint16_t status,
                                              const TrackComponentFetchResults& results) {
        if (auto loader = weakSelf.lock()) {
          loader->onFragmentDownloaded(request, bytes, loaded, status, results, onLoaded, onFailed);
        }
      },
      onFailed,
      [weakSelf](const FragmentLocator& cut, const std::string& bytes,
                 const TrackComponentFetchResults& results) {
        if (auto loader = weakSelf.lock()) loader->cacheFragment(cut, bytes, results);
      });
}

void DASHRangeFragmentLoader::sendRangeRequest(
    const Http::Request& request, const FragmentLocator& locator,
    const DashFragmentResponseHandler::LoadedCallback& onLoaded,
    const DashFragmentResponseHandler::FailedCallback& onFailed,
    const DashFragmentResponseHandler::PrefetchedCallback& onPrefetched) {
  // The initialisation section as each fragment: of use only whole.
  auto policy = Http::makeWholeMediaStreamingRetryPolicy();
  // Stays null for an unknown quality, which can happen for an initialisation request, as
  // loadFragment() turns such locators away before this point.
  std::shared_ptr<const FragmentList> fragments;
  if (knowsQuality(locator))
    fragments = mFragmentLists[static_cast<size_t>(locator.representationIndex)];
  // The loaded and prefetched callbacks are bound to the IO thread because they end in methods
  // that assert it. onFailed is not bound and runs on whichever thread the handler reports from.
  auto handler = std::make_shared<DashFragmentResponseHandler>(
      locator, Dispatcher::bindCallback(Dispatcher::kIOThread, onLoaded), onFailed,
      std::move(fragments), Dispatcher::bindCallback(Dispatcher::kIOThread, onPrefetched));
  Http::get(request, std::static_pointer_cast<Http::BufferedBodyHandler>(handler),
            Http::kRequestIdHeader, std::move(policy));
}

void DASHRangeFragmentLoader::loadInitSegments(const InitFailureCallback& onFailure) {
  std::weak_ptr<DASHRangeFragmentLoader> weakSelf = self();
  for (const DASHManifest::InitializationLocator& entry : mInitializationLocators) {
    // A copy for the callback, which needs the locator after this loop has ended.
    const FragmentLocator locator = entry.locator;
    sendRangeRequest(
        makeRangeRequest(locator), locator,
        [weakSelf, locator, onFailure](const std::string& bytes, const FragmentLocator&, uint16_t,
                                       const TrackComponentFetchResults&) {
          if (auto loader = weakSelf.lock()) loader->onInitSegmentLoaded(locator, bytes, onFailure);
        },
        [weakSelf, onFailure](const Http::Request& request, const Error& error, uint16_t status) {
          if (auto loader = weakSelf.lock())
            loader->onInitSegmentFailed(request, error, status, onFailure);
        },
        [weakSelf](const FragmentLocator& cut, const std::string& bytes,
                   const TrackComponentFetchResults& results) {
          // A server may answer an initialisation request with the whole file too, so media
          // fragments can enter the cache before the first load() asks for one.
          if (auto loader = weakSelf.lock()) loader->cacheFragment(cut, bytes, results);
        });
  }
}

void DASHRangeFragmentLoader::onInitSegmentLoaded(const FragmentLocator& locator,
                                                  const std::string& bytes,
                                                  const InitFailureCallback& onFailure) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kLoadingThreadMessage);
  // Every fragment is built after it: one that is no movie with audio fails
  // the track now, instead of each fragment after it failing in turn.
  const Error usable = FragmentBuilder::checkInitialisationSegment(bytes, locator);
  if (usable.isError()) {
    ENGINE_LOG(error) << "The initialization segment of track " << locator.trackUri
                      << " , quality index " << locator.representationIndex
                      << " , holds no audio that can be played: " << usable;
    if (!onFailure) throw boost::bad_function_call();
    onFailure(usable);
    return;
  }
  ENGINE_LOG(info) << "Successfully loaded init segment for: track " << locator.trackUri
                   << " , quality index " << locator.representationIndex;
  // A negative index has no slot: the cast below would turn it into a huge quality number.
  if (locator.representationIndex < 0) return;
  // The builder keeps its one constructor; the bandwidth is not needed to build.
  addFragmentInfo(static_cast<uint32_t>(locator.representationIndex),
                  DASHFragmentInfo{bytes, makeFragmentBuilder(), nullptr});
  // Comes after addFragmentInfo, so that the initialisation bytes and the builder are in place
  // when the waiting fragments are taken up.
  processPendingFragments();
}

// Runs on the thread the handler reports failures from, hence no thread assertion here. With
// several representations failing, onFailure runs once for each of them.
void DASHRangeFragmentLoader::onInitSegmentFailed(const Http::Request& /*request*/,
                                                  const Error& error, uint16_t status,
                                                  const InitFailureCallback& onFailure) {
  ENGINE_LOG(info) << "Failed to fetch initialization fragment " << error << " Status: " << status;
  if (!onFailure) throw boost::bad_function_call();
  onFailure(error);
}

void DASHRangeFragmentLoader::cacheFragment(const FragmentLocator& locator,
                                            const std::string& bytes,
                                            const TrackComponentFetchResults& fetchResults) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kLoadingThreadMessage);
  if (locator.representationIndex < 0) return;
  // Reaching the limit exactly is allowed: with a limit of 1000 and 900 bytes held, 100 more are
  // kept and 101 are dropped. A dropped fragment is not lost, since its own load() finds no entry
  // and sends a request.
  if (mCachedBytes + bytes.size() > mCacheLimit) {
    ENGINE_LOG(debug) << "DASH prefetch cache full; dropping fragment #" << locator.index;
    return;
  }
  auto& cached = mFragmentCache[static_cast<uint32_t>(locator.representationIndex)];
  // The first copy of a fragment wins, and bytes are counted only when an entry was really added.
  // Counting a duplicate would leave mCachedBytes above what the cache holds, as loadFragment()
  // subtracts each entry once.
  if (cached.emplace(locator.index, CachedFragment{bytes, fetchResults}).second) {
    mCachedBytes += bytes.size();
  }
}

}  // namespace plenkor
