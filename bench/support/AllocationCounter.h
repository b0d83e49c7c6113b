// Counts the calls of the global operator new, and the bytes they ask for, while a
// CountAllocations lives. Linking AllocationCounter.cpp replaces operator new and delete
// for the whole process, shared libraries included.
#pragma once

#include <cstddef>

namespace orlo::bench {

struct Allocations {
    std::size_t count = 0;
    std::size_t bytes = 0;
};

class CountAllocations {
public:
    CountAllocations();
    ~CountAllocations();
    CountAllocations(const CountAllocations &) = delete;
    CountAllocations &operator=(const CountAllocations &) = delete;

    // What was allocated since construction.
    Allocations counted() const;

private:
    Allocations _start;
};

} // namespace orlo::bench
