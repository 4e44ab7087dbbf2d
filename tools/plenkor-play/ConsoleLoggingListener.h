// Prints each log record the engine hands over (the player's log level
// decides which ones come) as "log: <line>".
#pragma once

#include "Console.h"

#include <plenkor/LoggingListener.h>

#include <memory>

namespace plenkor {
namespace play {

class ConsoleLoggingListener : public LoggingListener {
 public:
  explicit ConsoleLoggingListener(std::shared_ptr<Console> console);

  void logMessage(std::int64_t timeMs, PlayerLogLevel level, const std::string& message,
                  const std::string& line) override;

 private:
  std::shared_ptr<Console> mConsole;
};

}  // namespace play
}  // namespace plenkor
