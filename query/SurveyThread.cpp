/*
 * Runs a callable once on a new detached thread, through pthreads or the Windows C runtime.
 * StartSurveyThread moves the callable to the heap, because the thread may outlive the call that
 * started it; ThreadMain fits the platform's entry signature, and RunWork takes ownership, runs
 * the callable and frees it.
 */
#include "SurveyThread.h"

#include <exception>
#include <memory>

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace {

void RunWork(std::function<void()>* work) {
  const std::unique_ptr<std::function<void()>> owned(work);
  try {
    (*owned)();
  } catch (...) {
    // Nothing leaves a thread: a survey's own errors are its result.
  }
}

#if defined(_WIN32)
unsigned __stdcall ThreadMain(void* argument) {
  RunWork(static_cast<std::function<void()>*>(argument));
  return 0;
}
#else
void* ThreadMain(void* argument) {
  RunWork(static_cast<std::function<void()>*>(argument));
  return nullptr;
}
#endif

}  // namespace

bool StartSurveyThread(std::function<void()> work, size_t stackBytes) {
  // The new thread owns this pointer once it has started. Only the failing paths delete it here;
  // after a success the thread may already have freed it.
  auto* owned = new std::function<void()>(std::move(work));
#if defined(_WIN32)
  const uintptr_t handle = _beginthreadex(nullptr, static_cast<unsigned>(stackBytes), ThreadMain, owned,
                                          STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) {
    delete owned;
    return false;
  }
  // Closing the handle does not end the thread, it only gives up this side's hold on it.
  CloseHandle(reinterpret_cast<HANDLE>(handle));
  return true;
#else
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    delete owned;
    return false;
  }
  pthread_attr_setstacksize(&attributes, stackBytes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const bool started = pthread_create(&thread, &attributes, ThreadMain, owned) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) delete owned;
  return started;
#endif
}
