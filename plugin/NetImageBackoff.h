#pragma once
// When to ask a failing server again. The cache file's time says when the picture was last
// confirmed; a failure is remembered here instead, so a server that keeps failing is asked about
// 15 s after the first failure, then after twice as long at each further failure, never after
// longer than the update interval. A success forgets the failures.
//
// Times are milliseconds on a monotonic clock of the caller's choice, so the rule is checked
// without waiting.
#include <cstdint>

struct TNetBackoff {
    static constexpr uint64_t FirstDelayMs = 15000;

    uint32_t Failures = 0;
    uint64_t NextAttemptMs = 0; // meaningful while Failures > 0

    // Whether an attempt may start at nowMs.
    bool Allows(uint64_t nowMs) const { return Failures == 0 || nowMs >= NextAttemptMs; }
    // Records an attempt that failed at nowMs under the given update interval.
    void Failed(uint64_t nowMs, int32_t intervalMinutes);
    void Succeeded() { *this = {}; }
    // The wait after the given number of failures in a row (1 and more).
    static uint64_t DelayMs(uint32_t failures, int32_t intervalMinutes);
};
