// The fuzzer is built from the box readers alone: their log statements go
// nowhere, so that the engine's logger (and its dependencies) stay out.
#include "core/Log.h"

namespace plenkor {
namespace logging {

std::atomic<int> gThreshold{severity::fatal + 1};

void submit(severity::Level, const std::string&) noexcept {}

Record::Record(severity::Level level, const char*, int) : mLevel(level) {}

Record::~Record() = default;

}  // namespace logging
}  // namespace plenkor
