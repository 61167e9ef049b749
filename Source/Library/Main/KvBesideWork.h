// Work run beside the calling thread and joined before its result is first used.
//
// Start hands a function to a thread-pool thread; Join returns once it has run. Under the settable test clock the
// layer holds the submission and Join runs it on the joining thread, so the function runs exactly once either way.
// Without a work object the function runs at once, inside Start. Start and Join are called from one thread at a
// time; the function touches only what nothing else reads or writes until Join has returned.
#pragma once

#include "Platform/Kernel/KKernel.h"

class BesideWork {
 public:
  using Function = void (*)();

  BesideWork() = default;
  BesideWork(const BesideWork&) = delete;
  BesideWork& operator=(const BesideWork&) = delete;
  ~BesideWork() { Join(); }

  // Starts `function`; a start before it that was not joined yet is joined first.
  void Start(Function function);
  // Waits until the started function has run; nothing to wait for without a start.
  void Join();
  bool Started() const { return work_ != nullptr; }

 private:
  static void Run(K_PTP_CALLBACK_INSTANCE, void* context, K_PTP_WORK);
  Function function_ = nullptr;
  K_PTP_WORK work_ = nullptr;
};
