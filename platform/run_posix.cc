#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <ucontext.h>
#include <unistd.h>

#include "platform/console.h"
#include "platform/run.h"

#if defined(__SANITIZE_ADDRESS__)
#define TANDREL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TANDREL_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(TANDREL_ADDRESS_SANITIZER)
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

struct Work {
  int (*function)(int, char**);
  int argc;
  char** argv;
  int result;
};

// The work that RunOnStack hands to the context it switches to (one at a time).
Work* workInHand = nullptr;

#if defined(TANDREL_ADDRESS_SANITIZER)
// The address sanitizer is told of each switch, so that it checks the stack in use.
void* callerFakeStack = nullptr;
const void* callerStackBottom = nullptr;
std::size_t callerStackSize = 0;
#endif

void RunWorkInHand() {
#if defined(TANDREL_ADDRESS_SANITIZER)
  __sanitizer_finish_switch_fiber(nullptr, &callerStackBottom, &callerStackSize);
#endif
  workInHand->result = workInHand->function(workInHand->argc, workInHand->argv);
#if defined(TANDREL_ADDRESS_SANITIZER)
  // This stack ends here: back to the caller's.
  __sanitizer_start_switch_fiber(nullptr, callerStackBottom, callerStackSize);
#endif
}

// Gives the main thread's own stack room for at least kWorkStackLeast bytes, kWorkStackSize
// where the limits allow. The kernel grows that stack on demand up to the soft limit in force
// when it grows, and leaves at least 128 MiB of addresses below it free for it whatever the
// limit was at the start, so a raised soft limit holds. Under a limit on the address space the
// growth itself could fail in the middle of the run, where nothing but a crash follows, so
// then the stack is not trusted. Returns false when the main stack will not do.
bool MainStackSuffices() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY) {
    return false;
  }
  if (getrlimit(RLIMIT_STACK, &limit) != 0) {
    return false;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= platform::kWorkStackSize) {
    return true;
  }
  rlim_t wanted = platform::kWorkStackSize;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
    wanted = limit.rlim_max;
  }
  if (wanted < platform::kWorkStackLeast) {
    return false;
  }
  if (limit.rlim_cur >= wanted) {
    return true;
  }
  limit.rlim_cur = wanted;
  return setrlimit(RLIMIT_STACK, &limit) == 0;
}

// Runs `work` on a stack of `size` bytes mapped for it, switched to with the system's context
// calls on this same thread. A page below the stack is kept inaccessible, so an overflow ends
// in a fault, never in other memory. Returns false, with nothing run, when the stack cannot be
// mapped.
bool RunOnStack(Work* work, std::size_t size) {
  const long page = sysconf(_SC_PAGESIZE);
  const std::size_t guard = page > 0 ? static_cast<std::size_t>(page) : 4096;
  void* mapped = mmap(nullptr, size + guard, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mapped == MAP_FAILED) {
    return false;
  }
  ucontext_t caller;
  ucontext_t worker;
  if (mprotect(mapped, guard, PROT_NONE) != 0 || getcontext(&worker) != 0) {
    munmap(mapped, size + guard);
    return false;
  }
  worker.uc_stack.ss_sp = static_cast<char*>(mapped) + guard;
  worker.uc_stack.ss_size = size;
  worker.uc_link = &caller;
  makecontext(&worker, RunWorkInHand, 0);
  workInHand = work;
  // The work comes back to the caller's context saved here, through uc_link, so getcontext
  // returns twice; the flag, kept in memory, tells the second return from the first. (The
  // pair getcontext and setcontext is what swapcontext stands for; the address sanitizer
  // warns on every program that calls swapcontext itself.)
  static volatile bool ran;
  ran = false;
  if (getcontext(&caller) != 0) {
    munmap(mapped, size + guard);
    return false;
  }
  if (!ran) {
    ran = true;
#if defined(TANDREL_ADDRESS_SANITIZER)
    __sanitizer_start_switch_fiber(&callerFakeStack, worker.uc_stack.ss_sp, size);
#endif
    setcontext(&worker);
    // Only a failed setcontext returns here, and then nothing has run.
    ran = false;
#if defined(TANDREL_ADDRESS_SANITIZER)
    __sanitizer_finish_switch_fiber(callerFakeStack, nullptr, nullptr);
#endif
    munmap(mapped, size + guard);
    return false;
  }
#if defined(TANDREL_ADDRESS_SANITIZER)
  __sanitizer_finish_switch_fiber(callerFakeStack, nullptr, nullptr);
#endif
  workInHand = nullptr;
  munmap(mapped, size + guard);
  return true;
}

}  // namespace

int platform::RunWork(int (*work)(int argc, char** argv), int argc, char** argv) {
  // A reader that has gone (`tandrel a b | head`) makes writes fail with EPIPE, which the
  // console records; the run goes on to the end.
  signal(SIGPIPE, SIG_IGN);
  // A write past the limit on file sizes (`ulimit -f`) fails with EFBIG, reported as a full
  // disk is, for that file alone; by default the signal would end the run there.
  signal(SIGXFSZ, SIG_IGN);
  Work context = {work, argc, argv, 1};
  if (MainStackSuffices()) {
    return work(argc, argv);
  }
  for (std::size_t size : {kWorkStackSize, kWorkStackLeast}) {
    if (RunOnStack(&context, size)) {
      return context.result;
    }
  }
  PrintProblem({"Not enough memory to perform synchronisation."});
  PrintProblem({" (Couldn't allocate file list.)"});
  return 1;
}
