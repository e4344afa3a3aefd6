/*
 * Passes a thread's priority on to Windows, using the enumerator's number as the index into a
 * table of seven levels, so the enumerators must run in the table's order.
 */
#include "platform/Thread.h"
#include <pthread.h>
#include <windows.h>

void SetSystemThreadPriority(std::thread& thread, TThreadPriority priority)
{
    static constexpr int systemPriority[] = {
        THREAD_PRIORITY_IDLE,
        THREAD_PRIORITY_LOWEST,
        THREAD_PRIORITY_BELOW_NORMAL,
        THREAD_PRIORITY_NORMAL,
        THREAD_PRIORITY_ABOVE_NORMAL,
        THREAD_PRIORITY_HIGHEST,
        THREAD_PRIORITY_TIME_CRITICAL,
    };
    auto handle = static_cast<HANDLE>(pthread_gethandle(thread.native_handle()));
    if (handle)
        SetThreadPriority(handle, systemPriority[static_cast<int>(priority)]);
}
