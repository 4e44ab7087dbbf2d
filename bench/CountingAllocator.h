// Counts every call of operator new in the program, for the benchmarks that
// report heap allocations. It replaces the global operator new and delete,
// so exactly one source file of a benchmark program includes it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace plenkor {
namespace bench {

inline std::atomic<int64_t> gAllocations{0};

}  // namespace bench
}  // namespace plenkor

void* operator new(std::size_t size) {
  plenkor::bench::gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
