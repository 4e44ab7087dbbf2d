// The few settings core reads itself: the logger's severities and the main
// pool's thread priority. The settings store sits above core, so it installs
// its reader here when it is initialised; until then each read gives the
// compiled-in default, as a read from a store that is not there does.
#pragma once

#include <cstdint>
#include <string>

namespace plenkor {

// The settings' compiled-in defaults (the settings keys state them through
// these).
inline constexpr char kDefaultLoggingEngineSeverity[] = "info";
inline constexpr char kDefaultLoggingFfmpegSeverity[] = "fatal";
inline constexpr int32_t kDefaultThreadPriorityDifference = 0;

struct CoreSettingsReader {
  std::string (*loggingEngineSeverity)();
  std::string (*loggingFfmpegSeverity)();
  int32_t (*threadPriorityDifference)();
};

namespace CoreSettings {

// The reader must have static storage; it stays installed for the process.
void install(const CoreSettingsReader* reader);

std::string loggingEngineSeverity();
std::string loggingFfmpegSeverity();
int32_t threadPriorityDifference();

}  // namespace CoreSettings
}  // namespace plenkor
