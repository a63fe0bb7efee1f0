// The frame the program's work runs in: a thread of its own whose stack does not depend on
// the limit the caller set, and standard output whose reader may go away.
#ifndef TANDREL_PLATFORM_RUN_H_
#define TANDREL_PLATFORM_RUN_H_

#include <cstddef>

namespace platform {

// Stack for the work: the scan, the reconcile pass and the release of a snapshot each recurse
// once per directory level. A tree as deep as the longest path allows (2,044 levels) needs
// about 1.3 MiB of it in an optimised build, 1.5 MiB in a debug build and 2.5 MiB under the
// address sanitizer; this leaves a margin of six times the largest. Only the pages touched
// are ever backed by memory.
constexpr std::size_t kWorkStackSize = 16u * 1024 * 1024;

// Runs `work(argc, argv)` on a thread of its own with a stack of kWorkStackSize bytes and
// waits for it: still one thread of work at a time. Where no such thread can be had, runs it
// on the caller's stack instead. A write to a standard output that nobody reads any more fails
// like any other write instead of ending the process. Returns what `work` returns.
int RunWork(int (*work)(int argc, char** argv), int argc, char** argv);

}  // namespace platform

#endif  // TANDREL_PLATFORM_RUN_H_
