// A descriptor that a waiting render thread polls so that something else
// (a started stream, a clock moved by hand) can make it look again.
#pragma once

#include <cstdint>

namespace plenkor {

class AudioWaker {
 public:
  // Throws std::system_error when no descriptor is left.
  AudioWaker();
  ~AudioWaker();
  AudioWaker(const AudioWaker&) = delete;
  AudioWaker& operator=(const AudioWaker&) = delete;

  int descriptor() const { return mFd; }
  void wake();
  // Takes pending wakes; true when there were any.
  bool drain();

 private:
  int mFd;
};

}  // namespace plenkor
