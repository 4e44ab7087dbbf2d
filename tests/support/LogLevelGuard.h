// Puts the process-wide logger's level back as a test found it.
#pragma once

#include "core/Log.h"

namespace plenkor {

class LogLevelGuard {
 public:
  LogLevelGuard() : mSaved(Log::instance().getLogLevel()) {}
  ~LogLevelGuard() { Log::instance().setLogLevel(mSaved); }
  LogLevelGuard(const LogLevelGuard&) = delete;
  LogLevelGuard& operator=(const LogLevelGuard&) = delete;

 private:
  PlayerLogLevel mSaved;
};

}  // namespace plenkor
