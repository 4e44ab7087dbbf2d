/*
 * Runs a load cycle with one slot, keyed on mPendingFragmentIndex. getFragment and
 * loadMoreIfNeeded start loads through loadFragment, which marks the index and asks the download's
 * loader; onFragmentReceived clears the mark and buffers the result. A storage failure goes to
 * onStoredFragmentFailed, which takes one of three ways: fetch a faulty copy again and store it,
 * stream the fragment, or buffer an error in its place. loadFragment cancels nothing when a seek
 * replaces a load: answers are matched against the pending index instead, and late ones are
 * dropped. The two subscriptions made in start() feed the flags that permit streaming.
 */
#include "streaming/DownloadPrebufferController.h"

#include "config/SettingsKeys.h"
#include "core/Broker.h"
#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "core/WeakPtrThunk.h"
#include "formats/DASHManifest.h"
#include "formats/DASHRangeFragmentLoader.h"
#include "formats/DashFragmentResponseHandler.h"
#include "formats/TrackManifest.h"
#include "network/HttpFunctions.h"
#include "network/LogRedaction.h"
#include "network/NetworkStatus.h"
#include "network/RequestFront.h"
#include "network/StreamingRetryPolicy.h"
#include "storage/DownloadStorage.h"
#include "storage/SegmentIdentifier.h"
#include "streaming/DownloadFragmentLoader.h"
#include "streaming/PlayQueueEvents.h"

#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

namespace plenkor {

namespace {

constexpr char kDownloadMainThreadMessage[] =
    "PrebufferController changes must happen on the main thread";
// What a stored fragment that may not be streamed reports as its status.
constexpr uint16_t kNotStreamedStatus = 404;

}  // namespace

// Subscribing is left to start(): weakSelf needs a shared pointer that already owns the object,
// and none does while the constructor runs.
DownloadPrebufferController::DownloadPrebufferController(
    const TrackURI& uri, const std::shared_ptr<TrackManifest>& manifest,
    const std::shared_ptr<DownloadFragmentLoader>& downloadLoader, const DrmSessions& drmSessions,
    int32_t quality)
    : PrebufferController(uri, manifest, settings::kPrebufferDefaultInitialTargetDurationMS.get(),
                          settings::kPrebufferDefaultMaxTargetDurationMS.get(),
                          settings::kPrebufferDefaultNextTrackThresholdMS.get()),
      mDownloadLoader(downloadLoader),
      mQuality(quality) {
  if (mDownloadLoader && mManifest) mDownloadLoader->setBaseURI(mManifest->getUri());
  if (const auto dash = std::dynamic_pointer_cast<DASHManifest>(mManifest)) {
    // Only a DASH manifest gets a streaming loader. For any other kind the pointer stays null, and
    // onStoredFragmentFailed then reports the storage error without trying the network.
    mStreamingLoader = std::make_shared<DASHRangeFragmentLoader>(
        drmSessions, dash->getInitializationLocators(), dash->getAllFragments());
    // A stored AAC manifest names quality 0 for its fragments while the
    // download records its real quality: the lowest representation serves,
    // as the track builder chose it, and the miss is no fault worth a line.
    mQualityIndex = dash->findQualityIndex(mQuality).value_or(0);
  } else if (mManifest) {
    mQualityIndex = mManifest->getQualityIndex(mQuality);
  }
}

DownloadPrebufferController::~DownloadPrebufferController() {
  // The subscriptions end first, so that no event reaches a controller in teardown.
  mStreamOnWifiOnlyConnection.reset();
  mOfflineModeConnection.reset();
  mStreamingLoader.reset();
  mDownloadLoader.reset();
}

// Narrows the base's shared pointer to this class, which the static cast may do because the object
// pointed to is this one. The callbacks hold the weak result, so a load under way does not keep
// the controller alive.
std::weak_ptr<DownloadPrebufferController> DownloadPrebufferController::weakSelf() {
  return std::static_pointer_cast<DownloadPrebufferController>(shared_from_this());
}

// Unsigned on purpose: callers cast their index the same way, so a single comparison refuses both
// ends. An index of -1 becomes 4294967295 and is never below the count.
uint32_t DownloadPrebufferController::fragmentCount() const {
  return static_cast<uint32_t>(manifestFragmentCount());
}

int64_t DownloadPrebufferController::getBufferedDurationMs() const { return 0; }

void DownloadPrebufferController::retryPendingFragment() {}

bool DownloadPrebufferController::isRequestInFlight() const { return isLoadPending(); }

// ---------------------------------------------------------------------------
// The reader's side and loading ahead

Error DownloadPrebufferController::getFragment(int32_t index, Fragment::Ptr& fragment) {
  // Does not wait for a load. An index that is not buffered starts one and answers kStalling, and
  // the reader gets the fragment by asking again once it has arrived.
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kDownloadMainThreadMessage);
  if (static_cast<uint32_t>(index) < fragmentCount()) {
    if (mBuffer.contains(index)) {
      ENGINE_LOG(info) << "Getting fragment from buffer directly";
      fragment = takeFragment(index);
    } else {
      // A seek away from what was read ahead discards all of it.
      mBuffer.clear();
      // Asking again for the index already on its way does not start a second load, since
      // loadFragment returns at once for it.
      loadFragment(index);
    }
  } else {
    ENGINE_LOG(error) << "Request for fragment past end of Manifest ( " << index
                      << ") for track uri "
                      << Http::loggableUrl(mManifest ? mManifest->getUri().toString()
                                                     : mTrackUri.toString());
  }
  // An error fragment is handed over like any other, and its own error becomes the answer here.
  // The index check matters because the other branches leave `fragment` as the caller passed it:
  // an older fragment still in it must not be reported as this one.
  if (fragment && fragment->getIndex() == index) return fragment->getError();
  return Error(Error::kStalling);
}

bool DownloadPrebufferController::shouldLoadMore() const {
  // Also true after a failed fragment was buffered, because its index stays pending. Reading ahead
  // therefore stops at a failure.
  if (isLoadPending()) return false;
  // Checked before a load, not against its result, so the buffer may pass the target by one
  // fragment. With a target of 30000 ms and 24000 ms held, a fragment of 10000 ms is still loaded
  // and leaves 34000 ms.
  if (mBuffer.getBufferedDurationMs() >= mTargetDurationMs) return false;
  // The end of the track is not checked for an empty buffer; loadFragment refuses an index past
  // it.
  if (mBuffer.isEmpty()) return true;
  return static_cast<uint32_t>(getNextFragmentIndex()) < fragmentCount();
}

void DownloadPrebufferController::loadMoreIfNeeded() {
  if (shouldLoadMore()) loadFragment(getNextFragmentIndex());
}

// Indexes start at 0, so in a track of 10 fragments the last is 9 and the next index after it, 10,
// equals the count.
bool DownloadPrebufferController::isBufferedToEnd() const {
  return static_cast<uint32_t>(getNextFragmentIndex()) == fragmentCount();
}

void DownloadPrebufferController::loadFragment(int32_t index) {
  // One load per index in flight.
  if (index == mPendingFragmentIndex) return;
  // This bound also serves loadMoreIfNeeded, which can arrive here with an empty buffer and no
  // fragment left. Returning before the mark is set keeps an impossible index from becoming the
  // pending one.
  if (static_cast<uint32_t>(index) >= fragmentCount()) return;
  // Set before the load starts, because its answers are compared with it. Overwriting the mark is
  // how a seek abandons an older load: with 3 on its way and 12 asked for, the mark becomes 12 and
  // the answer for 3 is ignored.
  mPendingFragmentIndex = index;
  const std::weak_ptr<DownloadPrebufferController> weak = weakSelf();
  FragmentLoader::SuccessCallback onLoaded = Dispatcher::bindCallback(
      Dispatcher::kMainThread,
      makeWeakPtrThunk(weak, &DownloadPrebufferController::onFragmentReceived));
  // The failure names no fragment: the index it belongs to travels with it,
  // so that a late failure of a load a seek replaced is not taken for the
  // new one.
  FragmentLoader::LocalFailureCallback onFailed =
      Dispatcher::bindCallback(Dispatcher::kMainThread, [weak, index](const Error& error) {
        auto self = weak.lock();
        if (self && self->isFailureOfPendingFragment(index, "Stored", error))
          self->onStoredFragmentFailed(error);
      });
  const FragmentLocator locator = mManifest->getFragment(index, mQualityIndex);
  mDownloadLoader->loadLocal(locator, std::move(onLoaded), std::move(onFailed));
}

void DownloadPrebufferController::onFragmentReceived(const Http::Request& /*request*/,
                                                     Fragment::Ptr fragment) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kDownloadMainThreadMessage);
  if (!fragment) return;
  const int32_t index = fragment->getIndex();
  ENGINE_LOG(debug) << "Successfully loaded fragment #" << index << " for track uri "
                    << Http::loggableUrl(mManifest->getUri().toString());
  // Done before the pending check, so a fragment that arrives too late to be buffered still gives
  // its times to the manifest.
  mManifest->updateFragmentTimes(fragment);
  if (!isPendingFragment(fragment)) {
    ENGINE_LOG(debug) << " The fetched fragment is unexpected. Fragment : #" << index
                      << " Pending fragment : #" << mPendingFragmentIndex;
    return;
  }
  // Cleared before the fragment is buffered: while the mark stands, shouldLoadMore answers false
  // and nothing further is read ahead.
  clearPendingFragment();
  mLastLoadedFragmentIndex = index;
  bufferFragment(fragment, true);
}

// ---------------------------------------------------------------------------
// Failures and the streaming fall-back

void DownloadPrebufferController::onStoredFragmentFailed(const Error& error) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kDownloadMainThreadMessage);
  if (!isLoadPending()) {
    // The reader moved on and that load has completed: there is no fragment
    // to stream or to mark failed.
    ENGINE_LOG(info) << "Stored fragment failed with error " << error
                     << " while no fragment is pending, ignoring this error.";
    return;
  }
  ENGINE_LOG(error) << "Error loading fragment with error:  " << error
                    << " fragment index = " << mPendingFragmentIndex
                    << ". Attempting to stream instead";
  // Read once, so that the decision and the log line below agree even when the network changes
  // between them.
  const bool connected = NetworkStatus::isConnected();
  if (isStreamingAllowed() && connected && mStreamingLoader) {
    // A faulty copy is worth replacing, so that way also writes to the store. For other errors the
    // fragment is only streamed and the store is left as it is.
    if (isStoredCopyFault(error)) {
      refetchPendingFragment(error);
    } else {
      streamPendingFragment();
    }
    return;
  }
  ENGINE_LOG(info)
      << "We were not allowed to stream. Reporting fragment failed rather than trying to stream";
  ENGINE_LOG(info) << "Network reachability is: " << (connected ? "1" : "0");
  // The status counts only when `error` holds no error; pushFailedFragment prefers the error
  // itself.
  pushFailedFragment(mPendingFragmentIndex, mQualityIndex, error, kNotStreamedStatus);
}

// Expects a pending fragment, which onStoredFragmentFailed has checked. A success comes back
// through onFragmentReceived, so streamed and stored fragments pass the same index check and are
// buffered alike.
void DownloadPrebufferController::streamPendingFragment() {
  const std::weak_ptr<DownloadPrebufferController> weak = weakSelf();
  // Copied for the failure callback: the member may name another fragment by the time the answer
  // comes, and the difference between the two is what marks the failure as late.
  const int32_t index = mPendingFragmentIndex;
  // The streamed fragment is parsed with the stored initialisation segment.
  mStreamingLoader->setFragmentInfos(mDownloadLoader->getFragmentInfos());
  auto policy = std::make_unique<Http::StreamingRetryPolicy>(0);
  FragmentLoader::SuccessCallback onLoaded = Dispatcher::bindCallback(
      Dispatcher::kMainThread,
      makeWeakPtrThunk(weak, &DownloadPrebufferController::onFragmentReceived));
  FragmentLoader::FailureCallback onFailed = Dispatcher::bindCallback(
      Dispatcher::kMainThread,
      [weak, index](const Http::Request& request, const Error& error, uint16_t status) {
        auto self = weak.lock();
        if (self && self->isFailureOfPendingFragment(index, "Streamed", error)) {
          self->onStreamedFragmentFailed(request, error, status);
        }
      });
  const FragmentLocator locator = mManifest->getFragment(index, mQualityIndex);
  // The pending index stays: the streamed fragment is accepted like a stored one.
  mStreamingLoader->load(locator, std::move(onLoaded), std::move(onFailed), std::move(policy));
}

bool DownloadPrebufferController::isStoredCopyFault(const Error& error) {
  // The stored copy is damaged or gone; a failure to decrypt or to parse
  // sound bytes is no fault of the copy.
  return error == Error::kFileReadFailed || error == Error::kContentNotFound;
}

// Runs in stages: the range is fetched, the bytes are handled on the IO thread by the download's
// loader, the store is updated, and the fragment is delivered on the main thread. A failure to
// fetch or to parse ends in onRefetchFailed.
void DownloadPrebufferController::refetchPendingFragment(const Error& storedError) {
  const std::weak_ptr<DownloadPrebufferController> weak = weakSelf();
  const int32_t index = mPendingFragmentIndex;
  const FragmentLocator locator = mManifest->getFragment(index, mQualityIndex);
  // The loader, locator and quality are held by the callbacks themselves, so fetched bytes can be
  // parsed and stored after the controller has gone. Only playing them needs it.
  const std::shared_ptr<DownloadFragmentLoader> loader = mDownloadLoader;
  const int32_t quality = mQuality;
  // Shared by a fetch that fails and by bytes that do not parse. It moves to the main thread,
  // where the pending index may be read, and carries the storage error along because that is the
  // one reported.
  const FragmentLoader::FailureCallback onFailed = Dispatcher::bindCallback(
      Dispatcher::kMainThread,
      [weak, index, storedError](const Http::Request&, const Error& error, uint16_t) {
        auto self = weak.lock();
        if (self && self->isFailureOfPendingFragment(index, "Streamed", error)) {
          self->onRefetchFailed(storedError, error);
        }
      });
  // The fetched bytes take the stored copy's road: decrypted with the
  // stored licence, parsed with the stored initialisation segment. Only
  // bytes that parsed replace the stored copy.
  DashFragmentResponseHandler::LoadedCallback onFetched = Dispatcher::bindCallback(
      Dispatcher::kIOThread,
      [weak, loader, locator, quality, onFailed](const std::string& bytes, const FragmentLocator&,
                                                 uint16_t, const TrackComponentFetchResults&) {
        // Storing does not depend on the weak pointer or the pending index, so a good copy is kept
        // even when the reader has moved on. Delivery does depend on them: onFragmentReceived
        // drops the fragment if another is pending by then.
        FragmentLoader::SuccessCallback onParsed =
            [weak, locator, quality, bytes](const Http::Request& request, Fragment::Ptr fragment) {
              storeFetchedFragment(locator, quality, bytes);
              Dispatcher::post(Dispatcher::kMainThread, [weak, request, fragment] {
                if (auto self = weak.lock()) self->onFragmentReceived(request, fragment);
              });
            };
        // Parsing has no request or HTTP status to give. The empty request and the 0 only fill the
        // callback's signature, and the failure handler above reads neither.
        FragmentLoader::LocalFailureCallback onUnparsed = [onFailed](const Error& error) {
          onFailed(Http::Request(), error, 0);
        };
        loader->loadFetched(locator, bytes, std::move(onParsed), std::move(onUnparsed));
      });
  auto handler = std::make_shared<DashFragmentResponseHandler>(
      locator, std::move(onFetched), onFailed, nullptr,
      [](const FragmentLocator&, const std::string&, const TrackComponentFetchResults&) {});
  ENGINE_LOG(info) << "Fetching fragment #" << index << " again in place of its stored copy";
  Http::get(DASHRangeFragmentLoader::makeRangeRequest(locator),
            std::static_pointer_cast<Http::BufferedBodyHandler>(handler), Http::kRequestIdHeader,
            Http::makeWholeMediaStreamingRetryPolicy());
}

// Static, because it runs off the main thread and possibly after the controller has gone: it works
// from its arguments alone.
void DownloadPrebufferController::storeFetchedFragment(const FragmentLocator& locator,
                                                       int32_t quality, const std::string& bytes) {
  // An exception must not leave this function. The caller posts the fragment to the main thread
  // after it returns, so one that escaped would cost the reader a fragment that parsed well.
  try {
    const SegmentIdentifier key(TrackURI(locator.trackUri.toString()),
                                static_cast<PlayerAudioQuality>(quality), locator.index);
    // The index is copied into the callback, which then does not depend on the locator reference
    // staying alive.
    DownloadStorage::replaceSegment(
        key, bytes, [index = locator.index](const std::string&, const Error& error) {
          if (error.isError()) {
            // The fragment still plays from the fetched bytes; the next play
            // fetches it again.
            ENGINE_LOG(warning) << "Could not store fragment #" << index << " again: " << error;
          } else {
            ENGINE_LOG(info) << "Stored fragment #" << index << " again";
          }
        });
  } catch (const std::exception& exception) {
    ENGINE_LOG(warning) << "Could not store fragment #" << locator.index
                        << " again: " << exception.what();
  }
}

void DownloadPrebufferController::onRefetchFailed(const Error& storedError,
                                                  const Error& fetchError) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kDownloadMainThreadMessage);
  // The track fails for its stored copy: the network was only the way to
  // mend it, and a network that cannot is no cause of its own.
  ENGINE_LOG(error) << "Could not fetch fragment #" << mPendingFragmentIndex
                    << " again in place of its stored copy (" << fetchError
                    << "); it fails with its storage error " << storedError;
  // The pending index still names the refetched fragment: the failure callback compared the two on
  // this same thread just before calling.
  pushFailedFragment(mPendingFragmentIndex, mQualityIndex, storedError, kNotStreamedStatus);
}

// Unlike a failed refetch, this reports the network's error and status, not the storage error that
// led to streaming.
void DownloadPrebufferController::onStreamedFragmentFailed(const Http::Request& /*request*/,
                                                           const Error& error, uint16_t status) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kDownloadMainThreadMessage);
  ENGINE_LOG(error) << "Error streaming fragment index " << mPendingFragmentIndex << " with error "
                    << error;
  pushFailedFragment(mPendingFragmentIndex, mQualityIndex, error, status);
}

void DownloadPrebufferController::pushFailedFragment(int32_t index, int32_t qualityIndex,
                                                     const Error& error, uint16_t status) {
  // An error that is set wins over the status. With no error and a status of 404, the fragment
  // carries what Http::errorFromStatus makes of 404, so that the reader does not take it for a
  // good one.
  const Error carried = error.isError() ? error : Http::errorFromStatus(status);
  // The pending index stays: nothing more is read ahead until the reader
  // asks for another fragment.
  bufferFragment(Fragment::create(nullptr, index, qualityIndex, mQuality, carried), false);
}

// Covers the play queue's rules only; whether there is a connection at all is checked by the
// caller. Offline mode comes first and refuses even on Wi-Fi.
bool DownloadPrebufferController::isStreamingAllowed() const {
  if (mOfflineMode) return false;
  // Any source name other than exactly "WIFI" refuses, an empty one included.
  if (mStreamOnWifiOnly) return NetworkStatus::getNetworkSource() == "WIFI";
  return true;
}

// ---------------------------------------------------------------------------
// The play queue's settings

void DownloadPrebufferController::start() {
  PrebufferController::start();
  const std::weak_ptr<DownloadPrebufferController> weak = weakSelf();
  const auto onOffline = makeWeakPtrThunk(weak, &DownloadPrebufferController::onOfflineModeChanged);
  const auto onWifiOnly =
      makeWeakPtrThunk(weak, &DownloadPrebufferController::onStreamOnWifiOnlyChanged);
  // Until an event arrives both flags keep their initial false, which permits streaming on any
  // network.
  mOfflineModeConnection = Broker::subscribe(
      PlayQueueOfflineModeChangedEvent::kName,
      [onOffline](const AnyArgs& args) { onOffline(args); }, Dispatcher::kMainThread);
  mStreamOnWifiOnlyConnection = Broker::subscribe(
      PlayQueueStreamOnWifiOnlyChangedEvent::kName,
      [onWifiOnly](const AnyArgs& args) { onWifiOnly(args); }, Dispatcher::kMainThread);
}

// An event that cannot be read leaves the last known setting in force. A change counts from the
// next storage failure on; a stream already under way is not stopped.
void DownloadPrebufferController::onOfflineModeChanged(const AnyArgs& args) {
  try {
    mOfflineMode = std::get<0>(PlayQueueOfflineModeChangedEvent::read(args));
  } catch (const std::exception& exception) {
    ENGINE_LOG(error) << "Unreadable offline mode event: " << exception.what();
  }
}

void DownloadPrebufferController::onStreamOnWifiOnlyChanged(const AnyArgs& args) {
  try {
    mStreamOnWifiOnly = std::get<0>(PlayQueueStreamOnWifiOnlyChangedEvent::read(args));
  } catch (const std::exception& exception) {
    ENGINE_LOG(error) << "Unreadable stream on Wi-Fi only event: " << exception.what();
  }
}

// ---------------------------------------------------------------------------

void DownloadPrebufferController::clearPendingFragment() {
  // The fragment count serves as "nothing pending", being one past the last valid index. In a
  // track of 40 fragments the mark is 40, which no fragment's index equals and which isLoadPending
  // finds not below 40.
  mPendingFragmentIndex = manifestFragmentCount();
}

bool DownloadPrebufferController::isLoadPending() const {
  return static_cast<uint32_t>(mPendingFragmentIndex) < fragmentCount();
}

bool DownloadPrebufferController::isFailureOfPendingFragment(int32_t index, const char* source,
                                                             const Error& error) const {
  if (index == mPendingFragmentIndex) return true;
  ENGINE_LOG(info) << source << " fragment #" << index << " failed with error " << error
                   << " while fragment #" << mPendingFragmentIndex
                   << " is pending, ignoring this error.";
  return false;
}

// A null fragment is never the pending one.
bool DownloadPrebufferController::isPendingFragment(const Fragment::Ptr& fragment) const {
  return fragment && fragment->getIndex() == mPendingFragmentIndex;
}

}  // namespace plenkor
