// The test build runs every benchmark program once, to show that each still
// starts, runs its code path and exits cleanly (bench/CMakeLists.txt). It sets
// PLENKOR_BENCH_SMOKE for that run: a benchmark then does one iteration of
// its smallest work, and what it measures means nothing.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace plenkor {
namespace bench {

inline bool smokeRun() { return std::getenv("PLENKOR_BENCH_SMOKE") != nullptr; }

// The iteration count a benchmark names, or one in a smoke run.
inline int64_t iterations(int64_t measured) { return smokeRun() ? 1 : measured; }

// The least measuring time a benchmark names, or as little as one iteration
// takes in a smoke run.
inline double minTime(double measured) { return smokeRun() ? 1e-9 : measured; }

// A size or count a benchmark names, or the smaller one a smoke run uses.
template <typename T>
T smokeOr(T measured, T smoke) {
  return smokeRun() ? smoke : measured;
}

}  // namespace bench
}  // namespace plenkor
