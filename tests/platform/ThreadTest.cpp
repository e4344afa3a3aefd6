#include "platform/Thread.h"
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

namespace {

class ThreadTest : public ::testing::Test {
protected:
    void SetUp() override { SetMainThreadId(CurrentThreadId()); }
    void TearDown() override
    {
        // Let free-on-terminate threads of a test finish their last steps.
        while (CheckSynchronize(0) || TThread::LiveThreadCount() > 0)
            std::this_thread::yield();
    }
};

// Runs the queue until done() holds; the test thread is the main thread.
template <typename Done> void ServiceUntil(Done done)
{
    while (!done())
        CheckSynchronize(10);
}

// A thread whose body is a lambda.
class TLambdaThread : public TThread {
public:
    explicit TLambdaThread(std::function<void(TLambdaThread&)> body)
        : m_body(std::move(body))
    {
    }
    using TThread::SetReturnValue;

protected:
    void Execute() override { m_body(*this); }

private:
    std::function<void(TLambdaThread&)> m_body;
};

} // namespace

TEST_F(ThreadTest, SynchronizeOnTheMainThreadRunsAtOnce)
{
    bool ran = false;
    Synchronize([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_THROW(Synchronize([] { throw std::runtime_error("direct"); }), std::runtime_error);
    EXPECT_FALSE(CheckSynchronize(0));
}

TEST_F(ThreadTest, QueuedCallsRunOnTheMainThreadInOrderOnlyWhenServiced)
{
    std::vector<int> order;
    std::vector<std::thread::id> ranOn;
    std::atomic<bool> workerDone { false };
    std::atomic<int> queued { 0 };
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i) {
            ++queued;
            Synchronize([&, i] {
                order.push_back(i);
                ranOn.push_back(std::this_thread::get_id());
            });
        }
        workerDone = true;
    });
    // The worker blocks in its first call until the queue is run.
    while (queued.load() == 0)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(workerDone.load());
    ServiceUntil([&] { return workerDone.load(); });
    worker.join();
    EXPECT_EQ(order, (std::vector<int> { 0, 1, 2 }));
    for (std::thread::id id : ranOn)
        EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(ThreadTest, ManyThreadsShareTheQueue)
{
    // The calls touch plain data of the main thread; the queue's hand-over is what orders them
    // (a ThreadSanitizer build checks exactly that).
    int total = 0;
    std::vector<int> results(4, 0);
    std::atomic<int> done { 0 };
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                int seen = 0;
                Synchronize([&] { seen = ++total; });
                results[t] = seen;
            }
            ++done;
        });
    }
    ServiceUntil([&] { return done.load() == 4; });
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(total, 200);
    for (int seen : results)
        EXPECT_GE(seen, 50);
}

TEST_F(ThreadTest, AnExceptionOfAQueuedCallIsRaisedInTheCallingThread)
{
    std::string caught;
    bool mainSawIt = false;
    std::atomic<bool> workerDone { false };
    std::thread worker([&] {
        try {
            Synchronize([] { throw EInvalidGraphic("from the main thread"); });
        } catch (const EInvalidGraphic& error) {
            caught = error.Message();
        }
        workerDone = true;
    });
    try {
        ServiceUntil([&] { return workerDone.load(); });
    } catch (...) {
        mainSawIt = true;
    }
    worker.join();
    EXPECT_EQ(caught, "from the main thread");
    EXPECT_FALSE(mainSawIt);
}

TEST_F(ThreadTest, CheckSynchronizeBelongsToTheMainThread)
{
    bool raised = false;
    std::thread other([&] {
        try {
            CheckSynchronize(0);
        } catch (const EThread&) {
            raised = true;
        }
    });
    other.join();
    EXPECT_TRUE(raised);

    // Another thread made the main thread is the one whose calls run directly.
    TThreadId previous = MainThreadId();
    bool direct = false;
    std::thread newMain([&] {
        SetMainThreadId(CurrentThreadId());
        Synchronize([&] { direct = true; });
        SetMainThreadId(previous);
    });
    newMain.join();
    EXPECT_TRUE(direct);
    EXPECT_TRUE(IsMainThread());
}

TEST_F(ThreadTest, CreatedSuspendedAndTerminatedOnTheMainThread)
{
    std::atomic<bool> executed { false };
    std::thread::id terminatedOn;
    TLambdaThread thread([&](TLambdaThread& self) {
        executed = true;
        self.SetReturnValue(42);
    });
    thread.OnTerminate = [&](TThread& sender) {
        EXPECT_EQ(&sender, &thread);
        terminatedOn = std::this_thread::get_id();
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(thread.Suspended());
    EXPECT_FALSE(executed.load());
    thread.Start();
    EXPECT_FALSE(thread.Suspended());
    // WaitFor on the main thread runs the queued OnTerminate.
    EXPECT_EQ(thread.WaitFor(), 42);
    EXPECT_TRUE(executed.load());
    EXPECT_TRUE(thread.Finished());
    EXPECT_EQ(terminatedOn, std::this_thread::get_id());
    EXPECT_EQ(thread.FatalException(), nullptr);
}

TEST_F(ThreadTest, TerminateEndsAPollingBodyAndTheEscapedExceptionIsKept)
{
    TLambdaThread polling([](TLambdaThread& self) {
        while (!self.Terminated())
            std::this_thread::yield();
    });
    polling.Start();
    polling.Terminate();
    polling.WaitFor();
    EXPECT_TRUE(polling.Terminated());

    TLambdaThread failing([](TLambdaThread&) { throw EConvertError("bad"); });
    failing.Start();
    failing.WaitFor();
    ASSERT_NE(failing.FatalException(), nullptr);
    EXPECT_THROW(std::rethrow_exception(failing.FatalException()), EConvertError);
}

TEST_F(ThreadTest, FreeOnTerminateThreadsDeleteThemselves)
{
    struct Case {
        bool terminateBeforeStart;
        bool expectExecute;
    };
    for (Case c : { Case { false, true }, Case { true, false } }) {
        std::atomic<bool> executed { false };
        std::atomic<bool> destroyed { false };
        bool terminated = false;
        struct TTracked : TLambdaThread {
            TTracked(std::function<void(TLambdaThread&)> body, std::atomic<bool>& destroyed)
                : TLambdaThread(std::move(body))
                , m_destroyed(destroyed)
            {
            }
            ~TTracked() override { m_destroyed = true; }
            std::atomic<bool>& m_destroyed;
        };
        auto* thread = new TTracked([&](TLambdaThread&) { executed = true; }, destroyed);
        thread->SetFreeOnTerminate(true);
        thread->OnTerminate = [&](TThread&) { terminated = true; };
        EXPECT_THROW(thread->WaitFor(), EThread);
        if (c.terminateBeforeStart)
            thread->Terminate();
        thread->Start();
        ServiceUntil([&] { return terminated; });
        while (TThread::LiveThreadCount() > 0)
            std::this_thread::yield();
        EXPECT_TRUE(destroyed.load());
        EXPECT_EQ(executed.load(), c.expectExecute) << c.terminateBeforeStart;
    }
}

TEST_F(ThreadTest, DestroyingARunningThreadStopsAndWaitsForIt)
{
    std::atomic<int> asked { 0 };
    std::atomic<int> steps { 0 };
    {
        TLambdaThread thread([&](TLambdaThread& self) {
            while (!self.Terminated()) {
                ++asked;
                Synchronize([&] { ++steps; });
            }
        });
        thread.Start();
        // One call is served here; the body then asks for a second one that nobody serves ...
        ServiceUntil([&] { return steps.load() == 1; });
        while (asked.load() < 2)
            std::this_thread::yield();
        // ... until the destructor, which waits on the main thread and so serves it: otherwise the
        // body would never see that it was asked to end.
    }
    EXPECT_EQ(steps.load(), 2);
    EXPECT_EQ(TThread::LiveThreadCount(), 0);
}

TEST_F(ThreadTest, ThreadListIsReEntrantAndGuardsItsItems)
{
    TThreadList<int*> list;
    int a = 0, b = 0;
    {
        TLockedList outer(list);
        outer->push_back(&a);
        // The owning thread may take the lock again, as a release run inside a locked wait does.
        list.Add(&b);
        list.Add(&a);
        TLockedList inner(list);
        EXPECT_EQ(inner->size(), 2u);
    }
    list.Remove(&a);
    EXPECT_EQ(*TLockedList(list), (std::vector<int*> { &b }));

    TThreadList<int> numbers;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                numbers.Add(t * 1000 + i);
                if (i % 2)
                    numbers.Remove(t * 1000 + i);
            }
        });
    }
    for (std::thread& w : writers)
        w.join();
    EXPECT_EQ(TLockedList(numbers)->size(), 400u);
}

TEST_F(ThreadTest, WakeEventIsAutoReset)
{
    TWakeEvent event;
    EXPECT_FALSE(event.WaitFor(0));
    event.SetEvent();
    EXPECT_TRUE(event.WaitFor(0));
    EXPECT_FALSE(event.WaitFor(0));

    // A waiter without time-out is released by a set from another thread.
    std::atomic<bool> woke { false };
    std::thread waiter([&] { woke = event.WaitFor(-1); });
    event.SetEvent();
    waiter.join();
    EXPECT_TRUE(woke.load());
}

TEST_F(ThreadTest, LocksKeepOtherThreadsOutAndLetTheOwnerBackIn)
{
    // Four threads adding under one lock lose no addition.
    TLock lock;
    int total = 0;
    std::vector<std::thread> adders;
    for (int t = 0; t < 4; ++t) {
        adders.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                std::lock_guard guard(lock);
                ++total;
            }
        });
    }
    for (std::thread& adder : adders)
        adder.join();
    EXPECT_EQ(total, 80000);

    // The owner of a recursive lock takes it again; another thread gets it only when every lock
    // has had its unlock.
    TRecursiveLock recursive;
    std::atomic<int> unlocks { 0 };
    std::atomic<bool> waiting { false };
    int unlocksSeenByTheOther = -1;
    recursive.lock();
    recursive.lock();
    std::thread other([&] {
        waiting = true;
        std::lock_guard guard(recursive);
        unlocksSeenByTheOther = unlocks.load();
    });
    while (!waiting.load())
        std::this_thread::yield();
    unlocks = 1;
    recursive.unlock();
    // Time for the other thread to take the lock, if a first unlock wrongly freed it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    unlocks = 2;
    recursive.unlock();
    other.join();
    EXPECT_EQ(unlocksSeenByTheOther, 2);
}

TEST_F(ThreadTest, ConditionVariableWaitsEndByTimeOrByNotification)
{
    TLock lock;
    TConditionVariable condition;
    bool ready = false;
    {
        std::unique_lock held(lock);
        EXPECT_FALSE(condition.WaitFor(held, std::chrono::milliseconds(5), [&] { return ready; }));
        EXPECT_TRUE(held.owns_lock());
    }
    std::thread notifier([&] {
        std::lock_guard guard(lock);
        ready = true;
        condition.NotifyAll();
    });
    {
        std::unique_lock held(lock);
        EXPECT_TRUE(condition.WaitFor(held, std::chrono::seconds(20), [&] { return ready; }));
        condition.Wait(held, [&] { return ready; }); // already true: returns at once
    }
    notifier.join();
}
