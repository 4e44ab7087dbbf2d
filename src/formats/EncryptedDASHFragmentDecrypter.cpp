#include "formats/EncryptedDASHFragmentDecrypter.h"

#include "config/SettingsKeys.h"
#include "core/Dispatcher.h"
#include "core/IsoBox.h"
#include "core/Log.h"
#include "core/MonotonicClock.h"
#include "core/ThreadCheck.h"
#include "formats/CencAtomParser.h"
#include "formats/DRMSession.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <sstream>
#include <utility>

namespace plenkor {
namespace {

constexpr char kDecryptionThreadMessage[] = "fragment decryption must occur on the DRM thread";
constexpr int64_t kNanosPerMilli = 1000000;

void logCencFailure(const std::string& reason, const FragmentLocator& request) {
  ENGINE_LOG(error) << "Failure parsing CENC data : " << reason
                    << " for fragment: " << request.index << " of track: " << request.trackUri;
}

void logCencFailure(const Error& error, const FragmentLocator& request) {
  std::ostringstream text;
  text << error;
  logCencFailure(text.str(), request);
}

}  // namespace

EncryptedDASHFragmentDecrypter::EncryptedDASHFragmentDecrypter(std::shared_ptr<DRMSession> session,
                                                               Timer timer)
    : mSession(std::move(session)),
      mTimer(timer ? std::move(timer) : [](int64_t delayMs, std::function<void()> task) {
        Dispatcher::postDelayed(Dispatcher::kDRMThread, std::move(task),
                                boost::posix_time::milliseconds(delayMs));
      }) {}

void EncryptedDASHFragmentDecrypter::requestKeys() {
  const std::weak_ptr<EncryptedDASHFragmentDecrypter> self = weak_from_this();
  // The session tells its key events on the DRM pool, where they run at once.
  mSession->addKeyListener(
      [self] {
        OnSequence<DrmSequence>::dispatch([self](const DrmTurn&)
                                              PLENKOR_REQUIRES(DrmSequence::current) {
                                                if (auto decrypter = self.lock())
                                                  decrypter->onKeysAvailable();
                                              });
      },
      [self](const Error& error) {
        OnSequence<DrmSequence>::dispatch([self, error](const DrmTurn&)
                                              PLENKOR_REQUIRES(DrmSequence::current) {
                                                if (auto decrypter = self.lock())
                                                  decrypter->onKeyError(error);
                                              });
      });
}

void EncryptedDASHFragmentDecrypter::decryptFragment(const std::string& bytes,
                                                     const FragmentLocator& request,
                                                     DecryptedCallback onDecrypted,
                                                     FailedCallback onFailed) {
  auto fragment = std::make_shared<FragmentInfo>(
      FragmentInfo{bytes, request, std::move(onDecrypted), std::move(onFailed)});
  // The task is the fragment's only holder until the queue takes it over; a
  // task is copyable, so it carries the fragment through a shared pointer.
  OnSequence<DrmSequence>::post([self = weak_from_this(), fragment](const DrmTurn&)
                                    PLENKOR_REQUIRES(DrmSequence::current) {
                                      if (auto decrypter = self.lock())
                                        decrypter->enqueueFragment(std::move(*fragment));
                                    });
}

void EncryptedDASHFragmentDecrypter::enqueueFragment(FragmentInfo fragment) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kDRMThread, kDecryptionThreadMessage);
  if (mKeyError.isError()) {
    fragment.onFailed(mKeyError);
    return;
  }
  fragment.sequence = ++mNextSequence;
  if (!hasTrackEncryption(fragment.request)) {
    // Its initialisation segment may come after it, or never: the wait has
    // the deadline of the segment it is, so that its track fails rather
    // than waits for ever.
    const uint64_t sequence = fragment.sequence;
    // The timer runs it on the DRM pool, where it runs at once.
    mTimer(std::max<int64_t>(0, settings::kNetworkSegmentDeadlineMS.get()),
           [self = weak_from_this(), sequence] {
             OnSequence<DrmSequence>::dispatch([self, sequence](const DrmTurn&)
                                                   PLENKOR_REQUIRES(DrmSequence::current) {
                                                     if (auto decrypter = self.lock())
                                                       decrypter->onDeclarationWaitOver(sequence);
                                                   });
           });
  }
  mPendingFragments.push_back(std::move(fragment));
  if (mSession->hasKeys()) processPendingFragments();
}

void EncryptedDASHFragmentDecrypter::onDeclarationWaitOver(uint64_t sequence) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kDRMThread, kDecryptionThreadMessage);
  const auto waiting = std::find_if(
      mPendingFragments.begin(), mPendingFragments.end(),
      [sequence](const FragmentInfo& fragment) { return fragment.sequence == sequence; });
  if (waiting == mPendingFragments.end() || hasTrackEncryption(waiting->request)) {
    return;
  }
  FragmentInfo fragment = std::move(*waiting);
  mPendingFragments.erase(waiting);
  ENGINE_LOG(error) << "No initialisation segment declared how fragment " << fragment.request.index
                    << " of track " << fragment.request.trackUri << " is encrypted within "
                    << settings::kNetworkSegmentDeadlineMS.get() << " ms";
  fragment.onFailed(Error(Error::kDRMDecryptionFailed));
  // The fragments behind it may have their declarations.
  if (mSession->hasKeys()) processPendingFragments();
}

void EncryptedDASHFragmentDecrypter::processPendingFragments() {
  // A key error reported while an earlier fragment was being answered ends
  // the work here too: nothing is decrypted after it. A fragment whose
  // track has not yet said how it is encrypted (its initialisation segment
  // may come after it) waits, and the fragments behind it with it, so that
  // the answers keep the hand-in order.
  while (!mPendingFragments.empty() && !mKeyError.isError() &&
         hasTrackEncryption(mPendingFragments.front().request)) {
    FragmentInfo fragment = std::move(mPendingFragments.front());
    mPendingFragments.pop_front();
    const FragmentLocator& request = fragment.request;
    ENGINE_LOG(debug) << "Decrypting fragment: " << request.index
                      << " of track: " << request.trackUri;
    const int64_t started = MonotonicClock::now();
    if (!decryptSamples(fragment)) {
      // The fragments behind it wait for the next hand-in or keys event.
      fragment.onFailed(failureFor());
      return;
    }
    ENGINE_LOG(info) << "Finished decrypting fragment: " << request.index
                     << " of track: " << request.trackUri << ", time taken in MS: "
                     << (MonotonicClock::now() - started) / kNanosPerMilli;
    fragment.onDecrypted(fragment.data, request);
  }
}

Error EncryptedDASHFragmentDecrypter::failureFor() const {
  if (mSession->isExpired()) {
    ENGINE_LOG(error) << "Decryption failed due to expired drm session";
    return Error(Error::kDRMSessionExpired);
  }
  return Error(Error::kDRMDecryptionFailed);
}

void EncryptedDASHFragmentDecrypter::setInitSegment(int32_t representationIndex,
                                                    const std::string& initSegment,
                                                    uint32_t initialization) {
  const TrackEncryptionRead read = readTrackEncryption(initSegment);
  {
    MutexLock lock(mTrackEncryptionsMutex);
    mTrackEncryptions[{representationIndex, initialization}] = read;
  }
  // Fragments of the representation that arrived first may be waiting.
  OnSequence<DrmSequence>::post([self = weak_from_this()](const DrmTurn&)
                                    PLENKOR_REQUIRES(DrmSequence::current) {
                                      if (auto decrypter = self.lock())
                                        decrypter->onTrackEncryptionKnown();
                                    });
}

void EncryptedDASHFragmentDecrypter::onTrackEncryptionKnown() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kDRMThread, kDecryptionThreadMessage);
  if (mSession->hasKeys()) processPendingFragments();
}

bool EncryptedDASHFragmentDecrypter::hasTrackEncryption(const FragmentLocator& request) const {
  return trackEncryptionFor(request).has_value();
}

std::optional<TrackEncryptionRead> EncryptedDASHFragmentDecrypter::trackEncryptionFor(
    const FragmentLocator& request) const {
  MutexLock lock(mTrackEncryptionsMutex);
  auto found = mTrackEncryptions.find({request.representationIndex, request.initialization});
  if (found == mTrackEncryptions.end())
    found = mTrackEncryptions.find({kAnyRepresentation, request.initialization});
  if (found == mTrackEncryptions.end()) return std::nullopt;
  return found->second;
}

bool EncryptedDASHFragmentDecrypter::decryptSamples(FragmentInfo& fragment) {
  const FragmentLocator& request = fragment.request;
  const std::optional<TrackEncryptionRead> declared = trackEncryptionFor(request);
  if (!declared || declared->error.isError() || !declared->encryption) {
    // Only the track's own declaration says how its samples are encrypted:
    // a scheme not decrypted here, protection boxes that cannot be read or a
    // track that declares none would hand on noise as audio if guessed.
    logCencFailure(declared
                       ? declared->error.isError() ? declared->error : Error(Error::kFileFormat)
                       : Error(Error::kDRMDecryptionFailed),
                   request);
    return false;
  }
  const TrackEncryption& encryption = *declared->encryption;
  // The reader's index checks throw; the boxes come from the network, so a
  // fragment that makes them throw fails like any unreadable one.
  try {
    CencAtomParser parser(fragment.data);
    parser.setIVSize(encryption.perSampleIVSize);
    const Error parsed = parser.parse();
    if (parsed.isError()) {
      logCencFailure(parsed, request);
      return false;
    }
    const uint32_t sampleCount = parser.getSampleCount();
    if (sampleCount == 0) return true;
    const bool constantIV = parser.getIVSize() == 0;
    if (!parser.hasSenc()) {
      // Samples without vectors cannot be decrypted.
      logCencFailure(Error(Error::kFileFormat), request);
      return false;
    }
    parser.setCursor(0);
    const Error found = parser.findAtom("mdat");
    const std::optional<IsoBox> mdat =
        found.isError() || parser.isAtEnd()
            ? std::nullopt
            : readIsoBoxUpTo(reinterpret_cast<const uint8_t*>(fragment.data.data()),
                             fragment.data.size(), parser.getCursor());
    if (!mdat) {
      logCencFailure(Error(Error::kFileFormat), request);
      return false;
    }

    const SampleScheme& scheme = encryption.scheme;
    const uint8_t ivLength =
        uint8_t(constantIV ? encryption.constantIV.size() : parser.getIVSize());
    // The samples start where the trun says; one that places them outside
    // the mdat would have bytes other than the samples decrypted in place.
    const uint64_t first = parser.getFirstSampleOffset().value_or(mdat->payload);
    if (first < mdat->payload || first > mdat->end) {
      ENGINE_LOG(error) << "The samples of fragment " << request.index << " of track "
                        << request.trackUri << " do not start inside its mdat";
      logCencFailure(Error(Error::kFileFormat), request);
      return false;
    }
    uint8_t* position = reinterpret_cast<uint8_t*>(&fragment.data[0]) + first;
    size_t remaining = static_cast<size_t>(mdat->end - first);
    for (uint32_t i = 0; i < sampleCount; ++i) {
      const uint32_t size = parser.getSampleSize(i);
      if (size > remaining) {
        ENGINE_LOG(error) << "Unable to decrypt sample number: " << i
                          << " in fragment: " << request.index << " of track: " << request.trackUri
                          << ". Sample size is " << size << " bytes, but only " << remaining
                          << " remain in buffer.";
        return false;
      }
      // A copy: in damaged data the vector may lie inside the sample that is
      // being decrypted in place.
      uint8_t iv[16];
      std::memcpy(iv,
                  constantIV ? reinterpret_cast<const uint8_t*>(encryption.constantIV.data())
                             : parser.getSampleIV(i),
                  ivLength);
      if (!mSession->decryptSample(scheme, iv, ivLength, position, size)) {
        ENGINE_LOG(error) << "Decryption failed for sample number: " << i
                          << " in fragment: " << request.index << " of track: " << request.trackUri;
        return false;
      }
      position += size;
      remaining -= size;
    }
    return true;
  } catch (const std::exception& error) {
    logCencFailure(error.what(), request);
    return false;
  }
}

void EncryptedDASHFragmentDecrypter::onKeysAvailable() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kDRMThread, kDecryptionThreadMessage);
  ENGINE_LOG(debug) << "Received decryption keys";
  processPendingFragments();
}

void EncryptedDASHFragmentDecrypter::onKeyError(const Error& error) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kDRMThread, kDecryptionThreadMessage);
  ENGINE_LOG(error) << "Received decryption key retrieval error: " << error;
  // A key error that carries no failure code must still end the waiting:
  // stored as it is, it would leave every later fragment queued for ever.
  mKeyError = error.isError() ? error : Error(Error::kDRMLicenseAcquisitionFailed);
  if (!mPendingFragments.empty()) mPendingFragments.front().onFailed(mKeyError);
}

}  // namespace plenkor
