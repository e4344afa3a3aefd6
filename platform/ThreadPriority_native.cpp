#include "platform/Thread.h"

// Unprivileged Linux processes cannot raise a thread's priority, and lowering it cannot be undone;
// the priority is kept by TThread only.
void SetSystemThreadPriority(std::thread&, TThreadPriority) { }
