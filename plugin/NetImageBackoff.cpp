#include "plugin/NetImageBackoff.h"
#include <algorithm>
#include <cstdint>

uint64_t TNetBackoff::DelayMs(uint32_t failures, int32_t intervalMinutes)
{
    // The interval never drops below 5 minutes through the settings; a minute is the least a
    // caller can make of it here.
    const uint64_t intervalMs = uint64_t(std::max(intervalMinutes, int32_t { 1 })) * 60000;
    // Past 2^20 doublings the delay is far beyond any interval.
    const uint32_t doublings = std::min(failures == 0 ? 0 : failures - 1, uint32_t { 20 });
    return std::min(FirstDelayMs << doublings, intervalMs);
}

void TNetBackoff::Failed(uint64_t nowMs, int32_t intervalMinutes)
{
    if (Failures < UINT32_MAX)
        ++Failures;
    NextAttemptMs = nowMs + DelayMs(Failures, intervalMinutes);
}
