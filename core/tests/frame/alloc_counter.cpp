/*
 * Replaces the ordinary global operator new and delete so that tests can count or refuse heap
 * allocations. Every replaced new passes through one function that reads thread-local flags; the
 * guard objects set them on construction and clear them on destruction, so other threads are
 * unaffected.
 */
#include "alloc_counter.h"

#include <cstdlib>
#include <new>

namespace {
thread_local bool g_counting = false;
thread_local std::size_t g_count = 0;
thread_local bool g_failing = false;

void* counted_alloc(std::size_t n) {
  if (g_failing) throw std::bad_alloc();
  if (g_counting) ++g_count;
  // malloc(0) may return null, which would pass for exhaustion, so zero bytes become one.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace brindlecast_test {

CountAllocations::CountAllocations() {
  g_count = 0;
  g_counting = true;
}
CountAllocations::~CountAllocations() { g_counting = false; }
std::size_t CountAllocations::count() const { return g_count; }

FailAllocations::FailAllocations() { g_failing = true; }
FailAllocations::~FailAllocations() { g_failing = false; }

}  // namespace brindlecast_test
