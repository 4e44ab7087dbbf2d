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
// A seek this close to a fragment's start may land in its first packet: two
// of the longest codec frames a file holds (FLAC's 4608 samples at 44.1 kHz
// last 104 ms).
constexpr int64_t kFirstPacketReachMs = 250;

}  // namespace

ProgressivePrebufferController::ProgressivePrebufferController(
    const TrackURI& uri, const std::shared_ptr<TrackManifest>& manifest,
    const std::shared_ptr<ProgressiveFragmentParser>& parser)
    : PrebufferController(uri, manifest, settings::kPrebufferDefaultInitialTargetDurationMS.get(),
                          settings::kPrebufferDefaultMaxTargetDurationMS.get(),
                          settings::kPrebufferDefaultNextTrackThresholdMS.get()),
      mInitialTargetDurationMs(mTargetDurationMs),
      mFragmentParser(parser) {}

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
  if (!mBuffer.isEmpty()) {
    const Fragment::Ptr last = mBuffer.back();
    if (last && !last->getError().isError()) mSeekWarmup = last;
  }
  PrebufferController::clearBuffer();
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
  const int64_t wantedMs = loadTargetMs() - mBuffer.getBufferedDurationMs();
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
                                       fragment->getEndTimeMs(), fragment->getFirstBytePosition(),
                                       fragment->getLastBytePosition(),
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
    if (!fragment->getError().isError()) mSeekWarmup = fragment;
    return;
  }
  if (warmup && !mSeekTarget && !fragment->getError().isError()) {
    ENGINE_LOG(trace) << "Fragment #" << index << " is kept for the warm-up of a seek";
    mSeekWarmup = fragment;
    return;
  }
  ENGINE_LOG(debug) << "Progressive fragment loaded: #" << index;
  mLastLoadedFragmentIndex = index;
  mSeekTarget.reset();
  bufferFragment(fragment, true);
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
