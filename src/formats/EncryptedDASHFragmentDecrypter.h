// Turns the encrypted DASH fragments of one protected track into clear ones,
// sample by sample and in place, through the track's DRM session. Fragments
// handed in before the session's keys, or before their track's initialisation
// segment says how it is encrypted, wait in a queue and are decrypted, in
// hand-in order, once the keys are announced.
//
// Owned through a shared pointer by its fragment loader; every task and key
// callback holds only a weak reference, so nothing is called for fragments
// still queued or posted when the decrypter goes away. The queue and the key
// error live on the DRM pool, which runs all of the decrypter's own work and
// both result callbacks.
#pragma once

#include "core/Error.h"
#include "core/Mutex.h"
#include "core/Sequence.h"
#include "decode/FragmentLocator.h"
#include "formats/TrackEncryption.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace plenkor {

class DRMSession;

class EncryptedDASHFragmentDecrypter
    : public std::enable_shared_from_this<EncryptedDASHFragmentDecrypter> {
 public:
  using DecryptedCallback = std::function<void(const std::string&, const FragmentLocator&)>;
  using FailedCallback = std::function<void(const Error&)>;

  // Runs the task once the delay (milliseconds) has passed, on the DRM pool.
  using Timer = std::function<void(int64_t delayMs, std::function<void()> task)>;

  // One fragment handed in: its own copy of the bytes, decrypted in place.
  struct FragmentInfo {
    std::string data;
    FragmentLocator request;
    DecryptedCallback onDecrypted;
    FailedCallback onFailed;
    // Hand-in order, counted by the decrypter.
    uint64_t sequence = 0;
  };

  // The representation index under which an initialisation segment serves
  // every representation that has none of its own.
  static constexpr int32_t kAnyRepresentation = -1;

  // A fragment waits for its representation's declaration (below) for the
  // segment deadline at most, timed by the timer; without one, by a delayed
  // task of the DRM pool.
  explicit EncryptedDASHFragmentDecrypter(std::shared_ptr<DRMSession> session, Timer timer = {});

  // Registers for the session's key events; once, right after construction.
  void requestKeys();
  // Any thread: copies the arguments and posts them to the DRM pool. Exactly
  // one callback answers, on the DRM pool, unless the decrypter is gone.
  void decryptFragment(const std::string& bytes, const FragmentLocator& request,
                       DecryptedCallback onDecrypted, FailedCallback onFailed);

  // Any thread: what the representation's initialisation segment declares
  // (scheme, IV size, pattern) governs its fragments, those that name that
  // segment (FragmentLocator::initialization: a Period of its own encode
  // declares its own scheme). A fragment handed in before its declaration
  // waits for it, up to the segment deadline
  // ("zarnel.network.segmentDeadlineMS") from its hand-in, and then fails;
  // one whose track declares no usable protection fails.
  void setInitSegment(int32_t representationIndex, const std::string& initSegment,
                      uint32_t initialization = 0);
  // DRM pool: decrypts every sample of the fragment in place. False, after a
  // log line, for unreadable encryption boxes, a sample that runs past the
  // fragment's end or a failed sample; bytes outside the samples are never
  // touched. Public so that its cost can be measured on its own.
  bool decryptSamples(FragmentInfo& fragment);

 private:
  // The steps of the DRM sequence, which keeps the queue and the key error.
  void enqueueFragment(FragmentInfo fragment) PLENKOR_REQUIRES(DrmSequence::current);
  void processPendingFragments() PLENKOR_REQUIRES(DrmSequence::current);
  void onKeysAvailable() PLENKOR_REQUIRES(DrmSequence::current);
  void onKeyError(const Error& error) PLENKOR_REQUIRES(DrmSequence::current);
  void onTrackEncryptionKnown() PLENKOR_REQUIRES(DrmSequence::current);
  // The fragment's wait for its declaration is over: still waiting, it fails.
  void onDeclarationWaitOver(uint64_t sequence) PLENKOR_REQUIRES(DrmSequence::current);
  bool hasTrackEncryption(const FragmentLocator& request) const;
  Error failureFor() const;
  // The declaration for the fragment's representation and initialisation
  // segment; none when none was given.
  std::optional<TrackEncryptionRead> trackEncryptionFor(const FragmentLocator& request) const;

  const std::shared_ptr<DRMSession> mSession;
  // Final once set: a decrypter whose keys failed decrypts nothing more.
  Error mKeyError PLENKOR_GUARDED_BY(DrmSequence::current) = Error(Error::kNoError);
  std::deque<FragmentInfo> mPendingFragments PLENKOR_GUARDED_BY(DrmSequence::current);
  uint64_t mNextSequence PLENKOR_GUARDED_BY(DrmSequence::current) = 0;
  const Timer mTimer;
  // (Representation index, initialisation segment) -> what the segment
  // declares. Written by the loaders' threads, read on the DRM pool once per
  // fragment.
  mutable Mutex mTrackEncryptionsMutex;
  std::map<std::pair<int32_t, uint32_t>, TrackEncryptionRead> mTrackEncryptions
      PLENKOR_GUARDED_BY(mTrackEncryptionsMutex);
};

}  // namespace plenkor
