/*
 * Passes the finished line of each log record to the console's error output, which prints in quiet
 * mode too.
 */
#include "ConsoleLoggingListener.h"

#include <utility>

namespace plenkor {
namespace play {

ConsoleLoggingListener::ConsoleLoggingListener(std::shared_ptr<Console> console)
    : mConsole(std::move(console)) {}

void ConsoleLoggingListener::logMessage(std::int64_t, PlayerLogLevel, const std::string&,
                                        const std::string& line) {
  mConsole->printError("log: " + line);
}

}  // namespace play
}  // namespace plenkor
