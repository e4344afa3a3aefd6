#pragma once
// The platform's thread class, the main-thread call queue and a locked list.
//
// A TThread is created suspended: no system thread exists until Start (or Resume). Its body is
// Execute; when Execute has returned (or raised), the OnTerminate handler runs on the main thread
// through Synchronize. With FreeOnTerminate the object deletes itself on its own thread after that.
//
// The main thread is the thread that loaded the module (the one that ran the static
// initialisers); SetMainThreadId changes it, for tests and for a host that loads the module on
// another thread than the one that calls it. Calls queued by Synchronize from other threads run
// only when the main thread calls CheckSynchronize.
#include "platform/Exceptions.h"
#include "platform/SystemThread.h"
#include "platform/ThreadLock.h"
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class EThread : public Exception {
    using Exception::Exception;
};

using TThreadMethod = std::function<void()>;

TThreadId MainThreadId();
void SetMainThreadId(TThreadId id);
bool IsMainThread();

// Runs method on the main thread and returns when it has run there; an exception raised by it is
// raised again on the calling thread. On the main thread itself the method runs at once.
void Synchronize(const TThreadMethod& method);

// Runs the calls queued for the main thread. When none is queued, waits up to timeoutMs for one
// (0 = do not wait). Returns whether any call ran. Raises EThread on any other thread.
bool CheckSynchronize(uint32_t timeoutMs = 0);

class TThread {
public:
    TThread();
    virtual ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Starts the system thread of a suspended thread; nothing otherwise.
    void Start();
    void Resume() { Start(); }
    bool Suspended() const;
    // Asks Execute to end; the thread body polls Terminated.
    void Terminate() { m_terminated.store(true); }
    bool Terminated() const { return m_terminated.load(); }
    // Waits until the thread body and OnTerminate have run; on the main thread the call queue is
    // serviced meanwhile, so an OnTerminate or a Synchronize of the thread cannot dead-lock the
    // wait. A thread that was never started is not waited for. Not for FreeOnTerminate threads.
    int32_t WaitFor();
    bool Finished() const;

    bool FreeOnTerminate() const { return m_freeOnTerminate; }
    void SetFreeOnTerminate(bool value) { m_freeOnTerminate = value; }
    TThreadPriority Priority() const;
    void SetPriority(TThreadPriority priority);
    int32_t ReturnValue() const { return m_returnValue; }
    // The exception that escaped Execute, if any.
    std::exception_ptr FatalException() const { return m_fatalException; }

    // Run on the main thread after Execute, with this thread as the sender.
    std::function<void(TThread& sender)> OnTerminate;

    // The number of system threads of this class whose thread procedure has not yet returned.
    static int LiveThreadCount();

protected:
    virtual void Execute() = 0;
    // The termination hook: delivers OnTerminate through Synchronize.
    virtual void DoTerminate();
    void SetReturnValue(int32_t value) { m_returnValue = value; }

private:
    static void ThreadProc(void* thread);
    void WaitFinished();

    TSystemThread m_thread;
    mutable TLock m_stateLock;
    TConditionVariable m_finishedSignal;
    bool m_started = false;
    bool m_finished = false;
    std::atomic<bool> m_terminated { false };
    bool m_freeOnTerminate = false;
    TThreadPriority m_priority = TThreadPriority::Normal;
    int32_t m_returnValue = 0;
    std::exception_ptr m_fatalException;
};

// A list guarded by one re-entrant lock. LockList returns the list and keeps the lock until the
// matching UnlockList; the owning thread may lock it again meanwhile.
template <typename T> class TThreadList {
public:
    std::vector<T>& LockList()
    {
        m_lock.lock();
        return m_items;
    }
    void UnlockList() { m_lock.unlock(); }

    // Adds an item unless it is already listed.
    void Add(const T& item)
    {
        std::lock_guard guard(m_lock);
        for (const T& existing : m_items) {
            if (existing == item)
                return;
        }
        m_items.push_back(item);
    }
    void Remove(const T& item)
    {
        std::lock_guard guard(m_lock);
        for (auto it = m_items.begin(); it != m_items.end(); ++it) {
            if (*it == item) {
                m_items.erase(it);
                return;
            }
        }
    }
    void Clear()
    {
        std::lock_guard guard(m_lock);
        m_items.clear();
    }

private:
    TRecursiveLock m_lock;
    std::vector<T> m_items;
};

// Holds a TThreadList locked for a scope.
template <typename T> class TLockedList {
public:
    explicit TLockedList(TThreadList<T>& list)
        : m_list(list)
        , m_items(list.LockList())
    {
    }
    ~TLockedList() { m_list.UnlockList(); }
    TLockedList(const TLockedList&) = delete;
    TLockedList& operator=(const TLockedList&) = delete;
    std::vector<T>& operator*() const { return m_items; }
    std::vector<T>* operator->() const { return &m_items; }

private:
    TThreadList<T>& m_list;
    std::vector<T>& m_items;
};

// An auto-reset event: SetEvent wakes one wait (or the next one); a wait consumes the signal.
class TWakeEvent {
public:
    void SetEvent();
    // Waits up to timeoutMs (negative = without end); true when the event was set.
    bool WaitFor(int32_t timeoutMs);

private:
    TLock m_lock;
    TConditionVariable m_signal;
    bool m_set = false;
};
