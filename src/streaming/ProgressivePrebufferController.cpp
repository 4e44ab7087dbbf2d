#include "streaming/ProgressivePrebufferController.h"

#include "config/SettingsKeys.h"
#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "decode/FragmentLocator.h"
#include "streaming/ProgressiveFragmentParser.h"
#include "streaming/ProgressiveManifest.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace plenkor {

namespace {

constexpr char kMainThreadMessage[] = "PrebufferController changes must happen on the main thread";
constexpr char kIOThreadMessage[] =
    "PrebufferController access to mFragmentParser must happen on the IO thread";
// The first range of a file whose rate is not known yet: its head and the
// first seconds of most files.
constexpr uint64_t kHeadRangeBytes = 1024 * 1024;
// No range is smaller: each costs a round trip.
constexpr uint64_t kMinRangeBytes = 64 * 1024;
// The least audio a track starts with, however fast the rest arrives.
constexpr int64_t kStartBufferMs = 1000;
// A seek this close to a fragment's start may land in its first packet: two
// of the longest codec frames a file holds (FLAC's 4608 samples at 44.1 kHz
// last 104 ms).
constexpr int64_t kFirstPacketReachMs = 250;

}  // namespace

ProgressivePrebufferController::ProgressivePrebufferController(
    const TrackURI& uri, const std::shared_ptr<TrackManifest>& manifest,
    const std::shared_ptr<ProgressiveFragmentParser>& parser, const Clock& clock)
    : PrebufferController(uri, manifest, settings::kPrebufferDefaultInitialTargetDurationMS.get(),
                          settings::kPrebufferDefaultMaxTargetDurationMS.get(),
                          settings::kPrebufferDefaultNextTrackThresholdMS.get()),
      mInitialTargetDurationMs(mTargetDurationMs),
      mFragmentParser(parser) {
  mRebuffer.setClock(clock);
}

ProgressivePrebufferController::~ProgressivePrebufferController() {
  // No signal of the parser may reach a dying controller.
  mParserConnections.clear();
  if (mFragmentParser) mFragmentParser->disconnectAll();
  mFragmentParser.reset();
}

std::weak_ptr<ProgressivePrebufferController> ProgressivePrebufferController::weakSelf() {
  return std::static_pointer_cast<ProgressivePrebufferController>(shared_from_this());
}

std::shared_ptr<ProgressiveManifest> ProgressivePrebufferController::progressiveManifest() const {
  return std::dynamic_pointer_cast<ProgressiveManifest>(mManifest);
}

void ProgressivePrebufferController::initialize() {
  if (!mFragmentParser) return;
  const std::weak_ptr<ProgressivePrebufferController> weak = weakSelf();
  // Each handler moves to the main thread and does nothing once the
  // controller is gone.
  auto onMain = [weak](auto member) {
    return [weak, member](auto&&... args) {
      Dispatcher::post(Dispatcher::kMainThread, [weak, member, args...] {
        if (auto self = weak.lock()) ((*self).*member)(args...);
      });
    };
  };
  mParserConnections.clear();
  mParserConnections.emplace_back(mFragmentParser->mErrorSignal.connect(
      onMain(&ProgressivePrebufferController::onFragmentRequestFailed)));
  mParserConnections.emplace_back(
      mFragmentParser->mFragmentSignal.connect([weak](const std::shared_ptr<Fragment>& fragment) {
        Dispatcher::post(Dispatcher::kMainThread, [weak, fragment] {
          if (auto self = weak.lock()) self->onFragmentParsed(fragment);
        });
      }));
  mParserConnections.emplace_back(
      mFragmentParser->mSnapshotSignal.connect([weak](const std::shared_ptr<Fragment>& snapshot) {
        Dispatcher::post(Dispatcher::kMainThread, [weak, snapshot] {
          if (auto self = weak.lock()) self->onSnapshotParsed(snapshot);
        });
      }));
  mParserConnections.emplace_back(mFragmentParser->mDurationSignal.connect(
      onMain(&ProgressivePrebufferController::onDurationKnown)));
  mParserConnections.emplace_back(mFragmentParser->mDownloadCompleteSignal.connect(
      onMain(&ProgressivePrebufferController::onDownloadComplete)));
  // The refused URL reaches the track through the controller's own signal;
  // the track's state belongs to the main thread, so it is raised there.
  mParserConnections.emplace_back(mFragmentParser->mRefreshUrlSignal.connect([weak](bool retry) {
    Dispatcher::post(Dispatcher::kMainThread, [weak, retry] {
      if (auto self = weak.lock()) self->mRefreshManifestSignal(retry);
    });
  }));
}

std::function<void()> ProgressivePrebufferController::rangeLoadedCallback() {
  const std::weak_ptr<ProgressivePrebufferController> weak = weakSelf();
  return [weak] {
    Dispatcher::post(Dispatcher::kMainThread, [weak] {
      if (auto self = weak.lock()) self->onRangeLoaded();
    });
  };
}

void ProgressivePrebufferController::postToParser(
    std::function<void(ProgressiveFragmentParser&)> work) {
  const std::weak_ptr<ProgressivePrebufferController> weak = weakSelf();
  Dispatcher::post(Dispatcher::kIOThread, [weak, work = std::move(work)] {
    auto self = weak.lock();
    if (!self || !self->mFragmentParser) return;
    PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kIOThreadMessage);
    work(*self->mFragmentParser);
  });
}

Error ProgressivePrebufferController::getFragment(int32_t index, Fragment::Ptr& fragment) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadMessage);
  if (mBuffer.contains(index)) {
    fragment = takeFragment(index);
    noteTaken(fragment);
    loadMoreIfNeeded();
  } else {
    const int32_t count = manifestFragmentCount();
    if (count != 0 && (index < 0 || index >= count)) {
      // No locator exists for it; nothing to load.
      ENGINE_LOG(error) << "Request for fragment past end of Manifest ( " << index
                        << ") for track uri " << mTrackUri;
      return Error(Error::kStalling);
    }
    mBuffer.clear();
    mHeldSnapshot.reset();
    mFailureTaken = false;
    mPendingFragmentIndex = index;
    mWarmupIndex.reset();
    mSeekWarmup.reset();
    const auto onRangeLoaded = rangeLoadedCallback();
    if (count == 0 && isRequestInFlight()) {
      // The file's duration is not known yet and its download is under way:
      // the fragments follow from it.
      return Error(Error::kStalling);
    }
    if (count == 0) {
      // The file's duration is not known yet: the download just goes on,
      // with the head range that loading sends before the file's rate is known.
      postToParser([onRangeLoaded](ProgressiveFragmentParser& parser) {
        parser.requestNextRange(onRangeLoaded, kHeadRangeBytes);
      });
    } else {
      const FragmentLocator locator = mManifest->getFragment(index, 0);
      postToParser([locator, onRangeLoaded](ProgressiveFragmentParser& parser) {
        parser.loadFragment(locator, onRangeLoaded);
      });
    }
  }
  if (fragment && fragment->getIndex() == index) return fragment->getError();
  return Error(Error::kStalling);
}

Error ProgressivePrebufferController::nextFragment(Fragment::Ptr& fragment) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadMessage);
  if (mBuffer.isEmpty() && mHeldSnapshot) {
    // The rest of the fragment the reader holds comes by the download under
    // way, whose failure comes as a fragment of its own: asking again would
    // fetch the same bytes twice.
    loadMoreIfNeeded();
    return Error(Error::kStalling);
  }
  const Error result = PrebufferController::nextFragment(fragment);
  if (result.getCode() != Error::kStalling) noteTaken(fragment);
  return result;
}

void ProgressivePrebufferController::noteTaken(const Fragment::Ptr& fragment) {
  if (fragment && fragment->getError().isError()) mFailureTaken = true;
  if (fragment && fragment->hasMoreToFollow()) {
    mHeldSnapshot =
        HeldSnapshot{fragment->getIndex(), std::max<int64_t>(fragment->getDurationMs(), 0)};
  } else {
    mHeldSnapshot.reset();
  }
}

int64_t ProgressivePrebufferController::getBufferedDurationMs() const {
  int64_t buffered = mBuffer.getBufferedDurationMs();
  // The reader goes on in the later copy of what it holds: the part it has
  // is no longer ahead of it.
  const Fragment::Ptr front = mBuffer.front();
  if (mHeldSnapshot && front && front->getIndex() == mHeldSnapshot->index) {
    buffered -= std::min(mHeldSnapshot->durationMs, std::max<int64_t>(front->getDurationMs(), 0));
  }
  return std::max<int64_t>(buffered, 0);
}

int64_t ProgressivePrebufferController::wholeFragmentsBufferedMs() const {
  int64_t buffered = getBufferedDurationMs();
  const Fragment::Ptr back = mBuffer.back();
  if (back && back->hasMoreToFollow()) {
    int64_t counted = std::max<int64_t>(back->getDurationMs(), 0);
    if (mBuffer.size() == 1 && mHeldSnapshot && mHeldSnapshot->index == back->getIndex()) {
      counted -= std::min(mHeldSnapshot->durationMs, counted);
    }
    buffered -= counted;
  }
  return std::max<int64_t>(buffered, 0);
}

Error ProgressivePrebufferController::getFragmentForSeek(int32_t index, int64_t targetMs,
                                                         Fragment::Ptr& fragment) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadMessage);
  const int32_t count = manifestFragmentCount();
  if (index <= 0 || index >= count ||
      targetMs - mManifest->getFragment(index, 0).startTimeMs >= kFirstPacketReachMs) {
    return getFragment(index, fragment);
  }
  if (mBuffer.contains(index - 1) && mBuffer.contains(index)) {
    Fragment::Ptr warmup = takeFragment(index - 1);
    const Error result = getFragment(index, fragment);
    mSeekWarmup = std::move(warmup);
    return result;
  }
  if (mBuffer.contains(index)) return getFragment(index, fragment);
  const FragmentLocator before = mManifest->getFragment(index - 1, 0);
  ENGINE_LOG(debug) << "Seek to " << targetMs << " ms may land in the first packet of fragment #"
                    << index << ": loading from fragment #" << (index - 1)
                    << " to warm up the codec";
  mBuffer.clear();
  mHeldSnapshot.reset();
  mFailureTaken = false;
  mPendingFragmentIndex = index - 1;
  mSeekWarmup.reset();
  mWarmupIndex = index - 1;
  const auto onRangeLoaded = rangeLoadedCallback();
  postToParser([before, onRangeLoaded](ProgressiveFragmentParser& parser) {
    parser.loadFragment(before, onRangeLoaded);
  });
  return Error(Error::kStalling);
}

Fragment::Ptr ProgressivePrebufferController::getWarmupFragment(int32_t index,
                                                                int32_t /*qualityIndex*/) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadMessage);
  if (!mSeekWarmup || mSeekWarmup->getIndex() != index) return nullptr;
  Fragment::Ptr warmup = std::move(mSeekWarmup);
  mSeekWarmup.reset();
  return warmup;
}

void ProgressivePrebufferController::clearBuffer() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadMessage);
  // The warm-up is the last whole fragment: a copy of the one still being
  // cut ends short of the packet before the next, and its later copies
  // come by the download anyway.
  Fragment::Ptr last = mBuffer.back();
  if (last && last->hasMoreToFollow()) last = mBuffer.find(last->getIndex() - 1);
  keepAsWarmup(last);
  mHeldSnapshot.reset();
  PrebufferController::clearBuffer();
}

void ProgressivePrebufferController::keepAsWarmup(const Fragment::Ptr& fragment) {
  if (fragment && !fragment->hasMoreToFollow() && !fragment->getError().isError()) {
    mSeekWarmup = fragment;
  }
}

void ProgressivePrebufferController::setManifest(const std::shared_ptr<TrackManifest>& manifest,
                                                 bool reload) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadMessage);
  PrebufferController::setManifest(manifest, reload);
  const auto progressive = progressiveManifest();
  if (!progressive) return;
  const bool resume = reload && static_cast<uint32_t>(mPendingFragmentIndex) <=
                                    static_cast<uint32_t>(manifestFragmentCount());
  const URI streamingUri = progressive->getStreamingURI();
  const auto onRangeLoaded = rangeLoadedCallback();
  postToParser([streamingUri, resume, onRangeLoaded](ProgressiveFragmentParser& parser) {
    parser.updateStreamUrl(streamingUri, resume, onRangeLoaded);
  });
}

bool ProgressivePrebufferController::isBufferedToEnd() const {
  return mFragmentParser && mFragmentParser->isDownloadComplete();
}

bool ProgressivePrebufferController::isRequestInFlight() const {
  return mFragmentParser && mFragmentParser->isTransferInFlight();
}

int64_t ProgressivePrebufferController::loadTargetMs() const {
  // A rebuffer loads towards its goal, which the base put into the target;
  // otherwise ranges are paced by the initial target.
  const int64_t target = mRebuffer.target() ? mTargetDurationMs : mInitialTargetDurationMs;
  return std::min(target, mMaxTargetDurationMs);
}

void ProgressivePrebufferController::loadMoreIfNeeded() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadMessage);
  const int64_t wantedMs = loadTargetMs() - wholeFragmentsBufferedMs();
  if (wantedMs <= 0) return;
  const std::weak_ptr<ProgressivePrebufferController> weak = weakSelf();
  Dispatcher::post(Dispatcher::kIOThread, [weak, wantedMs] {
    if (auto self = weak.lock()) self->loadNextRange(wantedMs);
  });
}

void ProgressivePrebufferController::loadNextRange(int64_t wantedMs) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kIOThreadMessage);
  if (!mFragmentParser) return;
  if (mFragmentParser->isRequestInProgress() || mFragmentParser->isTransferInFlight() ||
      isBufferedToEnd()) {
    return;
  }
  // A range holds what the buffer lacks of its target, so that the file is
  // fetched no further ahead than a streamed track is; before the file's rate
  // is known, the head.
  const uint64_t rate = mFragmentParser->bytesPerSecond();
  const uint64_t wanted =
      rate != 0 ? rate * static_cast<uint64_t>(wantedMs) / 1000 : kHeadRangeBytes;
  mFragmentParser->requestNextRange(rangeLoadedCallback(), std::max(wanted, kMinRangeBytes));
}

void ProgressivePrebufferController::onRangeLoaded() { loadMoreIfNeeded(); }

void ProgressivePrebufferController::retryPendingFragment() {
  // The track is failing on the download's failure: a resumed download
  // would hand its audio to a reader that has stopped.
  if (mFailureTaken) return;
  if (!mBuffer.isEmpty()) {
    const Fragment::Ptr last = mBuffer.back();
    if (last) mPendingFragmentIndex = last->getIndex();
    mBuffer.popBack();
  }
  // The same URL with resume: the download continues from the bytes received.
  const auto progressive = progressiveManifest();
  if (!progressive) return;
  const URI streamingUri = progressive->getStreamingURI();
  const auto onRangeLoaded = rangeLoadedCallback();
  postToParser([streamingUri, onRangeLoaded](ProgressiveFragmentParser& parser) {
    parser.updateStreamUrl(streamingUri, true, onRangeLoaded);
  });
}

void ProgressivePrebufferController::onFragmentParsed(Fragment::Ptr fragment) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadMessage);
  if (!fragment) return;
  const int32_t index = fragment->getIndex();
  // An error fragment holds no packets to locate: it may even lie past the
  // last locator, when the download failed in the file's last fragment.
  const auto progressive = fragment->getError().isError() ? nullptr : progressiveManifest();
  if (progressive) {
    progressive->updateFragmentLocator(static_cast<uint32_t>(index), fragment->getStartTimeMs(),
                                       fragment->getEndTimeMs(), firstBytePositionOf(*fragment),
                                       lastBytePositionOf(*fragment),
                                       fragment->getFirstPacketPts());
  }
  if (index != mPendingFragmentIndex) {
    ENGINE_LOG(debug) << " The fetched fragment is unexpected. Fragment : #" << index
                      << " Pending fragment : #" << mPendingFragmentIndex;
    return;
  }
  if (!fragment->getError().isError()) ++mPendingFragmentIndex;
  // Parsed on the way to a seek's fragment: the one before it warms the
  // decoder up should the seek land in that fragment's first packet.
  const bool warmup = mWarmupIndex && *mWarmupIndex == index;
  if (warmup) mWarmupIndex.reset();
  if (mSeekTarget &&
      !(fragment->getStartTimeMs() <= *mSeekTarget && *mSeekTarget <= fragment->getEndTimeMs())) {
    ENGINE_LOG(trace) << "The fetched fragment is unexpected, as it's not having the seek target.";
    keepAsWarmup(fragment);
    return;
  }
  if (warmup && !mSeekTarget && !fragment->getError().isError()) {
    ENGINE_LOG(trace) << "Fragment #" << index << " is kept for the warm-up of a seek";
    keepAsWarmup(fragment);
    return;
  }
  ENGINE_LOG(debug) << "Progressive fragment loaded: #" << index;
  mLastLoadedFragmentIndex = index;
  mSeekTarget.reset();
  bufferArrived(fragment);
}

void ProgressivePrebufferController::onSnapshotParsed(const Fragment::Ptr& snapshot) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadMessage);
  // Only the fragment waited for, and after a seek only once it holds the
  // target: the fragment itself follows in any case.
  if (!snapshot || snapshot->getIndex() != mPendingFragmentIndex) return;
  // Nor the fragment loaded to warm a seek's up: only its whole is kept.
  if (mWarmupIndex && *mWarmupIndex == snapshot->getIndex()) return;
  if (mSeekTarget &&
      !(snapshot->getStartTimeMs() <= *mSeekTarget && *mSeekTarget <= snapshot->getEndTimeMs())) {
    return;
  }
  mLastLoadedFragmentIndex = snapshot->getIndex();
  mSeekTarget.reset();
  bufferArrived(snapshot);
}

void ProgressivePrebufferController::bufferArrived(const Fragment::Ptr& fragment) {
  const bool wasEmpty = mBuffer.isEmpty();
  const Fragment::Ptr back = mBuffer.back();
  int64_t knownMs = 0;
  if (back && back->hasMoreToFollow() && back->getIndex() == fragment->getIndex() &&
      !fragment->getError().isError()) {
    knownMs = back->getDurationMs();
    mBuffer.replaceBack(fragment);
  } else {
    if (mHeldSnapshot && mHeldSnapshot->index == fragment->getIndex()) {
      knownMs = mHeldSnapshot->durationMs;
    }
    mBuffer.pushBack(fragment);
  }
  if (!fragment->getError().isError()) {
    const int64_t arrivedMs = std::max<int64_t>(fragment->getDurationMs() - knownMs, 0);
    mRebuffer.noteArrived(arrivedMs);
    if (!mReadySignalled) {
      if (mFirstArrivalMs) {
        mArrivedSinceFirstMs += arrivedMs;
      } else {
        mFirstArrivalMs = mRebuffer.nowMs();
      }
    }
  }
  loadMoreIfNeeded();
  notifyBufferState(wasEmpty);
}

bool ProgressivePrebufferController::isBufferReady() const {
  if (mRebuffer.target() || mReadySignalled || !mBuffering) {
    return PrebufferController::isBufferReady();
  }
  const Fragment::Ptr last = mBuffer.back();
  if (!last) return false;
  if (isBufferedToEnd()) return true;
  const int32_t count = manifestFragmentCount();
  // The track's last fragment whole: nothing more is to come.
  if (!last->hasMoreToFollow() && count > 0 && last->getIndex() + 1 >= count) return true;
  const int64_t buffered = getBufferedDurationMs();
  const int64_t target = loadTargetMs();
  if (buffered >= target) return true;
  if (buffered < kStartBufferMs) return false;
  // The next download: what loading aims to have buffered, within what is
  // left of the track.
  int64_t needMs = target - buffered;
  const int64_t durationMs = mManifest ? mManifest->getDurationMs() : 0;
  if (durationMs > 0) needMs = std::min(needMs, durationMs - mBuffer.getBufferedEndMs());
  return arrivalCoversNextDownload(buffered, std::max<int64_t>(needMs, 0));
}

bool ProgressivePrebufferController::arrivalCoversNextDownload(int64_t bufferedMs,
                                                               int64_t needMs) const {
  if (!mFirstArrivalMs || mArrivedSinceFirstMs <= 0) return false;
  const int64_t elapsedMs = std::max<int64_t>(mRebuffer.nowMs() - *mFirstArrivalMs, 0);
  // A tenth to spare, as a rebuffer's early resume keeps: at a rate just at
  // real time the buffer must cover the whole of the next download.
  const int64_t arrived = mArrivedSinceFirstMs * 10;
  const int64_t played = elapsedMs * 11;
  if (arrived >= played) return true;
  // While `needMs` of audio arrive at this rate, playback takes needMs /
  // rate of the buffer and the download adds needMs: the buffer must hold
  // needMs * (1 / rate - 1).
  return bufferedMs * arrived >= needMs * (played - arrived);
}

void ProgressivePrebufferController::onDurationKnown(int64_t durationMs,
                                                     int64_t fragmentDurationMs) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadMessage);
  const auto progressive = progressiveManifest();
  if (!progressive || progressive->getDurationMs() != 0) return;
  progressive->initFragmentLocators(durationMs, fragmentDurationMs);
}

void ProgressivePrebufferController::onDownloadComplete() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadMessage);
  if (const auto progressive = progressiveManifest()) {
    progressive->truncateFragmentLocators(static_cast<uint32_t>(mPendingFragmentIndex));
  }
}

void ProgressivePrebufferController::onFragmentRequestFailed(const Error& error) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadMessage);
  ENGINE_LOG(error) << "Fragment request failed with error: " << error.toString();
  mErrorSignal(error);
}

}  // namespace plenkor
