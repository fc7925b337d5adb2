// Heap allocations of the whole program, counted by replacing the global operator new. Link
// tests/support/counting/AllocationCounter.cpp into the program that reads it.
#pragma once

#include <cstdint>

namespace testsupport {

// Allocations made so far by any thread of the program.
uint64_t allocationCount();

}  // namespace testsupport
