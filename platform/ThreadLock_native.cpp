/*
 * Forwards the lock and condition calls to the wrapped members, which do the actual blocking and
 * waking.
 */
#include "platform/ThreadLock.h"

void TLock::lock()
{
    m_lock.lock();
}

void TLock::unlock()
{
    m_lock.unlock();
}

void TRecursiveLock::lock()
{
    m_lock.lock();
}

void TRecursiveLock::unlock()
{
    m_lock.unlock();
}

void TConditionVariable::NotifyOne()
{
    m_condition.notify_one();
}

void TConditionVariable::NotifyAll()
{
    m_condition.notify_all();
}

void TConditionVariable::Wait(std::unique_lock<TLock>& held)
{
    m_condition.wait(held);
}

bool TConditionVariable::WaitFor(std::unique_lock<TLock>& held, std::chrono::milliseconds timeout)
{
    // True means the wait ended before the timeout; spurious wake-ups count too, so callers must
    // recheck their condition.
    return m_condition.wait_for(held, timeout) == std::cv_status::no_timeout;
}
