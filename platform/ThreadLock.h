#pragma once
// The locks and the condition variable of the thread layer.
//
// mingw-w64's POSIX thread layer, under the standard ones on Windows, leaks: std::mutex and
// std::recursive_mutex have trivial destructors there (they are statically initialisable), so the
// block the layer allocates for each on first use, and the event it makes on first contention,
// are never freed. One picture, one painter and one wait each made a few of them, so a host that
// paints for hours lost memory at every paint and an Event handle at every contended lock. On
// Windows these classes sit on the system's slim reader/writer lock and condition variable, which
// need neither an allocation nor a handle nor a destruction; elsewhere they are the standard ones.
//
// They meet the standard's BasicLockable requirements, so std::lock_guard and std::unique_lock hold
// them. There is no try_lock: the system's non-blocking attempt needs Windows 7, the module Vista.
#include <chrono>
#include <cstdint>
#include <mutex>
#ifdef _WIN32
#include <atomic>
#else
#include <condition_variable>
#endif

class TLock {
public:
    TLock() = default;
    TLock(const TLock&) = delete;
    TLock& operator=(const TLock&) = delete;

    void lock();
    void unlock();

private:
    friend class TConditionVariable;
#ifdef _WIN32
    void* m_lock = nullptr; // an SRWLOCK, which is one pointer initialised to zero
#else
    std::mutex m_lock;
#endif
};

// A lock its owning thread may take again; it is free once each lock has had its unlock.
class TRecursiveLock {
public:
    TRecursiveLock() = default;
    TRecursiveLock(const TRecursiveLock&) = delete;
    TRecursiveLock& operator=(const TRecursiveLock&) = delete;

    void lock();
    void unlock();

private:
#ifdef _WIN32
    TLock m_lock;
    std::atomic<uint32_t> m_owner { 0 }; // the system id of the owning thread; 0 is no thread's
    uint32_t m_depth = 0;
#else
    std::recursive_mutex m_lock;
#endif
};

class TConditionVariable {
public:
    TConditionVariable() = default;
    TConditionVariable(const TConditionVariable&) = delete;
    TConditionVariable& operator=(const TConditionVariable&) = delete;

    void NotifyOne();
    void NotifyAll();
    // Releases the held lock while waiting and takes it again before returning. Either may also
    // return without a notification.
    void Wait(std::unique_lock<TLock>& held);
    // False when the time ran out.
    bool WaitFor(std::unique_lock<TLock>& held, std::chrono::milliseconds timeout);

    template <typename Predicate> void Wait(std::unique_lock<TLock>& held, Predicate ready)
    {
        while (!ready())
            Wait(held);
    }
    // Whether the predicate holds at the end: false only when the time ran out first.
    template <typename Predicate>
    bool WaitFor(std::unique_lock<TLock>& held, std::chrono::milliseconds timeout, Predicate ready)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!ready()) {
            const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return ready();
            WaitFor(held, left);
        }
        return true;
    }

private:
#ifdef _WIN32
    void* m_condition = nullptr; // a CONDITION_VARIABLE, one pointer initialised to zero
#else
    std::condition_variable_any m_condition;
#endif
};
