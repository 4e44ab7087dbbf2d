// The logging statement used everywhere in the engine, and the process-wide
// logger behind it.
//
// This header stays light on purpose: it is included by nearly every source
// file, so it carries no Boost.Log and no Boost.Signals2 (the signal's type is
// in core/MessageLoggedSignal.h). A record that the threshold rejects costs one
// atomic load and its stream operands are never evaluated.
#pragma once

#include "core/Mutex.h"

#include <plenkor/PlayerLogLevel.h>

#include <atomic>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

namespace plenkor {

class Connection;
class MessageLoggedSignal;

namespace severity {
// The engine's six severities; the values are the ones the host sees.
enum Level : int { trace = 0, debug = 1, info = 2, warning = 3, error = 4, fatal = 5 };
}  // namespace severity

namespace logging {

// The one threshold: the lowest severity that makes a record. The logging
// core's filter reads the same value, so the statement's early test and the
// core never disagree.
extern std::atomic<int> gThreshold;

inline bool isEnabled(severity::Level level) {
  return static_cast<int>(level) >= gThreshold.load(std::memory_order_relaxed);
}

// Base name of a source path ("src/core/Dispatcher.cpp" -> "Dispatcher.cpp").
constexpr const char* baseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

// Hands a finished record text to the logger, building the logger on first
// use. Never throws; a record made after the logger is gone is dropped.
void submit(severity::Level level, const std::string& text) noexcept;

// One open record: collects the operands and hands the record text
// "[file:line] operands" to the logger when the statement ends.
class Record {
 public:
  Record(severity::Level level, const char* file, int line);
  ~Record();
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  std::ostream& stream() { return mStream; }

 private:
  severity::Level mLevel;
  std::ostringstream mStream;
};

// Gives the streamed operands of an accepted record the type of the rejected
// branch (void); '&' binds more loosely than '<<', so every operand is streamed
// first.
struct Voidify {
  void operator&(std::ostream&) {}
};

}  // namespace logging

// The process-wide logger: holds the threshold, formats every record that is
// made and emits it through messageLogged. Built on the first call of
// instance() (or by the first record), it lives until the process ends. At
// exit it is retired, not freed: it lets go of FFmpeg, its subscription and
// its slots, and drops every later record, while code that still runs during
// static destruction (another static's destructor, a detached thread) keeps
// reaching a valid object.
class Log {
  // Owns the signal behind messageLogged; declared first so that the public
  // reference below is bound to a live object.
  const std::unique_ptr<MessageLoggedSignal> mMessageLoggedStorage;

 public:
  // Emitted on the logging thread for every record that is made, with
  // (listener time in ms, level, record text, formatted line). The strings
  // live until the emission returns. Slots run in the order of connection.
  MessageLoggedSignal& messageLogged;

  // The logger, built on first use. The first call also reads the severities
  // from the settings and subscribes to settings changes (to each Broker as
  // it is made). A logger built by a record does neither until then, so a
  // first record made under another component's lock takes no other lock.
  static Log& instance();

  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // The level last set by the host; Configured until the host sets one.
  PlayerLogLevel getLogLevel() const;
  // Trace to Fatal set the threshold to that severity; Configured reads the
  // severities from the settings again. Any other value is ignored with a
  // warning.
  void setLogLevel(PlayerLogLevel level);

  // The FFmpeg threshold (an FFmpeg level value) of the process-wide logger.
  static int getFFmpegLogLevel();

  // Both map 0 to 5 onto the same number; other values give info.
  static severity::Level toSeverity(PlayerLogLevel level);
  static PlayerLogLevel toPlayerLogLevel(severity::Level level);

  // The severity of a settings text ("trace" ... "fatal", exact); any other
  // text gives warning.
  static severity::Level severityFromName(const std::string& name);
  // The FFmpeg level of a settings text ("trace" ... "quiet", exact); any
  // other text gives 8 (fatal).
  static int ffmpegLevelFromName(const std::string& name);

  // FFmpeg's log callback: turns one FFmpeg message into one record.
  static void onFFmpegLog(void* context, int level, const char* format, va_list args);
  // "FFmpeg: " followed by the message as vsnprintf formats it into 1024
  // bytes, without one trailing newline.
  static std::string formatFFmpegLine(const char* format, va_list args);

  // The logger lives until the process ends (retire() lets go of what it
  // holds at exit): nothing destroys it.
  ~Log() = delete;

 private:
  struct Core;
  friend void logging::submit(severity::Level, const std::string&) noexcept;

  class Retirement;

  Log();
  // At process exit: what destroying the logger would release, without freeing it.
  void retire();
  static Log& built();
  static Log* current();

  void completeStartup();
  void loadSeverityFromConfig();
  void onConfigModified();
  void subscribeToConfigChanges();
  void initSink();
  void push(severity::Level level, const std::string& text);

  const std::unique_ptr<Core> mCore;
  std::atomic<int> mFFmpegLogLevel;
  std::atomic<PlayerLogLevel> mLogLevel;
  // Serialises the decisions that set the thresholds, so that a host level
  // and a settings re-read running at the same time cannot leave the
  // threshold of the one with the level of the other.
  Mutex mLevelMutex;
  std::shared_ptr<Connection> mConfigModifiedConnection PLENKOR_GUARDED_BY(mConnectionMutex);
  Mutex mConnectionMutex;
  std::atomic<bool> mStartupBegun{false};
};

}  // namespace plenkor

// ENGINE_LOG(warning) << "text " << value;
//
// An expression, not an if/else, so that it sits safely in an unbraced if.
#define ENGINE_LOG(sev)                                                                  \
  !::plenkor::logging::isEnabled(::plenkor::severity::sev)                               \
      ? static_cast<void>(0)                                                             \
      : ::plenkor::logging::Voidify() &                                                  \
            ::plenkor::logging::Record(::plenkor::severity::sev,                         \
                                       ::plenkor::logging::baseName(__FILE__), __LINE__) \
                .stream()
