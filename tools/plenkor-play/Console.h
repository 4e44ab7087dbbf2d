// The terminal output of plenkor-play: one line per event, and in a terminal
// a status line kept below them. Quiet, only problems are printed: no events,
// no status line. Any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace plenkor {
namespace play {

class Console {
 public:
  // The status line is drawn only when standard output is a terminal.
  explicit Console(bool quiet = false);

  bool isTerminal() const { return mTerminal; }
  // Quiet: ordinary events are not printed, so there is no need to word them.
  bool isQuiet() const { return mQuiet; }
  // Whether setStatus draws anything.
  bool showsStatus() const { return mTerminal && !mQuiet; }

  // Prints the line above the status line.
  void printLine(const std::string& line);
  // Prints a failure or a diagnostic on standard error, also when quiet.
  void printError(const std::string& line);
  // Prints an ordinary event's line unless quiet.
  void printEvent(const std::string& line);
  // Replaces the status line (in a terminal; elsewhere it is dropped).
  void setStatus(const std::string& status);
  // Ends the status line, so that what follows starts on a line of its own.
  void finish();

  // "m:ss.mmm"; negative values count as 0.
  static std::string formatTime(int64_t milliseconds);

 private:
  void drawStatusLocked();

  const bool mTerminal;
  const bool mQuiet;
  std::mutex mMutex;
  std::string mStatus;
};

// The text as it stands, for a line that shows text the host gave and that
// holds nothing secret (a storage folder). Greppable on purpose: the masking
// check takes every other address, header or body on a line as a leak.
inline const std::string& unmasked(const std::string& text) { return text; }

}  // namespace play
}  // namespace plenkor
