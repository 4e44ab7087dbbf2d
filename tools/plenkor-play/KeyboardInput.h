// Single keys from a terminal: while the object lives, standard input is
// switched to unbuffered input without echo; the old mode comes back when it
// goes. Ctrl-C still interrupts. Does nothing when standard input is not a
// terminal.
#pragma once

#include <termios.h>

namespace plenkor {
namespace play {

class KeyboardInput {
 public:
  enum class Key { kNone, kPause, kSeekBack, kSeekForward, kNext, kVolumeUp, kVolumeDown, kQuit };

  KeyboardInput();
  ~KeyboardInput();
  KeyboardInput(const KeyboardInput&) = delete;
  KeyboardInput& operator=(const KeyboardInput&) = delete;

  bool isActive() const { return mActive; }

  // The next key, waiting at most that long; kNone when none came (or for a
  // key that means nothing here).
  Key readKey(int timeoutMs);

 private:
  bool mActive = false;
  termios mSaved{};
};

}  // namespace play
}  // namespace plenkor
