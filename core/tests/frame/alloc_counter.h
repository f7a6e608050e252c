#pragma once
// Counts heap allocations made by the current thread while a CountAllocations is alive.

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

}  // namespace brindlecast_test
