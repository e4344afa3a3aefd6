/*
 * Routes debug text to a swappable process-wide sink, or to the platform's channel when none is
 * set.
 */
#include "platform/DebugLine.h"
#include <atomic>

void SystemDebugLine(std::string_view text); // DebugLine_win32.cpp, DebugLine_native.cpp

namespace {
std::atomic<TDebugLineSink> Sink = nullptr;
}

void DebugLine(std::string_view text)
{
    // Loaded once, so another thread's reset to null cannot fall between the test and the call.
    if (const TDebugLineSink sink = Sink.load())
        sink(text);
    else
        SystemDebugLine(text);
}

TDebugLineSink SetDebugLineSink(TDebugLineSink sink)
{
    return Sink.exchange(sink);
}
