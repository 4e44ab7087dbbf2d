#include "core/Log.h"

namespace plenkor {
namespace logging {

std::atomic<int> gThreshold{severity::info};

Record::Record(severity::Level level, const char* file, int line) : mLevel(level) {
  mStream << '[' << file << ':' << line << "] ";
}

Record::~Record() = default;

}  // namespace logging
}  // namespace plenkor
