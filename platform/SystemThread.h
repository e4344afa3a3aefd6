#pragma once
// The system thread behind a TThread.
//
// Natively it is a std::thread. On Windows it is a thread of the system's own: a thread that runs
// this module's code must keep the module mapped until its last instruction here, or a host that
// frees the module as soon as the painters are halted unmaps the code under the thread's way out.
// So the thread takes a reference on the module before it starts and gives it back with
// FreeLibraryAndExitThread, which never returns into the module.
#include <cstdint>
#include <thread>

// The calling thread's id. On Windows it is the system's thread id, which asks for nothing per
// thread: the standard library's thread ids come from mingw-w64's thread layer, which makes a record
// of every thread that asks for its id (with an event and a thread handle) and keeps it as long as
// the thread lives, after the module that asked has been unloaded.
using TThreadId = uint64_t;
TThreadId CurrentThreadId();

enum class TThreadPriority : unsigned char { Idle, Lowest, Lower, Normal, Higher, Highest, TimeCritical };

class TSystemThread {
public:
    using TProcedure = void (*)(void* argument);

    TSystemThread() = default;
    ~TSystemThread();
    TSystemThread(const TSystemThread&) = delete;
    TSystemThread& operator=(const TSystemThread&) = delete;

    // Runs procedure(argument) on a new thread; raises std::system_error when none can be made.
    void Start(TProcedure procedure, void* argument);
    bool Joinable() const;
    // Waits until the thread has ended.
    void Join();
    // Lets the thread end on its own; the object no longer refers to it.
    void Detach();
    bool IsCurrent() const;
    // Sets the system priority; a no-op where the platform has no per-thread priorities for
    // unprivileged processes.
    void SetPriority(TThreadPriority priority);

private:
#ifdef _WIN32
    void* m_handle = nullptr;
    unsigned long m_id = 0;
#else
    std::thread m_thread;
#endif
};
