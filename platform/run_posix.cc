#include <pthread.h>
#include <signal.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/run.h"

namespace {

struct Work {
  int (*function)(int, char**);
  int argc;
  char** argv;
  int result;
};

void* RunOnThread(void* context) {
  auto* work = static_cast<Work*>(context);
  work->result = work->function(work->argc, work->argv);
  return nullptr;
}

}  // namespace

int platform::RunWork(int (*work)(int argc, char** argv), int argc, char** argv) {
  // A reader that has gone (`tandrel a b | head`) makes writes fail with EPIPE, which the
  // console records; the run goes on to the end.
  signal(SIGPIPE, SIG_IGN);
#if defined(__GLIBC__)
  // One thread works at a time, so the work's allocations stay in the main heap, which grows
  // with fewer system calls than the arena glibc would otherwise make for a second thread.
  mallopt(M_ARENA_MAX, 1);
#endif
  Work context = {work, argc, argv, 1};
  pthread_attr_t attributes;
  pthread_t thread;
  bool started = false;
  if (pthread_attr_init(&attributes) == 0) {
    started = pthread_attr_setstacksize(&attributes, kWorkStackSize) == 0 &&
              pthread_create(&thread, &attributes, RunOnThread, &context) == 0;
    pthread_attr_destroy(&attributes);
  }
  if (!started) {
    // Without the memory for the stack a tree of ordinary depth still fits the caller's.
    return work(argc, argv);
  }
  pthread_join(thread, nullptr);
  return context.result;
}
