#pragma once
// Test control over the heap: count or refuse the current thread's allocations.

#include <cstddef>

namespace brindlecast_test {

class CountAllocations {
 public:
  CountAllocations();
  ~CountAllocations();
  CountAllocations(const CountAllocations&) = delete;
  CountAllocations& operator=(const CountAllocations&) = delete;
  std::size_t count() const;
};

// Makes every heap allocation of the current thread throw std::bad_alloc while alive.
class FailAllocations {
 public:
  FailAllocations();
  ~FailAllocations();
  FailAllocations(const FailAllocations&) = delete;
  FailAllocations& operator=(const FailAllocations&) = delete;
};

}  // namespace brindlecast_test
