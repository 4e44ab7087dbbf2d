#include "formats/DASHFragmentLoader.h"

#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "core/WeakPtrThunk.h"
#include "decode/Fragment.h"
#include "decode/FragmentBuilder.h"
#include "formats/EncryptedDASHFragmentDecrypter.h"
#include "formats/TrackUtil.h"

#include <boost/function/function_base.hpp>

#include <sstream>
#include <utility>

namespace plenkor {
namespace {

constexpr char kQueueThreadMessage[] = "Access to mPendingFragments must occur on the IO thread";

template <typename Callback, typename... Args>
void callLoaderCallback(const Callback& callback, Args&&... args) {
  if (!callback) throw boost::bad_function_call();
  callback(std::forward<Args>(args)...);
}

}  // namespace

DASHFragmentLoader::DASHFragmentLoader(const DrmSessions& drmSessions) : mDrmSessions(drmSessions) {
  createDecrypters();
}

DASHFragmentLoader::~DASHFragmentLoader() = default;

void DASHFragmentLoader::createDecrypters() {
  // Each decrypter listens before the first fragment can arrive.
  for (const auto& session : mDrmSessions) {
    if (!session.second) {
      // The factory answers no session when it cannot make one; that key's
      // fragments then fail as having no decrypter.
      ENGINE_LOG(error) << "No DRM session for key ID: " << session.first;
      continue;
    }
    auto decrypter = std::make_shared<EncryptedDASHFragmentDecrypter>(session.second);
    mDecrypters.emplace(session.first, decrypter);
    decrypter->requestKeys();
  }
}

void DASHFragmentLoader::onFragmentDownloaded(const Http::Request& request,
                                              const std::string& bytes,
                                              const FragmentLocator& locator, uint16_t status,
                                              const TrackComponentFetchResults& fetchResults,
                                              const SuccessCallback& onLoaded,
                                              const FailureCallback& onFailed) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kLoadingThreadMessage);
  FragmentLocator target = locator;
  if (mSingleFragmentInfo) target.representationIndex = 0;

  const CencParseResult cenc = TrackUtil::parseCencData(bytes, target);
  if (!cenc.hasSampleEncryption) {
    // Protection boxes that cannot be read make a bad segment, as garbage
    // does: passed on as clear, encrypted samples would play as noise.
    if (cenc.status.isError()) {
      callLoaderCallback(onFailed, request, cenc.status, status);
      return;
    }
    queueFragment(request, bytes, target, status, fetchResults, onLoaded, onFailed);
    return;
  }
  if (mDrmSessions.empty()) {
    ENGINE_LOG(error) << "Received encrypted fragment with no DRM session provided";
    callLoaderCallback(onFailed, request, Error(Error::kFragmentBuilderFailed), status);
    return;
  }
  std::weak_ptr<DASHFragmentLoader> weakSelf = shared_from_this();
  DecryptedCallback onDecrypted = Dispatcher::bindCallback(
      Dispatcher::kIOThread, [weakSelf, request, status, fetchResults, onLoaded, onFailed](
                                 const std::string& clear, const FragmentLocator& decrypted) {
        if (auto self = weakSelf.lock()) {
          self->queueFragment(request, clear, decrypted, status, fetchResults, onLoaded, onFailed);
        }
      });
  DecryptFailedCallback onFailure = Dispatcher::bindCallback(
      Dispatcher::kMainThread, [request, status, onFailed](const Error& error) {
        callLoaderCallback(onFailed, request, error, status);
      });
  decryptFragment(bytes, target, onDecrypted, onFailure);
}

void DASHFragmentLoader::decryptFragment(const std::string& bytes, const FragmentLocator& locator,
                                         const DecryptedCallback& onDecrypted,
                                         const DecryptFailedCallback& onFailure) {
  const auto found = mDecrypters.find(locator.defaultKeyId);
  if (found == mDecrypters.end()) {
    failMissingDecrypter(onFailure, locator);
    return;
  }
  // Both continuations are already bound to their pools (IO for the clear
  // bytes, main for a failure); a second binding would only add a hop and a
  // copy of the fragment.
  found->second->decryptFragment(bytes, locator, onDecrypted, onFailure);
}

void DASHFragmentLoader::failMissingDecrypter(const DecryptFailedCallback& onFailure,
                                              const FragmentLocator& locator) {
  ENGINE_LOG(error) << "Failed to find fragment decrypter for fragment #" << locator.index
                    << " of Track: " << locator.trackUri
                    << "; Default key ID: " << locator.defaultKeyId;
  std::ostringstream known;
  known << "Currently have decrypters for key IDs:";
  for (const auto& decrypter : mDecrypters) known << "\n\t" << decrypter.first;
  ENGINE_LOG(error) << known.str();
  Dispatcher::post(Dispatcher::kMainThread,
                   [onFailure] { onFailure(Error(Error::kDRMSessionNotInitialized)); });
}

void DASHFragmentLoader::queueFragment(const Http::Request& request, const std::string& bytes,
                                       const FragmentLocator& locator, uint16_t status,
                                       const TrackComponentFetchResults& fetchResults,
                                       const SuccessCallback& onLoaded,
                                       const FailureCallback& onFailed) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kQueueThreadMessage);
  Arrival arrival{locator, status, fetchResults, onLoaded, onFailed, request};
  // With nothing waiting before it and its initialisation segment known, it
  // is parsed from the caller's bytes: the queue would only copy them.
  if (mPendingFragments.empty()) {
    if (const DASHFragmentInfo* info = fragmentInfoFor(locator)) {
      parseFragment(bytes, arrival, *info);
      return;
    }
  }
  mPendingFragments.push_back(PendingFragment{bytes, std::move(arrival)});
  processPendingFragments();
}

const DASHFragmentInfo* DASHFragmentLoader::fragmentInfoFor(const FragmentLocator& locator) const {
  const auto found = mFragmentInfos.find({static_cast<uint32_t>(locator.representationIndex),
                                          mSingleFragmentInfo ? 0u : locator.initialization});
  return found == mFragmentInfos.end() ? nullptr : &found->second;
}

void DASHFragmentLoader::processPendingFragments() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kQueueThreadMessage);
  // Arrival order is kept: the first fragment without an info stops the
  // queue, even when fragments behind it could be parsed.
  while (!mPendingFragments.empty()) {
    const DASHFragmentInfo* info = fragmentInfoFor(mPendingFragments.front().arrival.locator);
    if (info == nullptr) return;
    // Off the queue before its callbacks run, which may queue more.
    PendingFragment fragment = std::move(mPendingFragments.front());
    mPendingFragments.pop_front();
    parseFragment(fragment.bytes, fragment.arrival, *info);
  }
}

void DASHFragmentLoader::parseFragment(const std::string& bytes, const Arrival& fragment,
                                       const DASHFragmentInfo& info) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread,
                        "DASH fragment parsing must happen on the I/O thread");
  // An empty answer is a bad segment, as random bytes are: with the
  // initialisation segment alone it would build into a fragment that plays
  // as nothing, untold. (A segment of a movie fragment without samples,
  // which muxers write at a track's end, is no such answer.)
  if (bytes.empty()) {
    ENGINE_LOG(info) << "Fragment #" << fragment.locator.index << " of track uri "
                     << fragment.locator.trackUri << " was answered with no bytes";
    callLoaderCallback(fragment.onFailed, fragment.request, Error(Error::kFragmentNotBuilt),
                       fragment.status);
    return;
  }
  // The info is not read after the callbacks, which may add infos.
  Fragment::Ptr built;
  if (info.fragmentBuilder) {
    built = info.fragmentBuilder->parseFragment(info.initSegment, bytes, fragment.locator,
                                                info.gaplessInfo);
  }
  if (!built) {
    // A bad segment, loaded again or passed over by the controller, which
    // tells what became of it.
    ENGINE_LOG(info) << "Fragment Format Context not initialized properly";
    callLoaderCallback(fragment.onFailed, fragment.request, Error(Error::kFragmentBuilderFailed),
                       fragment.status);
    return;
  }
  if (built->getError().isError()) {
    callLoaderCallback(fragment.onFailed, fragment.request, built->getError(), fragment.status);
    return;
  }
  built->setFetchResults(fragment.fetchResults);
  callLoaderCallback(fragment.onLoaded, fragment.request, built);
}

void DASHFragmentLoader::triggerParsing() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread,
                        "Changes to the state of DASHFragmentLoader to trigger fragment parsing "
                        "should happen on the IO thread");
  processPendingFragments();
}

void DASHFragmentLoader::setFragmentInfos(const std::vector<DASHFragmentInfo>& infos) {
  Dispatcher::post(Dispatcher::kIOThread,
                   [weakSelf = std::weak_ptr<DASHFragmentLoader>(shared_from_this()), infos] {
                     if (auto self = weakSelf.lock()) self->addFragmentInfos(infos);
                   });
}

void DASHFragmentLoader::addFragmentInfos(const std::vector<DASHFragmentInfo>& infos) {
  for (const DASHFragmentInfo& info : infos) addFragmentInfo(0, info);
  mSingleFragmentInfo = true;
}

std::shared_ptr<FragmentBuilder> DASHFragmentLoader::makeFragmentBuilder() const {
  return std::make_shared<FragmentBuilder>(mTrackStart);
}

void DASHFragmentLoader::addFragmentInfo(uint32_t qualityIndex, DASHFragmentInfo info,
                                         uint32_t initialization) {
  // The initialisation segment that fragments are parsed with (the first
  // given for the pair) says how their samples are encrypted: a Period of
  // its own encode may use another scheme, under another key.
  const auto added =
      mFragmentInfos.emplace(std::make_pair(qualityIndex, initialization), std::move(info));
  if (!added.second) return;
  for (const auto& decrypter : mDecrypters) {
    decrypter.second->setInitSegment(static_cast<int32_t>(qualityIndex),
                                     added.first->second.initSegment, initialization);
  }
}

}  // namespace plenkor
