#include "LogCapture.h"

#include "core/Log.h"
#include "core/MessageLoggedSignal.h"

namespace plenkor {

LogCapture::LogCapture() {
  mConnection = Log::instance().messageLogged.connect(
      [records = mRecords](std::int64_t timeMs, PlayerLogLevel level, const std::string& message,
                           const std::string& line) {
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

bool LogCapture::waitFor(const std::string& text, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mRecords->mutex);
  return mRecords->arrived.wait_for(lock, timeout, [&] {
    for (const CapturedRecord& record : mRecords->records) {
      if (record.message.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

}  // namespace plenkor
