#include "platform/Thread.h"
#include <chrono>

namespace {

// The module's main thread: whoever runs the static initialisers, which for a DLL is the thread
// that loads it.
std::atomic<TThreadId> g_mainThread { CurrentThreadId() };
std::atomic<int> g_liveThreads { 0 };

struct SyncRequest {
    const TThreadMethod* Method = nullptr;
    std::exception_ptr Error;
    bool Done = false;
};

// One queue for the whole module. The lock guards the list, every request's Done flag and the
// wake counter; the requests live on the stacks of the waiting threads.
struct SyncQueue {
    TLock Lock;
    TConditionVariable Queued;
    TConditionVariable Ran;
    std::vector<SyncRequest*> Items;
    uint64_t Wakeups = 0;
};

SyncQueue& Queue()
{
    static SyncQueue queue;
    return queue;
}

// Ends a CheckSynchronize wait without queueing anything, so that WaitFor on the main thread sees
// a thread that has finished.
void WakeMainThread()
{
    SyncQueue& queue = Queue();
    std::lock_guard guard(queue.Lock);
    ++queue.Wakeups;
    queue.Queued.NotifyAll();
}

} // namespace

TThreadId MainThreadId()
{
    return g_mainThread.load();
}

void SetMainThreadId(TThreadId id)
{
    g_mainThread.store(id);
}

bool IsMainThread()
{
    return CurrentThreadId() == g_mainThread.load();
}

void Synchronize(const TThreadMethod& method)
{
    if (IsMainThread()) {
        method();
        return;
    }
    SyncQueue& queue = Queue();
    SyncRequest request;
    request.Method = &method;
    {
        std::unique_lock guard(queue.Lock);
        queue.Items.push_back(&request);
        queue.Queued.NotifyAll();
        queue.Ran.Wait(guard, [&] { return request.Done; });
    }
    if (request.Error)
        std::rethrow_exception(request.Error);
}

bool CheckSynchronize(uint32_t timeoutMs)
{
    if (!IsMainThread())
        throw EThread("CheckSynchronize called from a thread that is not the main thread");
    SyncQueue& queue = Queue();
    std::vector<SyncRequest*> batch;
    {
        std::unique_lock guard(queue.Lock);
        if (queue.Items.empty() && timeoutMs > 0) {
            uint64_t wakeups = queue.Wakeups;
            queue.Queued.WaitFor(guard, std::chrono::milliseconds(timeoutMs),
                [&] { return !queue.Items.empty() || queue.Wakeups != wakeups; });
        }
        batch.swap(queue.Items);
    }
    // The lock is not held while a call runs: a call may queue, wait or service the queue itself.
    for (SyncRequest* request : batch) {
        try {
            (*request->Method)();
        } catch (...) {
            request->Error = std::current_exception();
        }
        std::lock_guard guard(queue.Lock);
        request->Done = true;
        queue.Ran.NotifyAll();
    }
    return !batch.empty();
}

TThread::TThread() = default;

TThread::~TThread()
{
    std::unique_lock guard(m_stateLock);
    if (!m_thread.Joinable())
        return;
    if (m_thread.IsCurrent()) {
        // A free-on-terminate thread deleting itself at the end of its own procedure.
        m_thread.Detach();
        return;
    }
    guard.unlock();
    Terminate();
    WaitFinished();
    m_thread.Join();
}

void TThread::Start()
{
    std::lock_guard guard(m_stateLock);
    if (m_started)
        return;
    m_started = true;
    ++g_liveThreads;
    try {
        m_thread.Start(&TThread::ThreadProc, this);
    } catch (const std::exception& error) {
        --g_liveThreads;
        m_started = false;
        throw EThread(std::string("Thread creation error: ") + error.what());
    }
    if (m_priority != TThreadPriority::Normal)
        m_thread.SetPriority(m_priority);
}

bool TThread::Suspended() const
{
    std::lock_guard guard(m_stateLock);
    return !m_started;
}

bool TThread::Finished() const
{
    std::lock_guard guard(m_stateLock);
    return m_finished;
}

TThreadPriority TThread::Priority() const
{
    std::lock_guard guard(m_stateLock);
    return m_priority;
}

void TThread::SetPriority(TThreadPriority priority)
{
    std::lock_guard guard(m_stateLock);
    m_priority = priority;
    if (m_thread.Joinable())
        m_thread.SetPriority(priority);
}

int32_t TThread::WaitFor()
{
    if (m_freeOnTerminate)
        throw EThread("Cannot wait for a thread that frees itself");
    {
        std::lock_guard guard(m_stateLock);
        if (m_thread.IsCurrent())
            throw EThread("A thread cannot wait for itself");
    }
    WaitFinished();
    std::lock_guard guard(m_stateLock);
    return m_returnValue;
}

void TThread::WaitFinished()
{
    std::unique_lock guard(m_stateLock);
    if (!m_started)
        return;
    if (IsMainThread()) {
        while (!m_finished) {
            guard.unlock();
            CheckSynchronize(50);
            guard.lock();
        }
    } else {
        m_finishedSignal.Wait(guard, [&] { return m_finished; });
    }
}

void TThread::DoTerminate()
{
    if (OnTerminate)
        Synchronize([this] { OnTerminate(*this); });
}

int TThread::LiveThreadCount()
{
    return g_liveThreads.load();
}

void TThread::ThreadProc(void* thread)
{
    auto* self = static_cast<TThread*>(thread);
    if (!self->Terminated()) {
        try {
            self->Execute();
        } catch (...) {
            self->m_fatalException = std::current_exception();
        }
    }
    try {
        self->DoTerminate();
    } catch (...) {
        if (!self->m_fatalException)
            self->m_fatalException = std::current_exception();
    }
    // Once m_finished is visible an owner may delete the object, so read what is needed first.
    bool freeSelf = self->m_freeOnTerminate;
    {
        std::lock_guard guard(self->m_stateLock);
        self->m_finished = true;
        self->m_finishedSignal.NotifyAll();
    }
    WakeMainThread();
    if (freeSelf)
        delete self;
    --g_liveThreads;
}

void TWakeEvent::SetEvent()
{
    std::lock_guard guard(m_lock);
    m_set = true;
    m_signal.NotifyOne();
}

bool TWakeEvent::WaitFor(int32_t timeoutMs)
{
    std::unique_lock guard(m_lock);
    if (timeoutMs < 0)
        m_signal.Wait(guard, [&] { return m_set; });
    else if (!m_signal.WaitFor(guard, std::chrono::milliseconds(timeoutMs), [&] { return m_set; }))
        return false;
    m_set = false;
    return true;
}
