// The logging statement used everywhere in the engine.
//
// This header stays light on purpose: it is included by nearly every source
// file, so it carries no Boost.Log. A record that the threshold rejects costs
// one atomic load and its stream operands are never evaluated.
#pragma once

#include <atomic>
#include <sstream>
#include <string>

namespace plenkor {

namespace severity {
// The engine's six severities; the values are the ones the host sees.
enum Level : int { trace = 0, debug = 1, info = 2, warning = 3, error = 4, fatal = 5 };
}  // namespace severity

namespace logging {

// The lowest severity that makes a record; kept by Log (Log.cpp).
extern std::atomic<int> gThreshold;

inline bool isEnabled(severity::Level level) {
  return static_cast<int>(level) >= gThreshold.load(std::memory_order_relaxed);
}

// Base name of a source path ("src/core/Dispatcher.cpp" -> "Dispatcher.cpp").
constexpr const char* baseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

// One open record: collects the operands and hands the record text
// "[file:line] operands" to the logger when the statement ends.
class Record {
 public:
  Record(severity::Level level, const char* file, int line);
  ~Record();
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  std::ostream& stream() { return mStream; }

 private:
  severity::Level mLevel;
  std::ostringstream mStream;
};

}  // namespace logging
}  // namespace plenkor

// ENGINE_LOG(warning) << "text " << value;
#define ENGINE_LOG(sev)                                                     \
  if (!::plenkor::logging::isEnabled(::plenkor::severity::sev)) {           \
  } else                                                                    \
    ::plenkor::logging::Record(::plenkor::severity::sev,                    \
                               ::plenkor::logging::baseName(__FILE__), __LINE__) \
        .stream()
