/*
 * Turns stored or already fetched bytes of a downloaded track into parsed fragments. Both entry
 * points lead to onSegmentRead, which brings the bytes to the IO sequence; handleSegmentData has
 * them decrypted if needed and setPendingFragment parks them with their callbacks. Parsing waits
 * for the parked bytes and for the declared initialisation segment, and whichever comes second
 * starts it. addFragmentInfo has to be called before setInitSegmentLoaded, or the parse has no
 * entry to work with.
 */
#include "streaming/DownloadFragmentLoader.h"

#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/Sequence.h"
#include "core/ThreadCheck.h"
#include "core/TrackURI.h"
#include "decode/Fragment.h"
#include "decode/FragmentBuilder.h"
#include "formats/EncryptedDASHFragmentDecrypter.h"
#include "formats/TrackUtil.h"
#include "network/RetryPolicy.h"
#include "storage/DownloadStorage.h"
#include "storage/SegmentIdentifier.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace plenkor {

namespace {

constexpr char kStoredParsingThreadMessage[] = "Fragment parsing must occur on the IO thread";

}  // namespace

DownloadFragmentLoader::DownloadFragmentLoader(std::shared_ptr<DRMSession> session, int32_t quality)
    : mDrmSession(std::move(session)), mQuality(quality) {
  // Without a session mDecrypter stays null, which handleSegmentData tests before it hands over an
  // encrypted fragment.
  if (!mDrmSession) return;
  mDecrypter = std::make_shared<EncryptedDASHFragmentDecrypter>(mDrmSession);
  // Listening before the first fragment is read, so that no key event is missed.
  mDecrypter->requestKeys();
}

DownloadFragmentLoader::~DownloadFragmentLoader() = default;

Http::Request DownloadFragmentLoader::load(const FragmentLocator& /*locator*/,
                                           SuccessCallback /*onSuccess*/,
                                           FailureCallback /*onFailure*/,
                                           std::unique_ptr<Http::RetryPolicy> /*retryPolicy*/) {
  // No request takes the call's policy over; it goes.
  return Http::Request();
}

void DownloadFragmentLoader::loadLocal(const FragmentLocator& locator, SuccessCallback onSuccess,
                                       LocalFailureCallback onFailure) {
  std::unique_ptr<SegmentIdentifier> key;
  try {
    key = std::make_unique<SegmentIdentifier>(TrackURI(locator.trackUri.toString()),
                                              static_cast<PlayerAudioQuality>(mQuality),
                                              locator.index);
  } catch (const std::exception& exception) {
    // A track URI that cannot name a stored part names nothing the store holds.
    ENGINE_LOG(error) << "No stored fragment can be named for track uri " << locator.trackUri
                      << ": " << exception.what();
    // Answered on the caller's thread, before loadLocal returns and without asking the store.
    if (onFailure) onFailure(Error(Error::kContentNotFound));
    return;
  }
  // The callbacks travel with the read: they are replaced on the IO thread,
  // where the waiting fragment lives, not here.
  std::shared_ptr<DownloadFragmentLoader> self = shared_from_this();
  // The stored fragment is the locator's byte range of the downloaded file.
  const uint64_t expectedLength = locator.rangeEnd != 0 && locator.rangeEnd >= locator.rangeStart
                                      ? locator.rangeEnd - locator.rangeStart + 1
                                      : 0;
  // Both ends of the range are inclusive, so 100 to 199 expects 100 bytes. A rangeEnd of 0, or one
  // below rangeStart, gives an expected length of 0.
  DownloadStorage::getSegment(
      *key,
      [self, locator, onSuccess, onFailure](const std::string& bytes, const Error& error) {
        // The captured self keeps the loader alive until the store has answered.
        self->onSegmentRead(bytes, error, locator, onSuccess, onFailure);
      },
      expectedLength);
}

void DownloadFragmentLoader::loadFetched(const FragmentLocator& locator, const std::string& bytes,
                                         SuccessCallback onSuccess,
                                         LocalFailureCallback onFailure) {
  std::shared_ptr<DownloadFragmentLoader> self = shared_from_this();
  // The task takes its own copy of the bytes, as the caller's string may be gone when it runs.
  // With kNoError passed along, empty bytes are reported as kContentNotFound.
  Dispatcher::dispatch(Dispatcher::kIOThread, [self, locator, bytes, onSuccess, onFailure] {
    self->onSegmentRead(bytes, Error(Error::kNoError), locator, onSuccess, onFailure);
  });
}

void DownloadFragmentLoader::onSegmentRead(const std::string& bytes, const Error& error,
                                           const FragmentLocator& request,
                                           const SuccessCallback& loaded,
                                           const LocalFailureCallback& failed) {
  // Emptiness decides, not the error: an empty answer that carries no error still has to fail with
  // one.
  if (bytes.empty()) {
    // The store's answer for a track it does not hold at this quality, or
    // for storage that is not initialised.
    if (failed) failed(error.isError() ? error : Error(Error::kContentNotFound));
    return;
  }
  // Bytes come on the IO pool, where they are handled at once, uncopied.
  const auto handle = [&](const IoTurn&) PLENKOR_REQUIRES(IoSequence::current) {
    handleSegmentData(bytes, request, loaded, failed);
  };
  // The handler captures by reference, which holds only because it runs before this call returns.
  // The posted version runs later, so it copies its arguments and shares ownership of the loader.
  if (OnSequence<IoSequence>::runIfCurrent(handle)) return;
  OnSequence<IoSequence>::post([self = shared_from_this(), bytes, request, loaded,
                                failed](const IoTurn&) PLENKOR_REQUIRES(IoSequence::current) {
    self->handleSegmentData(bytes, request, loaded, failed);
  });
}

void DownloadFragmentLoader::handleSegmentData(const std::string& bytes,
                                               const FragmentLocator& request,
                                               const SuccessCallback& loaded,
                                               const LocalFailureCallback& failed) {
  const CencParseResult cenc = TrackUtil::parseCencData(bytes, request);
  // Without sample encryption the bytes are either unreadable, which ends the load with the
  // parser's error, or clear, and then they can be parked as they are.
  if (!cenc.hasSampleEncryption) {
    if (cenc.status.isError()) {
      if (failed) failed(cenc.status);
      return;
    }
    setPendingFragment(bytes, request, loaded, failed);
    return;
  }
  if (!mDecrypter) {
    ENGINE_LOG(error) << "Received encrypted fragment with no DRM session provided";
    if (failed) failed(Error(Error::kFragmentBuilderFailed));
    return;
  }
  // Weak, because the loader owns the decrypter: a strong pointer inside a callback the decrypter
  // holds would keep both alive. If the loader has gone by then, the decrypted bytes are dropped.
  const std::weak_ptr<DownloadFragmentLoader> weakSelf = shared_from_this();
  // Bound to the IO sequence because setPendingFragment writes state that belongs to it, while
  // decryption runs elsewhere.
  EncryptedDASHFragmentDecrypter::DecryptedCallback onDecrypted = OnSequence<IoSequence>::bind(
      [weakSelf, loaded, failed](const IoTurn&, const std::string& clear,
                                 const FragmentLocator& decrypted)
          PLENKOR_REQUIRES(IoSequence::current) {
            if (auto self = weakSelf.lock())
              self->setPendingFragment(clear, decrypted, loaded, failed);
          });
  // Captures the failure callback alone, as reporting an error needs no state of the loader.
  EncryptedDASHFragmentDecrypter::FailedCallback onFailed =
      Dispatcher::bindCallback(Dispatcher::kMainThread, [failed](const Error& error) {
        if (failed) failed(error);
      });
  mDecrypter->decryptFragment(bytes, request, std::move(onDecrypted), std::move(onFailed));
}

void DownloadFragmentLoader::setPendingFragment(const std::string& bytes,
                                                const FragmentLocator& request,
                                                const SuccessCallback& loaded,
                                                const LocalFailureCallback& failed) {
  // All four are set before canParse is asked, since the parse may start at once and must find the
  // bytes with their own locator and callbacks.
  mPendingData = bytes;
  mPendingRequest = request;
  mLoadedCallback = loaded;
  mFailedCallback = failed;
  if (canParse()) parsePendingFragment();
}

void DownloadFragmentLoader::addFragmentInfo(const std::string& initSegment, int32_t bitrate,
                                             std::shared_ptr<GaplessInfo> gaplessInfo) {
  RankedFragmentInfo entry{
      bitrate,
      DASHFragmentInfo{initSegment, std::make_shared<FragmentBuilder>(), std::move(gaplessInfo)}};
  MutexLock lock(mFragmentInfosMutex);
  // Inserts before the first entry whose bitrate is not lower. Adding 128 to 64, 128, 256 gives
  // 64, new 128, old 128, 256, so the front is the lowest bitrate and, among equals, the latest
  // added.
  const auto at =
      std::find_if(mFragmentInfos.begin(), mFragmentInfos.end(),
                   [bitrate](const RankedFragmentInfo& info) { return info.bitrate >= bitrate; });
  mFragmentInfos.insert(at, std::move(entry));
}

void DownloadFragmentLoader::setInitSegmentLoaded() {
  // A download holds one representation: the initialisation segment that
  // its fragments are parsed with says how every stored fragment is
  // encrypted. Until it is known, decryption waits.
  if (mDecrypter) {
    std::string initSegment;
    {
      // The segment is copied out so that the lock is released before the decrypter is called.
      MutexLock lock(mFragmentInfosMutex);
      if (!mFragmentInfos.empty()) initSegment = mFragmentInfos.front().info.initSegment;
    }
    mDecrypter->setInitSegment(EncryptedDASHFragmentDecrypter::kAnyRepresentation, initSegment);
  }
  // Nothing resets this flag, so later fragments are parsed as soon as they are parked.
  mInitSegmentLoaded = true;
  if (canParse()) parsePendingFragment();
}

std::vector<DASHFragmentInfo> DownloadFragmentLoader::getFragmentInfos() const {
  std::vector<DASHFragmentInfo> infos;
  {
    // The caller gets a copy, so it can go through the list without the lock while addFragmentInfo
    // inserts.
    MutexLock lock(mFragmentInfosMutex);
    infos.reserve(mFragmentInfos.size());
    for (const RankedFragmentInfo& entry : mFragmentInfos) infos.push_back(entry.info);
  }
  if (infos.empty()) ENGINE_LOG(warning) << "DASHFragmentInfo has size 0";
  return infos;
}

bool DownloadFragmentLoader::canParse() const {
  // Empty bytes mark that no fragment waits, the state parsePendingFragment leaves behind.
  return mInitSegmentLoaded && !mPendingData.empty();
}

void DownloadFragmentLoader::parsePendingFragment() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kStoredParsingThreadMessage);
  DASHFragmentInfo info;
  {
    MutexLock lock(mFragmentInfosMutex);
    // The same front entry setInitSegmentLoaded gives the decrypter. It is copied so that the
    // parse and the callbacks run without the lock.
    if (!mFragmentInfos.empty()) info = mFragmentInfos.front().info;
  }
  // Nothing waits once the parse has started, whatever its outcome.
  std::string bytes;
  // The waiting state is emptied before any callback runs, so a fragment parked later is not wiped
  // by this parse.
  bytes.swap(mPendingData);
  const SuccessCallback loaded = std::move(mLoadedCallback);
  const LocalFailureCallback failed = std::move(mFailedCallback);
  // A moved-from callback may still hold its target, so both are cleared explicitly.
  mLoadedCallback = nullptr;
  mFailedCallback = nullptr;

  Fragment::Ptr fragment;
  if (info.fragmentBuilder)
    fragment = info.fragmentBuilder->parseFragment(info.initSegment, bytes, mPendingRequest,
                                                   info.gaplessInfo);
  // Covers a missing builder as well as a builder that returned nothing.
  if (!fragment) {
    ENGINE_LOG(error) << "Fragment Format Context not initialized properly";
    if (failed) failed(Error(Error::kFragmentBuilderFailed));
    return;
  }
  // A fragment can exist and still carry a parse error, which goes to the caller unchanged.
  if (fragment->getError().isError()) {
    if (failed) failed(fragment->getError());
    return;
  }
  fragment->setFetchResults(mFetchResults);
  // Runs on the IO thread, as do the failures above; only decryption failures are sent to the main
  // thread.
  if (loaded) loaded(Http::Request(), fragment);
}

}  // namespace plenkor
