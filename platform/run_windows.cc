// The frame of the work on Windows: a fiber of the main thread with a stack of its own, so the
// process runs on one thread from start to end.
#include <windows.h>

#include "platform/run.h"

namespace {

struct Work {
  int (*function)(int, char**);
  int argc;
  char** argv;
  int result;
  void* caller;  // the fiber to go back to once the work is done
};

void WINAPI RunOnFiber(void* context) {
  auto* work = static_cast<Work*>(context);
  work->result = work->function(work->argc, work->argv);
  // A fiber's function never returns: that would end the thread.
  SwitchToFiber(work->caller);
}

}  // namespace

int platform::RunWork(int (*work)(int argc, char** argv), int argc, char** argv) {
  // A closed pipe on standard output makes writes fail; there is no signal to ignore here.
  Work context = {work, argc, argv, 1, nullptr};
  // The main thread becomes a fiber itself, the one to come back to. (It is none yet: nothing
  // before the work makes fibers.)
  context.caller = ConvertThreadToFiber(nullptr);
  void* fiber = nullptr;
  if (context.caller != nullptr) {
    // Only the stack's reservation is kWorkStackSize; pages are committed as they are touched.
    fiber = CreateFiberEx(0, kWorkStackSize, FIBER_FLAG_FLOAT_SWITCH, RunOnFiber, &context);
  }
  if (fiber == nullptr) {
    if (context.caller != nullptr) {
      ConvertFiberToThread();
    }
    // Without the memory for the stack a tree of ordinary depth still fits the caller's.
    return work(argc, argv);
  }
  SwitchToFiber(fiber);
  DeleteFiber(fiber);
  ConvertFiberToThread();
  return context.result;
}
