// A bounded lock-free ring for exactly one producer thread and one consumer
// thread. An element becomes visible to the consumer only after it has been
// written; the consumer empties a slot before handing it back, so the
// producer never overwrites a value the consumer still holds.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace plenkor {

template <typename T>
class SpscRing {
 public:
  // A capacity of 0 is taken as 1.
  explicit SpscRing(size_t capacity) : mCapacity(capacity == 0 ? 1 : capacity), mSlots(mCapacity) {}
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  size_t capacity() const { return mCapacity; }

  // Producer: false when full.
  bool push(T value) {
    const uint64_t tail = mTail.load(std::memory_order_relaxed);
    const uint64_t head = mHead.load(std::memory_order_acquire);
    if (tail - head >= mCapacity) return false;
    mSlots[tail % mCapacity] = std::move(value);
    mTail.store(tail + 1, std::memory_order_release);
    return true;
  }

  // Consumer: the oldest element, or null when empty. Valid until pop.
  T* front() {
    const uint64_t head = mHead.load(std::memory_order_relaxed);
    if (head == mTail.load(std::memory_order_acquire)) return nullptr;
    return &mSlots[head % mCapacity];
  }

  // Consumer: removes the oldest element into out; false when empty.
  bool pop(T& out) {
    T* oldest = front();
    if (oldest == nullptr) return false;
    out = std::move(*oldest);
    release();
    return true;
  }

  // Consumer: removes the oldest element; the ring must not be empty.
  void pop() { release(); }

  // Either side; exact on the side whose counter it owns, a snapshot otherwise.
  size_t size() const {
    const uint64_t head = mHead.load(std::memory_order_acquire);
    const uint64_t tail = mTail.load(std::memory_order_acquire);
    return tail >= head ? static_cast<size_t>(tail - head) : 0;
  }
  bool empty() const { return size() == 0; }
  size_t freeSlots() const { return mCapacity - std::min(size(), mCapacity); }

 private:
  void release() {
    const uint64_t head = mHead.load(std::memory_order_relaxed);
    mSlots[head % mCapacity] = T();
    mHead.store(head + 1, std::memory_order_release);
  }

  const size_t mCapacity;
  std::vector<T> mSlots;
  alignas(64) std::atomic<uint64_t> mHead{0};  // consumer's counter
  alignas(64) std::atomic<uint64_t> mTail{0};  // producer's counter
};

}  // namespace plenkor
