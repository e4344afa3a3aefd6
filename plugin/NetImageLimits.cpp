/*
 * Parses the cap text strictly and lowers each time-out to it, leaving the redirect count alone.
 */
#include "plugin/NetImageLimits.h"
#include <algorithm>
#include <optional>

namespace {

std::optional<uint32_t> Milliseconds(std::string_view text)
{
    // Nine digits stay below 2^32, so value cannot overflow; longer text is refused, even with
    // leading zeros.
    if (text.empty() || text.size() > 9)
        return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value == 0)
        return std::nullopt;
    return value;
}

} // namespace

uint32_t TNetImageLimits::ShortestWaitMs() const
{
    return std::min({ ConnectMs, SendMs, ReceiveMs });
}

TNetImageLimits NetImageLimitsCappedBy(std::string_view capText)
{
    TNetImageLimits limits;
    if (std::optional<uint32_t> cap = Milliseconds(capText)) {
        // A cap of 15000 keeps the 10000 ms waits and cuts only TotalMs.
        for (uint32_t* wait : { &limits.ConnectMs, &limits.SendMs, &limits.ReceiveMs, &limits.TotalMs })
            *wait = std::min(*wait, *cap);
    }
    return limits;
}
