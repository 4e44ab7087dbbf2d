// Logs how long a scope took.
#pragma once

#include <chrono>
#include <string>

namespace plenkor {

// On destruction logs at info: label + " completed in " + whole
// milliseconds, with the unit.
class ScopedTimer {
 public:
  ScopedTimer(std::string label, std::string function);
  ~ScopedTimer();

  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  std::string mLabel;
  std::chrono::steady_clock::time_point mStart;
  std::string mFunction;
};

}  // namespace plenkor
