// Thread-pool work over threads of the layer's own: each submission runs on a thread started for it, which ends
// with the callback. Submissions made while the settable clock is installed are held and run by the waiting
// thread, because a callback on another thread could not move that clock (only the installing thread does).
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "Platform/Kernel/KKernel.h"
#include "Platform/Kernel/KKernelTest.h"

namespace {

struct WorkState {
  std::mutex Mutex;
  std::condition_variable Idle;
  K_PTP_WORK_CALLBACK Callback = nullptr;
  void* Context = nullptr;
  K_PTP_WORK Work = nullptr;
  int Queued = 0;   // submitted to a thread that has not taken it yet
  int Running = 0;  // callbacks under way
  int Held = 0;     // submitted under the settable clock, waiting for a waiter to run them
};

// Runs one callback with the state unlocked, counting it as running.
void RunOne(WorkState& state, std::unique_lock<std::mutex>& lock) {
  ++state.Running;
  const K_PTP_WORK work = state.Work;
  lock.unlock();
  state.Callback(nullptr, state.Context, work);
  lock.lock();
  --state.Running;
  state.Idle.notify_all();
}

}  // namespace

struct K_TP_WORK {
  std::shared_ptr<WorkState> State;
};

K_PTP_WORK K_CreateThreadpoolWork(K_PTP_WORK_CALLBACK callback, void* context, void* environment) {
  if (callback == nullptr || environment != nullptr) {
    K_SetLastError(K_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  K_PTP_WORK work = new (std::nothrow) K_TP_WORK;
  if (work == nullptr) {
    K_SetLastError(K_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  work->State = std::make_shared<WorkState>();
  work->State->Callback = callback;
  work->State->Context = context;
  work->State->Work = work;
  return work;
}

void K_SubmitThreadpoolWork(K_PTP_WORK work) {
  if (work == nullptr) return;
  std::shared_ptr<WorkState> state = work->State;
  std::unique_lock<std::mutex> lock(state->Mutex);
  if (K_TestIsClockInstalled()) {
    ++state->Held;
    return;
  }
  ++state->Queued;
  try {
    std::thread([state] {
      std::unique_lock<std::mutex> threadLock(state->Mutex);
      if (state->Queued == 0) return;  // cancelled before this thread took it
      --state->Queued;
      RunOne(*state, threadLock);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the submitter runs it, late rather than never.
    --state->Queued;
    RunOne(*state, lock);
  }
}

void K_WaitForThreadpoolWorkCallbacks(K_PTP_WORK work, K_BOOL cancelPending) {
  if (work == nullptr) return;
  WorkState& state = *work->State;
  std::unique_lock<std::mutex> lock(state.Mutex);
  if (cancelPending != 0) {
    state.Queued = 0;
    state.Held = 0;
  }
  while (state.Held > 0) {
    --state.Held;
    RunOne(state, lock);
  }
  state.Idle.wait(lock, [&state] { return state.Running == 0 && state.Queued == 0; });
}

void K_CloseThreadpoolWork(K_PTP_WORK work) {
  if (work == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(work->State->Mutex);
    work->State->Held = 0;
    work->State->Work = nullptr;  // callbacks still to come see no work object
  }
  delete work;
}
