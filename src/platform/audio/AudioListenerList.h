// The receivers registered with a device-layer object. Calls to them are made
// under the list's lock, so that removing a receiver waits for a call in
// progress and no call starts afterwards.
#pragma once

#include "core/Mutex.h"
#include "platform/audio/AudioResult.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

namespace plenkor {

template <typename Listener>
class AudioListenerList {
 public:
  AudioResult add(Listener* listener) {
    if (listener == nullptr) return audio_result::fromErrno(EINVAL);
    MutexLock lock(mMutex);
    if (std::find(mListeners.begin(), mListeners.end(), listener) != mListeners.end()) {
      return audio_result::fromErrno(EEXIST);
    }
    mListeners.push_back(listener);
    return audio_result::kOk;
  }

  AudioResult remove(Listener* listener) {
    MutexLock lock(mMutex);
    auto found = std::find(mListeners.begin(), mListeners.end(), listener);
    if (found == mListeners.end()) return audio_result::fromErrno(ENOENT);
    mListeners.erase(found);
    return audio_result::kOk;
  }

  template <typename Call>
  void forEach(Call&& call) {
    MutexLock lock(mMutex);
    for (Listener* listener : mListeners) call(*listener);
  }

  size_t size() {
    MutexLock lock(mMutex);
    return mListeners.size();
  }

 private:
  Mutex mMutex;
  std::vector<Listener*> mListeners PLENKOR_GUARDED_BY(mMutex);
};

}  // namespace plenkor
