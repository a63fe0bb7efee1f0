#include <windows.h>

#include "platform/run.h"

namespace {

struct Work {
  int (*function)(int, char**);
  int argc;
  char** argv;
  int result;
};

DWORD WINAPI RunOnThread(LPVOID context) {
  auto* work = static_cast<Work*>(context);
  work->result = work->function(work->argc, work->argv);
  return 0;
}

}  // namespace

int platform::RunWork(int (*work)(int argc, char** argv), int argc, char** argv) {
  // A closed pipe on standard output makes writes fail; there is no signal to ignore here.
  Work context = {work, argc, argv, 1};
  HANDLE thread = CreateThread(nullptr, kWorkStackSize, RunOnThread, &context,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) {
    // Without the memory for the stack a tree of ordinary depth still fits the caller's.
    return work(argc, argv);
  }
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return context.result;
}
