#include "AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<int> g_counting{0};
std::atomic<std::size_t> g_count{0};
std::atomic<std::size_t> g_bytes{0};

void *allocate(std::size_t size) {
    if (g_counting.load(std::memory_order_relaxed)) {
        g_count.fetch_add(1, std::memory_order_relaxed);
        g_bytes.fetch_add(size, std::memory_order_relaxed);
    }
    if (void *p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}

} // namespace

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

namespace orlo::bench {

CountAllocations::CountAllocations() {
    g_counting.fetch_add(1, std::memory_order_relaxed);
    _start = {g_count.load(std::memory_order_relaxed), g_bytes.load(std::memory_order_relaxed)};
}

CountAllocations::~CountAllocations() { g_counting.fetch_sub(1, std::memory_order_relaxed); }

Allocations CountAllocations::counted() const {
    return {g_count.load(std::memory_order_relaxed) - _start.count,
            g_bytes.load(std::memory_order_relaxed) - _start.bytes};
}

} // namespace orlo::bench
