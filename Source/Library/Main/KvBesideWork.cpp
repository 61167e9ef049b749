// Work run beside the calling thread: one thread-pool work object a start.
#include "Library/Main/KvBesideWork.h"

void BesideWork::Run(K_PTP_CALLBACK_INSTANCE, void* context, K_PTP_WORK) {
  static_cast<BesideWork*>(context)->function_();
}

void BesideWork::Start(Function function) {
  Join();
  function_ = function;
  work_ = K_CreateThreadpoolWork(Run, this, nullptr);
  if (work_ == nullptr) {
    function();
    return;
  }
  K_SubmitThreadpoolWork(work_);
}

void BesideWork::Join() {
  if (work_ == nullptr) return;
  K_WaitForThreadpoolWorkCallbacks(work_, K_FALSE);
  K_CloseThreadpoolWork(work_);
  work_ = nullptr;
}
