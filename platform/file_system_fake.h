// Control of the in-memory fake of the file-system services, for unit tests. A test binary
// links the fake in place of the operating system's services.
#ifndef TANDREL_PLATFORM_FILE_SYSTEM_FAKE_H_
#define TANDREL_PLATFORM_FILE_SYSTEM_FAKE_H_

#include <cstddef>

// Empties the fake file system and forgets every planted failure.
void FakeReset();

// Makes the `nth` call of AllocateMemory from now fail (1: the next one); 0 fails none.
void FakeFailAllocation(int nth);

// Blocks from AllocateMemory not yet released.
std::size_t FakeLiveAllocations();

#endif  // TANDREL_PLATFORM_FILE_SYSTEM_FAKE_H_
