/*
 * Turns bytes from a terminal into keys. The constructor saves the terminal mode and sets mActive
 * only once the switch has worked; readKey and the destructor go by that flag, so with piped input
 * nothing is read or restored.
 */
#include "KeyboardInput.h"

#include <poll.h>
#include <unistd.h>

namespace plenkor {
namespace play {
namespace {

// Reads one byte if one arrives within the time; -1 otherwise.
int readByte(int timeoutMs) {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  // A wait cut short by a signal also ends here, as if no byte had come.
  if (::poll(&input, 1, timeoutMs) <= 0) return -1;
  unsigned char byte = 0;
  return ::read(STDIN_FILENO, &byte, 1) == 1 ? byte : -1;
}

}  // namespace

KeyboardInput::KeyboardInput() {
  if (::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &mSaved) != 0) return;
  termios raw = mSaved;
  // ISIG stays as it was, which leaves Ctrl-C to the terminal driver.
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  mActive = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
}

KeyboardInput::~KeyboardInput() {
  if (mActive) ::tcsetattr(STDIN_FILENO, TCSANOW, &mSaved);
}

KeyboardInput::Key KeyboardInput::readKey(int timeoutMs) {
  if (!mActive) return Key::kNone;
  const int byte = readByte(timeoutMs);
  switch (byte) {
    case ' ':
    case 'p':
      return Key::kPause;
    case 'n':
      return Key::kNext;
    case '+':
    case '=':
      return Key::kVolumeUp;
    case '-':
      return Key::kVolumeDown;
    case 'q':
    case 'Q':
      return Key::kQuit;
    // Escape pressed alone gives kNone after up to 50 ms more; another byte read in place of '['
    // is used up.
    case 0x1B: {
      // Arrow keys arrive as ESC '[' and a letter, all at once.
      if (readByte(50) != '[') return Key::kNone;
      switch (readByte(50)) {
        case 'A':
          return Key::kVolumeUp;
        case 'B':
          return Key::kVolumeDown;
        case 'C':
          return Key::kSeekForward;
        case 'D':
          return Key::kSeekBack;
        default:
          return Key::kNone;
      }
    }
    default:
      return Key::kNone;
  }
}

}  // namespace play
}  // namespace plenkor
