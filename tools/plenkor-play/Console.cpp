#include "Console.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include <unistd.h>

namespace plenkor {
namespace play {

namespace {

// One line the terminal only shows: a control byte (a line break, a carriage
// return, an escape a file name or an answer carried) or a C1 control in
// UTF-8 is written as an escape ("\n", "\x1b", "\u009b").
std::string shown(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    const bool c1 = byte == 0xC2 && at + 1 < text.size() &&
                    static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[at + 1]) <= 0x9F;
    if (c1) {
      const auto code = static_cast<unsigned char>(text[++at]);
      out += "\\u00";
      out += kHex[code >> 4];
      out += kHex[code & 0xF];
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += text[at];
    }
  }
  return out;
}

}  // namespace

Console::Console(bool quiet) : mTerminal(::isatty(STDOUT_FILENO) == 1), mQuiet(quiet) {}

void Console::printLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(mMutex);
  // "\r" and erase-to-end clear the status line before the event takes its place.
  if (mTerminal && !mStatus.empty()) std::fputs("\r\033[K", stdout);
  std::fputs(shown(line).c_str(), stdout);
  std::fputc('\n', stdout);
  drawStatusLocked();
  std::fflush(stdout);
}

void Console::printError(const std::string& line) {
  std::lock_guard<std::mutex> lock(mMutex);
  // Standard error may be the same terminal: the status line gives way.
  if (mTerminal && !mStatus.empty()) {
    std::fputs("\r\033[K", stdout);
    std::fflush(stdout);
  }
  std::fputs(shown(line).c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  drawStatusLocked();
  std::fflush(stdout);
}

void Console::printEvent(const std::string& line) {
  if (!mQuiet) printLine(line);
}

void Console::setStatus(const std::string& status) {
  if (!showsStatus()) return;
  std::lock_guard<std::mutex> lock(mMutex);
  const std::string line = shown(status);
  if (line == mStatus) return;
  mStatus = line;
  std::fputs("\r\033[K", stdout);
  drawStatusLocked();
  std::fflush(stdout);
}

void Console::finish() {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mTerminal && !mStatus.empty()) std::fputc('\n', stdout);
  mStatus.clear();
  std::fflush(stdout);
}

void Console::drawStatusLocked() {
  if (mTerminal && !mStatus.empty()) std::fputs(mStatus.c_str(), stdout);
}

std::string Console::formatTime(int64_t milliseconds) {
  if (milliseconds < 0) milliseconds = 0;
  char text[32];
  std::snprintf(text, sizeof(text), "%lld:%02lld.%03lld",
                static_cast<long long>(milliseconds / 60000),
                static_cast<long long>(milliseconds / 1000 % 60),
                static_cast<long long>(milliseconds % 1000));
  return text;
}

}  // namespace play
}  // namespace plenkor
