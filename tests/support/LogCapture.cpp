/*
 * Listens to the process-wide logger's signal and keeps a copy of what it delivers, so that a test
 * can search it or wait for it. The slot appends under the mutex and then wakes waiters, and the
 * queries take the same mutex and return copies, which later records do not change. The records
 * live in a shared block that the slot also owns.
 */
#include "LogCapture.h"

#include "core/Log.h"
#include "core/MessageLoggedSignal.h"

#include <thread>

namespace plenkor {

// Cuts after the first "] ", so "[a.cpp:12] opened" gives "opened"; a message without that mark
// comes back whole.
std::string textOf(const CapturedRecord& record) {
  const size_t end = record.message.find("] ");
  return end == std::string::npos ? record.message : record.message.substr(end + 2);
}

LogCapture::LogCapture(Origin origin) {
  const bool anyThread = origin == Origin::kAnyThread;
  mConnection = Log::instance().messageLogged.connect(
      [records = mRecords, anyThread, owner = std::this_thread::get_id()](
          std::int64_t timeMs, PlayerLogLevel level, const std::string& message,
          const std::string& line) {
        // The slot runs on the thread that logs, so its id tells whose record this is.
        if (!anyThread && std::this_thread::get_id() != owner) return;
        {
          std::lock_guard<std::mutex> lock(records->mutex);
          records->records.push_back(CapturedRecord{timeMs, level, message, line});
        }
        records->arrived.notify_all();
      });
}

LogCapture::~LogCapture() { mConnection.disconnect(); }

std::vector<CapturedRecord> LogCapture::records() const {
  std::lock_guard<std::mutex> lock(mRecords->mutex);
  return mRecords->records;
}

std::vector<CapturedRecord> LogCapture::containing(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mRecords->mutex);
  std::vector<CapturedRecord> found;
  for (const CapturedRecord& record : mRecords->records) {
    if (record.message.find(text) != std::string::npos) found.push_back(record);
  }
  return found;
}

std::vector<CapturedRecord> LogCapture::beginningWith(
    const std::vector<std::string>& beginnings) const {
  std::lock_guard<std::mutex> lock(mRecords->mutex);
  std::vector<CapturedRecord> found;
  for (const CapturedRecord& record : mRecords->records) {
    const std::string text = textOf(record);
    for (const std::string& beginning : beginnings) {
      if (text.compare(0, beginning.size(), beginning) == 0) {
        found.push_back(record);
        // A record that matches two beginnings is listed once.
        break;
      }
    }
  }
  return found;
}

bool LogCapture::waitFor(const std::string& text, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mRecords->mutex);
  // The condition is tested before any wait, so a record that arrived earlier counts. With
  // kThisThread the owner cannot log while it waits here, so only earlier records can match.
  return mRecords->arrived.wait_for(lock, timeout, [&] {
    for (const CapturedRecord& record : mRecords->records) {
      if (record.message.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

}  // namespace plenkor
