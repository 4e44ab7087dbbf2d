// The host's receiver of the engine's log records.
#pragma once

#include <plenkor/Export.h>
#include <plenkor/PlayerLogLevel.h>

#include <cstdint>
#include <string>

namespace plenkor {

// Called on the engine's application-callback thread, one record at a time, in
// the order the records were made.
class PLENKOR_EXPORT LoggingListener {
 public:
  virtual ~LoggingListener() = default;

  // timeMs: the record's local wall-clock time counted in milliseconds since
  //   1970-01-01 00:00:00 of the same clock (the UTC offset is not removed).
  // message: the record text, "[file:line] text".
  // line: the whole formatted line, "[time] [severity] [file:line] text".
  virtual void logMessage(std::int64_t timeMs, PlayerLogLevel level, const std::string& message,
                          const std::string& line) = 0;
};

}  // namespace plenkor
