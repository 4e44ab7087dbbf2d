#include "Console.h"

#include <cstdint>
#include <cstdio>

#include <unistd.h>

namespace plenkor {
namespace play {

Console::Console(bool quiet) : mTerminal(::isatty(STDOUT_FILENO) == 1), mQuiet(quiet) {}

void Console::printLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(mMutex);
  // "\r" and erase-to-end clear the status line before the event takes its place.
  if (mTerminal && !mStatus.empty()) std::fputs("\r\033[K", stdout);
  std::fputs(line.c_str(), stdout);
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
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  drawStatusLocked();
  std::fflush(stdout);
}

void Console::printEvent(const std::string& line) {
  if (!mQuiet) printLine(line);
}

void Console::setStatus(const std::string& status) {
  if (!mTerminal || mQuiet) return;
  std::lock_guard<std::mutex> lock(mMutex);
  if (status == mStatus) return;
  mStatus = status;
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
