/*
 * Detects once what the processor offers and answers tier queries with the lower of that and a
 * cap. The cap is first taken from the environment and can be replaced while the program runs.
 * Detection results stay in function-local statics but the cap is read afresh on each call, so a
 * new cap shows at the next query, the AES ones included.
 */
#include "platform/CpuTier.h"
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#include <cpuid.h>
#endif

namespace {

// Indexed by the enumerator's value, for reading a name as well as giving one, so the order must
// match TCpuTier: "avx" is entry 4, which is Avx.
constexpr const char* TierNames[] = { "scalar", "sse2", "ssse3", "sse41", "avx", "avx2" };

TCpuTier DetectedTier()
{
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return TCpuTier::Avx2;
    if (__builtin_cpu_supports("avx"))
        return TCpuTier::Avx;
    if (__builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3"))
        return TCpuTier::Sse41;
    if (__builtin_cpu_supports("ssse3"))
        return TCpuTier::Ssse3;
    if (__builtin_cpu_supports("sse2"))
        return TCpuTier::Sse2;
#endif
    return TCpuTier::Scalar;
}

// The AES-NI bit of leaf 1 and the VAES bit of leaf 7.
bool DetectedAes()
{
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 25));
#else
    return false;
#endif
}

bool DetectedVaes()
{
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    return DetectedAes() && __get_cpuid_count(7, 0, &a, &b, &c, &d) && (c & (1u << 9));
#else
    return false;
#endif
}

TCpuTier CapFromEnvironment()
{
    const char* text = std::getenv("DT2VIS_CPU_TIER");
    if (text)
        for (size_t i = 0; i < std::size(TierNames); ++i)
            if (std::strcmp(text, TierNames[i]) == 0)
                return static_cast<TCpuTier>(i);
    // An unset variable or a name that does not match exactly, letter case included, leaves the
    // tier uncapped.
    return TCpuTier::Avx2;
}

// Function-local, so a static initialiser elsewhere that asks early still gets the real answer.
std::atomic<TCpuTier>& Cap()
{
    static std::atomic<TCpuTier> cap { CapFromEnvironment() };
    return cap;
}

} // namespace

TCpuTier CpuTier()
{
    static const TCpuTier detected = DetectedTier();
    // With Avx detected, a cap of Sse2 gives Sse2, while a cap of Avx2 still gives Avx.
    return std::min(detected, Cap().load(std::memory_order_relaxed));
}

void ForceCpuTier(TCpuTier cap)
{
    Cap().store(cap, std::memory_order_relaxed);
}

bool CpuHasAes()
{
    static const bool detected = DetectedAes();
    return detected && CpuHas(TCpuTier::Sse2);
}

bool CpuHasVaes()
{
    // Only the Avx2 tier has made sure the system saves the 256-bit registers.
    static const bool detected = DetectedVaes();
    return detected && CpuHas(TCpuTier::Avx2);
}

const char* CpuTierName(TCpuTier tier)
{
    return TierNames[static_cast<size_t>(tier)];
}
