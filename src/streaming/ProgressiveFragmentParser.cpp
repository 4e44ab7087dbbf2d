#include "streaming/ProgressiveFragmentParser.h"

#include "config/SettingsKeys.h"
#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "core/UtcTime.h"
#include "core/WeakPtrThunk.h"
#include "formats/MediaRequest.h"
#include "network/Client.h"
#include "network/HttpFunctions.h"
#include "network/LogRedaction.h"
#include "network/StreamingRetryPolicy.h"
#include "streaming/ProgressiveFragmentBuilder.h"
#include "streaming/ProgressiveFragmentCutter.h"
#include "streaming/ProgressiveHttpResponseHandler.h"
#include "streaming/ProgressiveIOContextBuffer.h"
#include "streaming/ProgressiveManifest.h"
#include "streaming/ProgressiveOpenGate.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

namespace plenkor {
namespace {

constexpr const char* kIOThreadMessage =
    "ProgressiveFragmentParser access must happen on the IO thread.";
constexpr const char* kIOThreadMessageNoStop =
    "ProgressiveFragmentParser access must happen on the IO thread";
constexpr const char* kParsingMessage = "Fragment parsing must happen on the IO thread";

// The open gate counts the head and the boxes behind mdat, which lie well
// within 32 bits.
uint32_t clampTo32(uint64_t value) {
  return static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX));
}

}  // namespace

ProgressiveFragmentParser::ProgressiveFragmentParser(const TrackURI& trackUri, const URI& streamUrl,
                                                     const Clock& clock)
    : mFetchSizeBytes(settings::kProgressiveFetchSizeBytes.get()),
      mFragmentBuilder(std::make_unique<ProgressiveFragmentBuilder>()),
      mStreamUrl(streamUrl),
      mTrackUri(trackUri),
      mIOContextBuffer(std::make_shared<ProgressiveIOContextBuffer>()),
      mLastUrlRefresh(boost::gregorian::date(1970, 1, 1)),
      mRetryRefreshIntervalSec(
          settings::kPrebufferDefaultRetryRefreshManifestSecondsInterval.get()),
      mClock(clock) {
  // A range of 0 bytes could never complete.
  if (static_cast<uint32_t>(mFetchSizeBytes) == 0) {
    mFetchSizeBytes = settings::kProgressiveFetchSizeBytes.defaultValue;
  }
  mOpenGate = std::make_unique<ProgressiveOpenGate>(
      mTrackUri, *mIOContextBuffer, *mFragmentBuilder,
      [this](uint32_t start, uint32_t length, uint32_t counterStart, bool paced) {
        if (paced && mRangeSupported) {
          length = static_cast<uint32_t>(std::min<uint64_t>(length, rangeLimit()));
        }
        requestRange(start, length, counterStart);
        return mRequestId;
      },
      [this](const Error& error) { fail(error); });
  mCutter = std::make_unique<ProgressiveFragmentCutter>(
      mTrackUri, mOpenGate->minBufferSize(), *mFragmentBuilder, *mIOContextBuffer,
      [this]() { return mDownloadComplete.load(); },
      [this](const std::shared_ptr<Fragment>& fragment) { mFragmentSignal(fragment); },
      [this](const Error& error) { fail(error); });
  mCutter->setSnapshotSink([this](const Fragment& growing) {
    if (!mSnapshotSignal.empty()) mSnapshotSignal(growing.snapshotSoFar());
  });
  mIOContextBuffer->createAVIOContext();
}

ProgressiveFragmentParser::~ProgressiveFragmentParser() {
  // The builder's format context reads through the buffer's I/O context.
  mCutter.reset();
  mOpenGate.reset();
  mFragmentBuilder.reset();
}

std::shared_ptr<ProgressiveFragmentParser> ProgressiveFragmentParser::self() {
  return std::static_pointer_cast<ProgressiveFragmentParser>(shared_from_this());
}

// ---- Listener operations (HTTP client's thread) ----

void ProgressiveFragmentParser::onStreamSize(int64_t size, uint32_t requestId) {
  auto handler = makeWeakPtrThunk(self(), &ProgressiveFragmentParser::handleStreamSize);
  Dispatcher::post(Dispatcher::kIOThread,
                   [handler, size, requestId]() { handler(size, requestId); });
}

void ProgressiveFragmentParser::onData(const Http::ByteRange& bytes, uint32_t requestId,
                                       const TrackComponentFetchResults& fetchResults) {
  auto handler = makeWeakPtrThunk(self(), &ProgressiveFragmentParser::handleData);
  std::string copy(reinterpret_cast<const char*>(bytes.begin), bytes.size());
  Dispatcher::post(Dispatcher::kIOThread,
                   [handler, copy = std::move(copy), requestId, fetchResults]() {
                     handler(copy, requestId, fetchResults);
                   });
}

void ProgressiveFragmentParser::onRequestComplete(uint32_t requestId) {
  auto handler = makeWeakPtrThunk(self(), &ProgressiveFragmentParser::handleRequestComplete);
  Dispatcher::post(Dispatcher::kIOThread, [handler, requestId]() { handler(requestId); });
}

void ProgressiveFragmentParser::onRequestFailed(const Error& error, uint32_t requestId) {
  auto handler = makeWeakPtrThunk(self(), &ProgressiveFragmentParser::handleRequestFailed);
  Dispatcher::post(Dispatcher::kIOThread,
                   [handler, error, requestId]() { handler(error, requestId); });
}

void ProgressiveFragmentParser::setRangeSupported(bool supported) { mRangeSupported = supported; }

bool ProgressiveFragmentParser::onStreamAnswer(const std::string& scheme) {
  if (!mStreamAnswerCallback) return false;
  mStreamAnswerCallback(scheme);
  return true;
}

// ---- Owner's operations ----

void ProgressiveFragmentParser::requestNextRange(RangeCallback onRangeComplete, uint64_t maxBytes) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kIOThreadMessageNoStop);
  mRangeLimit = maxBytes;
  uint64_t length = nextRangeLength();
  if (maxBytes != 0 && mRangeSupported) length = std::min(length, maxBytes);
  mCompletionCallback = std::move(onRangeComplete);
  if (length == 0) {
    // Everything has been asked for: an empty range would only be refused.
    mTransferInFlight = false;
    RangeCallback callback = std::move(mCompletionCallback);
    mCompletionCallback = RangeCallback([]() {});
    if (!callback.empty()) callback();
    return;
  }
  const bool relocated = mOpenGate->isRelocated();
  const uint64_t trailingBytes = mOpenGate->trailingBytes();
  const uint64_t start = relocated ? mBytesRequested - trailingBytes : mBytesRequested;
  ++mRequestId;
  mRequestStart = start;
  mRequestEnd = 0;
  const uint64_t size = streamSize();
  if (size != 0) {
    // In the file, the media data of a rearranged file ends where its moved boxes began.
    const uint64_t fileEnd = relocated ? size - trailingBytes : size;
    mRequestEnd = std::min<uint64_t>(start + length, fileEnd);
  }
  mBodyBytesSeen = 0;
  sendRangeRequest(start, length, mRequestId);
  mBytesRequested += length;
}

bool ProgressiveFragmentParser::isRequestInProgress() const {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kIOThreadMessage);
  if (mRangeSupported) return mBytesReceived < mBytesRequested;
  return mBytesReceived < nextRangeLength();
}

void ProgressiveFragmentParser::updateStreamUrl(const URI& streamUrl, bool resume,
                                                RangeCallback onRangeComplete) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kIOThreadMessage);
  mStreamUrl = streamUrl;
  if (resume) restartFromReceived(std::move(onRangeComplete));
}

void ProgressiveFragmentParser::loadFragment(const FragmentLocator& request,
                                             RangeCallback onRangeComplete) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread,
                        "ProgressiveFragmentParser must happen on the IO thread");
  if (!mFragmentBuilder->isOpen()) {
    // Without an opened demuxer there is nothing to move; the download goes on
    // from where it stands and fragments follow from the start.
    ENGINE_LOG(warning) << "Progressive track " << mTrackUri
                        << " is not open yet; continuing its download instead of loading fragment #"
                        << request.index;
    requestNextRange(std::move(onRangeComplete));
    return;
  }
  mFragmentBuilder->seek(request.firstPacketPts);
  mIOContextBuffer->seekTo(static_cast<int64_t>(request.rangeStart));
  mCutter->moveTo(static_cast<int32_t>(request.index), request.startTimeMs, request.firstPacketPts);
  mBytesRequested = request.rangeStart;
  mBytesReceived = mBytesRequested;
  updateDownloadComplete();
  mCutter->startNewFragment();
  requestNextRange(std::move(onRangeComplete));
}

void ProgressiveFragmentParser::disconnectAll() {
  mErrorSignal.disconnect_all_slots();
  mDurationSignal.disconnect_all_slots();
  mFragmentSignal.disconnect_all_slots();
  mSnapshotSignal.disconnect_all_slots();
  mDownloadCompleteSignal.disconnect_all_slots();
  mRefreshUrlSignal.disconnect_all_slots();
  if (Dispatcher::isCurrentPool(Dispatcher::kIOThread)) {
    mCompletionCallback = RangeCallback([]() {});
    return;
  }
  // The callback belongs to the IO pool.
  std::weak_ptr<ProgressiveFragmentParser> weak = self();
  Dispatcher::post(Dispatcher::kIOThread, [weak]() {
    if (auto parser = weak.lock()) parser->mCompletionCallback = RangeCallback([]() {});
  });
}

uint64_t ProgressiveFragmentParser::getPeakBufferedBytes() const {
  return mIOContextBuffer->peakBufferedSize();
}

int32_t ProgressiveFragmentParser::getIOBufferSize() const {
  return mIOContextBuffer->avioBufferSize();
}

// ---- Requests ----

void ProgressiveFragmentParser::sendRangeRequest(uint64_t start, uint64_t length,
                                                 uint32_t requestId) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kParsingMessage);
  Http::Request request = createMediaRequest(mStreamUrl);
  // A broken answer is resumed from the bytes received, and only the
  // failure that ends the download fails the track, told by the controller.
  request.setFailureToldByCaller();
  // Callers never ask for an empty range.
  if (const auto range = byteRangeValue(start, length)) request.addHeader("Range", *range);
  auto handler =
      std::make_shared<ProgressiveHttpResponseHandler>(mTrackUri, shared_from_this(), requestId);
  if (mRequestInFlight) {
    // The request still on its way is superseded (the boxes behind mdat are
    // fetched, the download moved): its bytes would be dropped, and fetching
    // them would only take the link from the new one.
    Http::Client::cancel(*mRequestInFlight);
  }
  mRequestInFlight = request;
  mTransferInFlight = true;
  mReceivedAtSend = mBytesReceived;
  auto policy = std::make_unique<Http::StreamingRetryPolicy>(0);
  // The rest of a whole file takes as long as the link needs: only silence
  // ends it, and a trickle that could feed no track is silence.
  policy->setAttemptDeadlineMs(0);
  policy->setGivesUpOnTrickle(true);
  Http::Client::get(request, handler, Http::kRequestIdHeader, std::move(policy));
}

void ProgressiveFragmentParser::requestRange(uint32_t start, uint32_t length,
                                             uint32_t counterStart) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kIOThreadMessageNoStop);
  ++mRequestId;
  mBytesRequested = counterStart;
  mBytesReceived = counterStart;
  mRequestStart = start;
  mRequestEnd = start + length;
  mBodyBytesSeen = 0;
  sendRangeRequest(start, length, mRequestId);
  mBytesRequested += length;
}

uint64_t ProgressiveFragmentParser::nextRangeLength() const {
  const uint64_t size = streamSize();
  if (size != 0 && !mRangeSupported) return size;
  return plenkor::nextRangeLength(mBytesRequested, size, mFetchSizeBytes);
}

uint64_t ProgressiveFragmentParser::rangeLimit() const {
  return mRangeLimit != 0 ? std::min(mRangeLimit, mFetchSizeBytes) : mFetchSizeBytes;
}

uint64_t ProgressiveFragmentParser::bytesPerSecond() const {
  const uint64_t size = streamSize();
  if (!mFragmentBuilder || !mFragmentBuilder->isOpen() || size == 0) return 0;
  const int64_t durationMs = mFragmentBuilder->getDurationMs();
  if (durationMs <= 0) return 0;
  return size * 1000 / static_cast<uint64_t>(durationMs);
}

void ProgressiveFragmentParser::restartFromReceived(RangeCallback onRangeComplete) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kParsingMessage);
  if (mOpenGate->isTrailingRequest(mRequestId)) {
    mCompletionCallback = std::move(onRangeComplete);
    mOpenGate->resumeTrailingFetch(clampTo32(mBytesReceived));
    mBytesRequested = mOpenGate->trailingBytes();
    return;
  }
  mBytesRequested = mBytesReceived;
  updateDownloadComplete();
  requestNextRange(std::move(onRangeComplete));
}

uint64_t ProgressiveFragmentParser::streamSize() const {
  const int64_t size = mIOContextBuffer->streamSize();
  return size > 0 ? static_cast<uint64_t>(size) : 0;
}

void ProgressiveFragmentParser::updateDownloadComplete() {
  mDownloadComplete = mBytesReceived != 0 && mBytesReceived == streamSize();
  mIOContextBuffer->setInputComplete(mDownloadComplete);
}

bool ProgressiveFragmentParser::trimToRequestedSpan(const uint8_t*& begin, size_t& count) {
  const uint64_t seen = mBodyBytesSeen;
  mBodyBytesSeen += count;
  if (mRangeSupported) return count > 0;
  // The answer is the whole file from its first byte.
  const uint64_t first = std::max<uint64_t>(seen, mRequestStart);
  const uint64_t last =
      mRequestEnd != 0 ? std::min<uint64_t>(seen + count, mRequestEnd) : seen + count;
  if (last <= first) {
    count = 0;
    return false;
  }
  begin += first - seen;
  count = static_cast<size_t>(last - first);
  return true;
}

// ---- IO-pool handlers ----

void ProgressiveFragmentParser::handleStreamSize(int64_t size, uint32_t requestId) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kIOThreadMessage);
  if (requestId != mRequestId) return;
  if (mFailed) return;
  if (mAnnouncedSize && *mAnnouncedSize != size) {
    // Every answer for the file tells the same length: one that tells
    // another is some other thing (an error page said to succeed), whose
    // bytes would be taken for the file's.
    ENGINE_LOG(error) << "Progressive download of " << mTrackUri << " was answered with " << size
                      << " bytes where the file has " << *mAnnouncedSize
                      << "; the answer is not the file";
    fail(Error(Error::kFileFormat));
    return;
  }
  mAnnouncedSize = size;
  // Files of 2 GiB and more keep their whole length.
  mIOContextBuffer->setStreamSize(std::max<int64_t>(size, 0));
  mOpenGate->updateOpenThreshold();
}

void ProgressiveFragmentParser::handleData(const std::string& bytes, uint32_t requestId,
                                           const TrackComponentFetchResults& fetchResults) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kIOThreadMessage);
  if (requestId != mRequestId) {
    ENGINE_LOG(debug) << "Ignoring data from request " << requestId << " expected " << mRequestId;
    return;
  }
  if (mFailed) return;
  const uint8_t* begin = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t count = bytes.size();
  if (trimToRequestedSpan(begin, count)) {
    mIOContextBuffer->append(begin, count);
    mBytesReceived += count;
  }
  if (exceedsUnstatedLengthBound()) return;
  updateDownloadComplete();
  if (mOpenGate->precedesMediaData(mRequestId)) return;
  processBufferedData(fetchResults);
  if (!mFailed && mRequestInFlight && holdsAllMediaData()) {
    // The answer announced more than the file holds, or goes on past its
    // last packet: waiting for bytes no packet needs would only stall the
    // track until the transport's silence limit, and then fail it.
    ENGINE_LOG(warning) << "Progressive download of " << mTrackUri << " stops at byte "
                        << mBytesReceived << " of the " << streamSize()
                        << " announced; every packet has arrived, so the rest is not waited for";
    Http::Client::cancel(*mRequestInFlight);
    mRequestInFlight.reset();
    // Whatever the cancelled request still reports belongs to no request.
    ++mRequestId;
    endDownloadAtReceived();
  }
}

void ProgressiveFragmentParser::processBufferedData(
    const TrackComponentFetchResults& fetchResults) {
  if (mFailed) return;
  if (!mFragmentBuilder->isOpen() &&
      (mIOContextBuffer->bufferedSize() > mOpenGate->minBufferSize() || mDownloadComplete)) {
    if (!mOpenGate->readyToOpen(clampTo32(mBytesReceived), mDownloadComplete)) return;
    openBuilder();
  }
  if (mFragmentBuilder->isOpen()) mCutter->build();
  if (mFailed) return;
  mCutter->setFetchResults(fetchResults);
  if (mDownloadComplete) {
    ENGINE_LOG(debug) << "File download for URI " << Http::loggableUrl(mStreamUrl.toString())
                      << " has completed after " << mBytesReceived << " bytes";
    mDownloadCompleteSignal();
  }
}

bool ProgressiveFragmentParser::holdsAllMediaData() const {
  // A rearranged file's offsets are those of its reordered bytes, not of
  // the download: it is judged by its own completion.
  if (!mFragmentBuilder->isOpen() || mOpenGate->isRelocated()) return false;
  const uint64_t size = streamSize();
  if (size == 0 || mBytesReceived >= size) return false;
  const int64_t mediaEnd = mFragmentBuilder->getIndexedMediaEnd();
  return mediaEnd > 0 && static_cast<uint64_t>(mediaEnd) <= mBytesReceived;
}

void ProgressiveFragmentParser::endStreamAtReceived() {
  mIOContextBuffer->setStreamSize(static_cast<int64_t>(mBytesReceived));
  mOpenGate->updateOpenThreshold();
  updateDownloadComplete();
  processBufferedData(TrackComponentFetchResults());
}

void ProgressiveFragmentParser::endDownloadAtReceived() {
  mTransferInFlight = false;
  mBrokenAnswers = 0;
  endStreamAtReceived();
  RangeCallback callback = std::move(mCompletionCallback);
  mCompletionCallback = RangeCallback([]() {});
  if (!callback.empty()) callback();
}

void ProgressiveFragmentParser::handleRequestComplete(uint32_t requestId) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kIOThreadMessage);
  if (requestId != mRequestId || mFailed) return;
  mRequestInFlight.reset();
  mTransferInFlight = false;
  mBrokenAnswers = 0;
  ENGINE_LOG(debug) << "Completed fragment data reqeust for " << mTrackUri
                    << ". Total Bytes requested: " << mBytesRequested
                    << " Total Bytes Received: " << mBytesReceived;
  if (mBodyBytesSeen == 0) {
    // Every request asks for bytes: an answer that says it succeeded with
    // none says the file is empty, and asking again would only wait for ever.
    ENGINE_LOG(error) << "Progressive download of " << mTrackUri
                      << " was answered with an empty body for the bytes from " << mRequestStart;
    fail(Error(Error::kFileFormat));
    return;
  }
  if (mBytesReceived == mReceivedAtSend) {
    // A body that holds none of the bytes asked for (a whole answer that
    // ends before them) would be asked for again and again.
    ENGINE_LOG(error) << "Progressive download of " << mTrackUri
                      << " was answered without any of the bytes from " << mRequestStart;
    fail(Error(Error::kFileFormat));
    return;
  }
  if (mOpenGate->isTrailingRequest(requestId)) {
    mOpenGate->onTrailingBoxesFetched();
    return;
  }
  if (streamSize() == 0 && mBytesReceived != 0 &&
      (!mRangeSupported || mBytesReceived < mBytesRequested)) {
    // No response told the file's length and this answer ended it: what has
    // arrived is the whole file.
    endStreamAtReceived();
  }
  RangeCallback callback = std::move(mCompletionCallback);
  mCompletionCallback = RangeCallback([]() {});
  if (callback.empty()) {
    ENGINE_LOG(debug) << "No completion callback for the range of " << mTrackUri;
    return;
  }
  callback();
}

void ProgressiveFragmentParser::handleRequestFailed(const Error& error, uint32_t requestId) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kIOThreadMessage);
  if (requestId != mRequestId) return;
  mRequestInFlight.reset();
  // A resumed transfer goes on at once: nothing else may send a copy meanwhile.
  mTransferInFlight = error == Error::kPartialContentResponseFailed && !mFailed;
  if (mFailed) {
    // The parser has failed for good and said so; its stopped request's end adds nothing.
    ENGINE_LOG(debug) << "Ignoring failure " << error << " of request " << requestId << " for "
                      << mTrackUri << " after the parser failed";
    return;
  }
  constexpr int kMaxBrokenAnswers = 3;
  const bool progressed = mBytesReceived > mReceivedAtSend;
  if (error == Error::kPartialContentResponseFailed && progressed &&
      ++mBrokenAnswers < kMaxBrokenAnswers) {
    ENGINE_LOG(info) << "Progressive download of " << mTrackUri << " broke off after "
                     << mBytesReceived << " bytes; asking for the rest";
    auto restart = makeWeakPtrThunk(self(), &ProgressiveFragmentParser::restartFromReceived);
    RangeCallback callback = mCompletionCallback;
    Dispatcher::post(Dispatcher::kIOThread, [restart, callback]() { restart(callback); });
    return;
  }
  if (error == Error::kNetworkRequestForbidden) {
    const boost::posix_time::ptime now = utcTimeInSeconds(mClock);
    const int64_t elapsed = (now - mLastUrlRefresh).total_seconds();
    if (elapsed > static_cast<int64_t>(mRetryRefreshIntervalSec)) {
      mLastUrlRefresh = now;
      mRefreshUrlSignal(true);
    } else {
      ENGINE_LOG(debug) << "Ignoring refused request " << requestId << " for " << mTrackUri
                        << "; its streaming URL was refreshed " << elapsed << " s ago";
    }
    // Nothing renews a refused streaming URL of a progressive track, so the
    // track fails instead of stalling without a word, as a refused fragment
    // does on every other road.
    emitErrorFragment(Http::refusedFragmentError(403));
    return;
  }
  emitErrorFragment(error);
}

// ---- Opening ----

void ProgressiveFragmentParser::openBuilder() {
  const FragmentLocator request(mStreamUrl, mTrackUri.getURI());
  // FFmpeg keeps state in its I/O context; each open starts from a clean one.
  mIOContextBuffer->renewAVIOContext();
  mIOContextBuffer->setRetainConsumed(true);
  const Error error = mFragmentBuilder->open(mIOContextBuffer, request);
  mIOContextBuffer->setRetainConsumed(false);
  if (error.isError()) {
    // Opened with all it needed: more bytes would not change the answer.
    mOpenFailed = true;
    fail(error);
    return;
  }
  const int64_t durationMs = mFragmentBuilder->getDurationMs();
  const int64_t fragmentDurationMs = mCutter->fragmentDurationMs();
  if (ProgressiveManifest::fragmentCountFor(durationMs, fragmentDurationMs) >
      ProgressiveManifest::kMaxFragmentLocators) {
    ENGINE_LOG(error) << "Progressive file " << mTrackUri << " states a duration of " << durationMs
                      << " ms, longer than any playable file";
    fail(Error(Error::kFileFormat));
    return;
  }
  mCutter->startNewFragment();
  mDurationSignal(durationMs, fragmentDurationMs);
}

void ProgressiveFragmentParser::fail(const Error& error) {
  mFailed = true;
  if (mRequestInFlight) {
    // What the request still brings is of no use; a long or endless answer
    // must not go on downloading into nothing.
    Http::Client::cancel(*mRequestInFlight);
    mRequestInFlight.reset();
  }
  mTransferInFlight = false;
  // Posted like a failed request's report, and heard whichever request is
  // current when it runs.
  auto report = makeWeakPtrThunk(self(), &ProgressiveFragmentParser::emitErrorFragment);
  Dispatcher::post(Dispatcher::kIOThread, [report, error]() { report(error); });
}

bool ProgressiveFragmentParser::exceedsUnstatedLengthBound() {
  const uint32_t maxBufferSize = mOpenGate->maxBufferSize();
  if (streamSize() != 0 || mIOContextBuffer->bufferedSize() < maxBufferSize) return false;
  // A file of that size is never held whole, and an endless stream would
  // fill memory without a word.
  ENGINE_LOG(error) << "Progressive download of " << mTrackUri
                    << " states no length and has passed " << maxBufferSize
                    << " bytes; giving it up";
  fail(Error(Error::kFileFormat));
  return true;
}

// ---- Fragments ----

void ProgressiveFragmentParser::openWithWhatArrived() {
  if (mFragmentBuilder->isOpen() || mOpenFailed ||
      mIOContextBuffer->bufferedSize() <= mOpenGate->minBufferSize()) {
    return;
  }
  // The download ends here: the head that arrived opens as a file that ends
  // where the bytes do, or, lacking what opening needs, not at all; the
  // failure told next is the track's either way.
  const bool wasComplete = mIOContextBuffer->isInputComplete();
  mIOContextBuffer->setInputComplete(true);
  if (mOpenGate->readyToOpen(clampTo32(mBytesReceived), true)) {
    const FragmentLocator request(mStreamUrl, mTrackUri.getURI());
    mIOContextBuffer->renewAVIOContext();
    mIOContextBuffer->setRetainConsumed(true);
    const Error error = mFragmentBuilder->open(mIOContextBuffer, request);
    mIOContextBuffer->setRetainConsumed(false);
    const int64_t durationMs = error.isError() ? 0 : mFragmentBuilder->getDurationMs();
    const int64_t fragmentDurationMs = mCutter->fragmentDurationMs();
    if (error.isError() || ProgressiveManifest::fragmentCountFor(durationMs, fragmentDurationMs) >
                               ProgressiveManifest::kMaxFragmentLocators) {
      ENGINE_LOG(info) << "The " << mBytesReceived << " bytes of " << mTrackUri
                       << " that arrived before its download failed hold no playable head";
      mFragmentBuilder->close();
    } else {
      mCutter->startNewFragment();
      mDurationSignal(durationMs, fragmentDurationMs);
    }
  }
  mIOContextBuffer->setInputComplete(wasComplete);
}

void ProgressiveFragmentParser::emitErrorFragment(const Error& error) {
  // Whole packets read from what arrived before the failure are the track's
  // received audio: they go first, the file opened for them if it was not.
  openWithWhatArrived();
  mCutter->handOnArrivedPackets();
  mFragmentSignal(Fragment::create(nullptr, mCutter->fragmentIndex(), 0, 0, error));
  mErrorSignal(error);
}

}  // namespace plenkor
