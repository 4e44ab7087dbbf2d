/*
 * Decrypts the samples of CENC fragments with the keys of one DRM session and hands the clear
 * bytes back by callback. decryptFragment may be called from another thread: it posts to the DRM
 * pool, where enqueueFragment queues the fragment. The queue is worked off when the session
 * already has keys at a hand-in, or later when onKeysAvailable arrives. The queue and mKeyError
 * are used in DRM-pool tasks, which is why they have no lock. requestKeys subscribes to the
 * session's key events, without which waiting fragments are not woken.
 */
#include "drm/EncryptedDASHFragmentDecrypter.h"

#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/MonotonicClock.h"
#include "core/ThreadCheck.h"
#include "core/WeakPtrThunk.h"
#include "drm/DRMSession.h"
#include "streaming/CencAtomParser.h"

#include <cstring>
#include <exception>
#include <sstream>
#include <utility>

namespace plenkor {
namespace {

constexpr char kDecryptionThreadMessage[] = "fragment decryption must occur on the DRM thread";
constexpr int64_t kNanosPerMilli = 1000000;

void logCencFailure(const std::string& reason, const FragmentLocator& request) {
  ENGINE_LOG(error) << "Failure parsing CENC data : " << reason << " for fragment: " << request.index
                    << " of track: " << request.trackUri.toString();
}

// Goes through the Error's stream operator, so that parser errors and exception texts end in the
// same log line.
void logCencFailure(const Error& error, const FragmentLocator& request) {
  std::ostringstream text;
  text << error;
  logCencFailure(text.str(), request);
}

}  // namespace

EncryptedDASHFragmentDecrypter::EncryptedDASHFragmentDecrypter(std::shared_ptr<DRMSession> session)
    : mSession(std::move(session)) {}

// Kept out of the constructor because weak_from_this() is still empty there. The object must
// already be owned by a shared_ptr when this is called.
void EncryptedDASHFragmentDecrypter::requestKeys() {
  const std::weak_ptr<EncryptedDASHFragmentDecrypter> self = weak_from_this();
  mSession->addKeyListener(makeWeakPtrThunk(self, &EncryptedDASHFragmentDecrypter::onKeysAvailable),
                           makeWeakPtrThunk(self, &EncryptedDASHFragmentDecrypter::onKeyError));
}

void EncryptedDASHFragmentDecrypter::decryptFragment(const std::string& bytes, const FragmentLocator& request,
                                                     DecryptedCallback onDecrypted, FailedCallback onFailed) {
  // The record owns a copy of the bytes: decryption happens later, on another thread, and
  // overwrites them in place.
  auto fragment = std::make_shared<FragmentInfo>(
      FragmentInfo{bytes, request, std::move(onDecrypted), std::move(onFailed)});
  Dispatcher::post(Dispatcher::kDRMThread, [self = weak_from_this(), fragment] {
    if (auto decrypter = self.lock()) decrypter->enqueueFragment(fragment);
  });
}

void EncryptedDASHFragmentDecrypter::enqueueFragment(const std::shared_ptr<FragmentInfo>& fragment) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kDRMThread, kDecryptionThreadMessage);
  // A key error is final for this decrypter: later hand-ins are answered with it at once instead
  // of being queued.
  if (mKeyError.isError()) {
    fragment->onFailed(mKeyError);
    return;
  }
  mPendingFragments.push_back(fragment);
  if (mSession->hasKeys()) processPendingFragments();
}

void EncryptedDASHFragmentDecrypter::processPendingFragments() {
  // A key error reported while an earlier fragment was being answered ends
  // the work here too: nothing is decrypted after it.
  while (!mPendingFragments.empty() && !mKeyError.isError()) {
    const std::shared_ptr<FragmentInfo> fragment = mPendingFragments.front();
    // Taken off the queue before it is worked on, so a fragment that fails is not tried again at
    // the next keys event.
    mPendingFragments.pop_front();
    const FragmentLocator& request = fragment->request;
    ENGINE_LOG(debug) << "Decrypting fragment: " << request.index << " of track: " << request.trackUri.toString();
    const int64_t started = MonotonicClock::now();
    if (!decryptSamples(*fragment)) {
      // The fragments behind it wait for the next hand-in or keys event.
      fragment->onFailed(failureFor());
      return;
    }
    ENGINE_LOG(info) << "Finished decrypting fragment: " << request.index << " of track: "
                     << request.trackUri.toString() << ", time taken in MS: "
                     << (MonotonicClock::now() - started) / kNanosPerMilli;
    fragment->onDecrypted(fragment->data, request);
  }
}

// Asked after a failed decryption, so that a caller can tell an expired licence, which a new one
// may cure, from damaged data.
Error EncryptedDASHFragmentDecrypter::failureFor() const {
  if (mSession->isExpired()) {
    ENGINE_LOG(error) << "Decryption failed due to expired drm session";
    return Error(Error::kDRMSessionExpired);
  }
  return Error(Error::kDRMDecryptionFailed);
}

bool EncryptedDASHFragmentDecrypter::decryptSamples(FragmentInfo& fragment) {
  const FragmentLocator& request = fragment.request;
  // The reader's index checks throw; the boxes come from the network, so a
  // fragment that makes them throw fails like any unreadable one.
  try {
    CencAtomParser parser(fragment.data);
    const Error parsed = parser.parse();
    if (parsed.isError()) {
      logCencFailure(parsed, request);
      return false;
    }
    const uint32_t sampleCount = parser.getSampleCount();
    // Nothing to decrypt, so the fragment counts as done and goes back unchanged.
    if (sampleCount == 0) return true;
    if (!parser.hasSenc()) {
      // Samples without vectors cannot be decrypted.
      logCencFailure(Error(Error::kFileFormat), request);
      return false;
    }
    // Starts over from the front of the fragment, as parsing may have moved the cursor.
    parser.setCursor(0);
    const Error found = parser.findAtom("mdat");
    const size_t payload = parser.getCursor() + MP4AtomParser::kHeaderLength;
    if (found.isError() || parser.isAtEnd() || payload > fragment.data.size()) {
      logCencFailure(Error(Error::kFileFormat), request);
      return false;
    }

    uint8_t* position = reinterpret_cast<uint8_t*>(&fragment.data[0]) + payload;
    size_t remaining = fragment.data.size() - payload;
    for (uint32_t i = 0; i < sampleCount; ++i) {
      const uint32_t size = parser.getSampleSize(i);
      // Checked before the module touches the bytes. With a payload of 100 and samples of 60 and
      // 50, the first leaves 40, so the second fails. The fragment is then half decrypted, but it
      // is answered by onFailed, which does not get the data.
      if (size > remaining) {
        ENGINE_LOG(error) << "Unable to decrypt sample number: " << i << " in fragment: " << request.index
                          << " of track: " << request.trackUri.toString() << ". Sample size is " << size
                          << " bytes, but only " << remaining << " remain in buffer.";
        return false;
      }
      // A copy: in damaged data the vector may lie inside the sample that is
      // being decrypted in place.
      uint8_t iv[CencAtomParser::kIVLength];
      std::memcpy(iv, parser.getSampleIV(i), sizeof(iv));
      if (!mSession->decrypt(iv, sizeof(iv), position, size)) {
        ENGINE_LOG(error) << "Decryption failed for sample number: " << i << " in fragment: " << request.index
                          << " of track: " << request.trackUri.toString();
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

// Setting mKeyError also stops a running processPendingFragments, whose loop tests it before
// taking the next fragment.
void EncryptedDASHFragmentDecrypter::onKeyError(const Error& error) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kDRMThread, kDecryptionThreadMessage);
  ENGINE_LOG(error) << "Received decryption key retrieval error: " << error;
  // A key error that carries no failure code must still end the waiting:
  // stored as it is, it would leave every later fragment queued for ever.
  mKeyError = error.isError() ? error : Error(Error::kDRMLicenseAcquisitionFailed);
  if (!mPendingFragments.empty()) mPendingFragments.front()->onFailed(mKeyError);
}

}  // namespace plenkor
