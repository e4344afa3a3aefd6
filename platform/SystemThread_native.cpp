#include "platform/SystemThread.h"
#include <atomic>

TThreadId CurrentThreadId()
{
    // Numbered on first use; never 0, which names no thread.
    static std::atomic<TThreadId> next { 1 };
    thread_local const TThreadId id = next++;
    return id;
}

TSystemThread::~TSystemThread()
{
    if (m_thread.joinable())
        m_thread.detach();
}

void TSystemThread::Start(TProcedure procedure, void* argument)
{
    m_thread = std::thread(procedure, argument);
}

bool TSystemThread::Joinable() const
{
    return m_thread.joinable();
}

void TSystemThread::Join()
{
    m_thread.join();
}

void TSystemThread::Detach()
{
    m_thread.detach();
}

bool TSystemThread::IsCurrent() const
{
    return m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id();
}

// Unprivileged Linux processes cannot raise a thread's priority, and lowering it cannot be undone;
// the priority is kept by TThread only.
void TSystemThread::SetPriority(TThreadPriority) { }
