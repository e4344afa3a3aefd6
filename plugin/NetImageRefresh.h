#pragma once
// A network picture's downloads, run beside the paint so that the host's thread never waits for a
// server. A paint that finds the cache stale starts a download on a thread of its own (or finds
// its own still running), waits for it what is left of a short grace counted from the download's
// start, and then shows whatever the cache file holds; a download that ends later shows at a
// later paint.
//
// The download's thread owns what it uses by shared ownership and holds a reference on the module,
// so an object released meanwhile (or the host's Finalize) lets it go without waiting: it ends
// within its own time-outs, touching nothing of the object. Two objects naming the same cache file
// never download into it at once: a process-wide claim on the cache's full name is held for the
// whole download, and an object that finds it taken shows the cache as it is.
#include "platform/DebugLine.h"
#include "plugin/NetImage.h"
#include "plugin/NetImageBackoff.h"
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// The environment variables that tests use to make the refresh deterministic: the grace a paint
// waits for a running download (milliseconds, any length), and milliseconds added to the
// back-off's clock (so a test moves past a back-off without waiting for it).
inline constexpr const char* NetImageGraceVariable = "DT2VIS_NET_GRACE_MS";
inline constexpr const char* NetImageClockShiftVariable = "DT2VIS_NET_CLOCK_SHIFT_MS";

struct TNetDownload; // shared by the object and the download's thread

class TNetImageRefresh {
public:
    // Short enough that a host repainting every second stays smooth; long enough that a picture
    // from a nearby or quick server (a round trip or two, a small body) shows in the paint that
    // asked for it, as a synchronous download did.
    static constexpr uint32_t DefaultGraceMs = 200;
    using TClock = uint64_t (*)(); // milliseconds on a monotonic clock

    TNetImageRefresh();
    ~TNetImageRefresh(); // lets a running download go, never waits for it
    TNetImageRefresh(const TNetImageRefresh&) = delete;
    TNetImageRefresh& operator=(const TNetImageRefresh&) = delete;

    // The network part of a paint, before the cache file is loaded. Takes in a download that has
    // ended, starts one when the cache is stale and the back-off allows it, and waits for a running
    // one at most what is left of the grace since it started. busy becomes 1 while a download of this object runs, else
    // 0. True when the last attempt failed and none has succeeded since: a paint that then finds no cache file shows a
    // failed load.
    bool Refresh(const std::string& url, const std::string& cacheName, int32_t intervalMinutes, uint8_t& busy);

    bool Running() const { return m_running != nullptr; }
    const TNetBackoff& Backoff() const { return m_backoff; }

    // Seams for tests: the back-off's clock (null: the system's tick count, shifted by
    // NetImageClockShiftVariable) and the grace (nullopt: NetImageGraceVariable, else
    // DefaultGraceMs).
    void SetClock(TClock clock) { m_clock = clock; }
    void SetGraceMs(std::optional<uint32_t> graceMs) { m_graceMs = graceMs; }

private:
    uint64_t Now() const;
    uint32_t GraceMs() const;
    void Start(int32_t intervalMinutes);
    void TakeIn(int32_t intervalMinutes);
    void Failed(const std::string& reason, int32_t intervalMinutes);

    std::shared_ptr<TNetDownload> m_running;
    // What the state below belongs to; other settings start afresh.
    std::string m_url;
    std::string m_cacheName;
    TNetValidators m_validators;
    std::optional<TCacheStamp> m_stamp; // the cache as the last good answer left it
    TNetBackoff m_backoff;
    bool m_failed = false;
    TReasonLine m_reason;
    TClock m_clock = nullptr;
    std::optional<uint32_t> m_graceMs;
};
