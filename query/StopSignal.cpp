/*
 * Turns signals and console events into two flags that ordinary code polls. Handlers only store to
 * a lock-free flag; waiting loops notice a stop through StopRequested or SleepUnlessStopped. A
 * stop stays set for good, while TakeReloadRequest clears the reload it reports.
 */
#include "StopSignal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#endif

namespace {

std::atomic<bool> stopAsked{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void OnStopSignal(int) { stopAsked.store(true); }

std::atomic<bool> reloadAsked{false};
extern "C" void OnReloadSignal(int) { reloadAsked.store(true); }

#if defined(_WIN32)
BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
    stopAsked.store(true);
    return TRUE;
  }
  return FALSE;
}
#endif

}  // namespace

void CatchStopSignals() {
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
#if defined(_WIN32)
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#endif
}

bool StopRequested() { return stopAsked.load(); }

void CatchReloadSignal() {
#if !defined(_WIN32)
  struct sigaction action {};
  action.sa_handler = OnReloadSignal;
  sigemptyset(&action.sa_mask);
  // Without SA_RESTART, a SIGHUP could make a blocking system call fail with EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &action, nullptr);
#endif
}

// Reading and clearing in one step loses no SIGHUP that arrives in between.
bool TakeReloadRequest() { return reloadAsked.exchange(false); }

bool SleepUnlessStopped(int milliseconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!StopRequested()) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    // Slices of at most 50 ms bound how late a stop is noticed: 120 ms sleeps as 50, 50 and 20.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
  }
  return true;
}
