// Collects the records that the process-wide logger emits while it exists, for
// tests that check what was logged. Records arrive on the thread that made them.
#pragma once

#include <plenkor/PlayerLogLevel.h>

#include <boost/signals2/connection.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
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

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> records() const;
  // The records whose message contains the text.
  std::vector<CapturedRecord> containing(const std::string& text) const;
  // Waits until a record whose message contains the text has arrived.
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  void onRecord(std::int64_t timeMs, PlayerLogLevel level, const std::string& message,
                const std::string& line);

  mutable std::mutex mMutex;
  mutable std::condition_variable mArrived;
  std::vector<CapturedRecord> mRecords;
  boost::signals2::connection mConnection;
};

}  // namespace plenkor
