// What the options-file fuzz target links in place of the operating system's services: heap
// blocks that it can watch and make fail.
#ifndef TANDREL_FUZZ_FUZZ_PLATFORM_H_
#define TANDREL_FUZZ_FUZZ_PLATFORM_H_

#include <cstddef>

// Makes the `nth` call of AllocateMemory from now fail (1: the next one); 0 fails none.
void FuzzFailAllocation(int nth);

// Calls of AllocateMemory since the last FuzzFailAllocation, failed ones included.
int FuzzAllocationCalls();

// The size that `block` was allocated with, or 0 when it is not a live block from
// AllocateMemory.
std::size_t FuzzBlockSize(const void* block);

// Blocks from AllocateMemory not yet released.
std::size_t FuzzLiveBlocks();

#endif  // TANDREL_FUZZ_FUZZ_PLATFORM_H_
