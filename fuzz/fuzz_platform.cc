/*
 * Hands out heap blocks that stay in a table with their sizes until they are released, and refuses
 * one chosen request, so that lengths and leaks can be checked.
 */
#include "fuzz/fuzz_platform.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "platform/file_system.h"

namespace {

int failCountdown = 0;
int allocationCalls = 0;

std::map<const void*, std::size_t>& LiveBlocks() {
  static auto* blocks = new std::map<const void*, std::size_t>;
  return *blocks;
}

[[noreturn]] void NotReached(const char* what) {
  std::fprintf(stderr, "options fuzzer: %s is not part of the target\n", what);
  std::abort();
}

}  // namespace

void FuzzFailAllocation(int nth) {
  failCountdown = nth;
  allocationCalls = 0;
}

int FuzzAllocationCalls() { return allocationCalls; }

std::size_t FuzzBlockSize(const void* block) {
  auto found = LiveBlocks().find(block);
  return found == LiveBlocks().end() ? 0 : found->second;
}

std::size_t FuzzLiveBlocks() { return LiveBlocks().size(); }

void* platform::AllocateMemory(std::size_t size) {
  ++allocationCalls;
  // With 3 set, two calls bring the countdown to 1 and the third brings it to 0 and gets null; it
  // then stays at 0, so later calls are granted.
  if (failCountdown > 0 && --failCountdown == 0) {
    return nullptr;
  }
  void* block = std::malloc(size);
  if (block != nullptr) {
    LiveBlocks()[block] = size;
  }
  return block;
}

void platform::ReleaseMemory(void* block) {
  if (block == nullptr) {
    return;
  }
  // The entry goes before the block is freed, so a second release, or one of a foreign pointer,
  // aborts here.
  if (LiveBlocks().erase(block) == 0) {
    std::fprintf(stderr, "options fuzzer: release of a block that is not live\n");
    std::abort();
  }
  std::free(block);
}

// The target reads options from memory only: no file is ever opened.
int platform::OpenFollowingLinks(const char*) { return -1; }
long platform::ReadFile(int, void*, std::size_t) { NotReached("ReadFile"); }
int platform::CloseFile(int) { NotReached("CloseFile"); }
