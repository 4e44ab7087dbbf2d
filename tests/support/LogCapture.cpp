#include "LogCapture.h"

#include "core/Log.h"
#include "core/MessageLoggedSignal.h"

namespace plenkor {

LogCapture::LogCapture() {
  mConnection = Log::instance().messageLogged.connect(
      [this](std::int64_t timeMs, PlayerLogLevel level, const std::string& message,
             const std::string& line) { onRecord(timeMs, level, message, line); });
}

LogCapture::~LogCapture() { mConnection.disconnect(); }

void LogCapture::onRecord(std::int64_t timeMs, PlayerLogLevel level, const std::string& message,
                          const std::string& line) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mRecords.push_back(CapturedRecord{timeMs, level, message, line});
  }
  mArrived.notify_all();
}

std::vector<CapturedRecord> LogCapture::records() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mRecords;
}

std::vector<CapturedRecord> LogCapture::containing(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mMutex);
  std::vector<CapturedRecord> found;
  for (const CapturedRecord& record : mRecords) {
    if (record.message.find(text) != std::string::npos) found.push_back(record);
  }
  return found;
}

bool LogCapture::waitFor(const std::string& text, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mMutex);
  return mArrived.wait_for(lock, timeout, [&] {
    for (const CapturedRecord& record : mRecords) {
      if (record.message.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

}  // namespace plenkor
