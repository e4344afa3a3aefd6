#pragma once
// The committed memory of a paint, for the tests and the paint benchmark (Windows only).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <windows.h>
// psapi.h wants the Windows types declared first.
#include <psapi.h>

// The process's committed private memory. (Under Wine PrivateUsage reads 0 and the peak is only
// the current value, but PagefileUsage is the committed private memory, file views not counted.)
inline uint64_t Committed()
{
    PROCESS_MEMORY_COUNTERS counters {};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return counters.PagefileUsage;
}

// The highest committed memory seen while it runs, sampled by a thread of its own as often as the
// system lets it: a sample can miss a peak, never make one up.
class TPeakSampler {
public:
    TPeakSampler()
        : m_thread(std::thread([this] {
            while (!m_stop.load())
                Sample();
        }))
    {
    }
    ~TPeakSampler() { Stop(); }
    uint64_t Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        Sample();
        return m_peak;
    }

private:
    void Sample()
    {
        m_peak = std::max(m_peak.load(), Committed());
        Sleep(0);
    }
    std::atomic<bool> m_stop = false;
    std::atomic<uint64_t> m_peak = 0;
    std::thread m_thread;
};
