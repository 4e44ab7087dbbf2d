#include "downloads/ScopedTimer.h"

#include "core/Log.h"

#include <utility>

namespace plenkor {

ScopedTimer::ScopedTimer(std::string label, std::string function)
    : mLabel(std::move(label)),
      mStart(std::chrono::steady_clock::now()),
      mFunction(std::move(function)) {}

ScopedTimer::~ScopedTimer() {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - mStart);
  ENGINE_LOG(info) << mLabel << " completed in " << elapsed.count() << " ms";
}

}  // namespace plenkor
