// Collects the records that the process-wide logger emits while it exists, for
// tests that check what was logged. Records arrive on the thread that made them.
// Tests pick records by their text or by the call that made them, never by the
// source file in front: code moves between files without changing what it logs.
#pragma once

#include <plenkor/PlayerLogLevel.h>

#include <boost/signals2/connection.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plenkor {

// One record as the logger's signal delivered it.
struct CapturedRecord {
  std::int64_t timeMs;
  PlayerLogLevel level;
  std::string message;  // "[file:line] text"
  std::string line;     // "[time] [severity] [file:line] text"
};

// The record's own text: its message without the "[file:line] " in front.
std::string textOf(const CapturedRecord& record);

class LogCapture {
 public:
  // Which records a capture keeps.
  enum class Origin {
    kAnyThread,
    // Only those made on the thread that built the capture: what the calls
    // made there log themselves, without what other threads log meanwhile.
    kThisThread,
  };

  explicit LogCapture(Origin origin = Origin::kAnyThread);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> records() const;
  // The records whose message contains the text.
  std::vector<CapturedRecord> containing(const std::string& text) const;
  // The records whose text begins with one of the beginnings.
  std::vector<CapturedRecord> beginningWith(const std::vector<std::string>& beginnings) const;
  // Waits until a record whose message contains the text has arrived.
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  // What the slot writes to. The slot holds its own reference: a record
  // still being delivered on another thread when the capture goes away
  // lands here, not in freed memory.
  struct Records {
    mutable std::mutex mutex;
    std::condition_variable arrived;
    std::vector<CapturedRecord> records;
  };

  std::shared_ptr<Records> mRecords = std::make_shared<Records>();
  boost::signals2::connection mConnection;
};

}  // namespace plenkor
