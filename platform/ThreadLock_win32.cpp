/*
 * Implements the locks and the condition variable with Windows slim locks, keeping each one in a
 * pointer-sized member that Slim and Condition reinterpret. TRecursiveLock adds an owner id and a
 * depth, so that its thread can lock again without blocking on itself.
 */
#include "platform/ThreadLock.h"
#include <windows.h>

namespace {

static_assert(sizeof(SRWLOCK) == sizeof(void*) && sizeof(CONDITION_VARIABLE) == sizeof(void*));

PSRWLOCK Slim(void*& lock)
{
    return reinterpret_cast<PSRWLOCK>(&lock);
}

PCONDITION_VARIABLE Condition(void*& condition)
{
    return reinterpret_cast<PCONDITION_VARIABLE>(&condition);
}

} // namespace

void TLock::lock()
{
    AcquireSRWLockExclusive(Slim(m_lock));
}

void TLock::unlock()
{
    ReleaseSRWLockExclusive(Slim(m_lock));
}

void TRecursiveLock::lock()
{
    const uint32_t self = GetCurrentThreadId();
    // Only this thread can have stored its own id, so a match needs no ordering.
    if (m_owner.load(std::memory_order_relaxed) == self) {
        ++m_depth;
        return;
    }
    m_lock.lock();
    m_owner.store(self, std::memory_order_relaxed);
    m_depth = 1;
}

void TRecursiveLock::unlock()
{
    if (--m_depth > 0)
        return;
    // Cleared while the lock is still held; after the unlock this store could erase the next
    // owner's id.
    m_owner.store(0, std::memory_order_relaxed);
    m_lock.unlock();
}

void TConditionVariable::NotifyOne()
{
    WakeConditionVariable(Condition(m_condition));
}

void TConditionVariable::NotifyAll()
{
    WakeAllConditionVariable(Condition(m_condition));
}

void TConditionVariable::Wait(std::unique_lock<TLock>& held)
{
    SleepConditionVariableSRW(Condition(m_condition), Slim(held.mutex()->m_lock), INFINITE, 0);
}

bool TConditionVariable::WaitFor(std::unique_lock<TLock>& held, std::chrono::milliseconds timeout)
{
    // INFINITE would wait for ever, so longer timeouts stop one millisecond short of it; negative
    // ones become 0.
    const auto ms = timeout.count() <= 0 ? 0 : timeout.count() >= INFINITE ? INFINITE - 1 : timeout.count();
    return SleepConditionVariableSRW(Condition(m_condition), Slim(held.mutex()->m_lock), static_cast<DWORD>(ms), 0)
        != 0;
}
