#pragma once
// Which vector loops this processor may run. Every loop that has wide forms asks here at the time
// it chooses (once per decode, per row routine or per draw, never cached in a function-local
// static), so the test command can run each tier in turn: DT2VIS_CPU_TIER=scalar|sse2|ssse3|sse41
// |avx|avx2 caps the tier for the whole process, and ForceCpuTier caps it from inside a test.
#include <cstdint>

enum class TCpuTier : uint8_t { Scalar, Sse2, Ssse3, Sse41, Avx, Avx2 };

// The highest tier both the processor and the cap allow.
TCpuTier CpuTier();

inline bool CpuHas(TCpuTier tier)
{
    return CpuTier() >= tier;
}

// Caps the tier (tests only); TCpuTier::Avx2 lifts the cap back to what the processor has.
void ForceCpuTier(TCpuTier cap);

// Whether the AES round instructions may run: on 128-bit registers (AES-NI) from the Sse2 tier up,
// on 256-bit registers (VAES) at the Avx2 tier. The processor must have them and the cap allow
// the tier, so capping the tier turns them off too.
bool CpuHasAes();
bool CpuHasVaes();

// The tier's name as DT2VIS_CPU_TIER writes it.
const char* CpuTierName(TCpuTier tier);
