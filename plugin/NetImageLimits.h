#pragma once
// How long one download may hold the host's thread, and how many redirects it follows. A desktop
// widget paints on the host's UI thread, so a server that stalls, trickles or sends the client in
// circles must end as a failed transfer instead of freezing the host.
#include <cstdint>
#include <string_view>

struct TNetImageLimits {
    // Waiting for the connection to be made, for a request to be sent, and for the next bytes of
    // the answer (headers or body).
    uint32_t ConnectMs = 10000;
    uint32_t SendMs = 10000;
    uint32_t ReceiveMs = 10000;
    // The whole download, checked before every redirect and between reads: a body that keeps
    // coming slowly ends here.
    uint32_t TotalMs = 30000;
    int32_t Redirects = 10;
    // The largest body kept: a picture's memory budget. Reading stops past it and the attempt
    // fails, so an endless answer never fills the disk.
    uint64_t LargestBody = uint64_t { 256 } << 20;

    uint32_t ShortestWaitMs() const;
};

// The environment variable that caps every time-out of a download at so many milliseconds. It
// only ever shortens them; tests use it to make a stalled server fail quickly.
inline constexpr const char* NetImageTimeoutCapVariable = "DT2VIS_NET_TIMEOUT_MS";

// The shipped limits, each time-out capped by capText when that is a decimal number of
// milliseconds from 1 up; any other text (empty, signed, with other characters) caps nothing.
TNetImageLimits NetImageLimitsCappedBy(std::string_view capText);
