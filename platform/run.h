// The frame the program's work runs in: the main thread, on a stack whose size does not depend
// on the limit the caller set, and standard output whose reader may go away.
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

// The least stack the work is started on where kWorkStackSize cannot be had: still over
// one and a half times the deepest tree's need in any build.
constexpr std::size_t kWorkStackLeast = 4u * 1024 * 1024;

// Runs `work(argc, argv)` on the calling thread and returns what it returns; no other thread
// is ever started. On POSIX the work runs on the thread's own stack where the limits let it
// grow to kWorkStackSize (the soft stack limit is raised where the hard one allows it), else
// on a stack of kWorkStackSize (or at least kWorkStackLeast) bytes mapped for it and switched
// to; where neither can be had, the work does not start: the two lines of a run without memory
// are written and 1 is returned. On Windows it runs on a fiber of the thread with a stack of
// kWorkStackSize, or, where no fiber can be had, on the caller's own stack. A write to a
// standard output that nobody reads any more fails like any other write instead of ending the
// process.
int RunWork(int (*work)(int argc, char** argv), int argc, char** argv);

}  // namespace platform

#endif  // TANDREL_PLATFORM_RUN_H_
