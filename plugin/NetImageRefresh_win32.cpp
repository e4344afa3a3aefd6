#include "platform/GdiHandles.h"
#include "platform/SystemThread.h"
#include "platform/ThreadLock.h"
#include "plugin/NetImageAnswer.h"
#include "plugin/NetImageRefresh.h"
#include "plugin/TextFunctions.h"
#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>
#include <windows.h>

// One download as its thread and its object share it. The object reads the attempt only once
// Done is set, and the thread touches nothing else.
struct TNetDownload {
    std::string Url;
    std::string CacheName;
    std::string Claim; // the cache's claimed name, given back when the download ends
    TNetValidators Validators;
    TNetImageLimits Limits;
    uint64_t StartedMs = GetTickCount64(); // the grace counts from here
    TKernelHandle Done { CreateEventA(nullptr, TRUE, FALSE, nullptr) };
    TNetAttempt Attempt;
};

namespace {

// The cache files being downloaded into, by full name in upper case, process-wide.
TLock ClaimLock;
std::vector<std::string>& ClaimedNames()
{
    static std::vector<std::string> names;
    return names;
}

std::string ClaimName(const std::string& fileName)
{
    std::array<char, MAX_PATH * 2> full {};
    const DWORD length = GetFullPathNameA(fileName.c_str(), full.size(), full.data(), nullptr);
    return UpperCaseAscii(length > 0 && length < full.size() ? std::string(full.data(), length) : fileName);
}

// The claim's name, or empty when another download holds it.
std::string ClaimCache(const std::string& fileName)
{
    std::string name = ClaimName(fileName);
    std::lock_guard lock(ClaimLock);
    std::vector<std::string>& names = ClaimedNames();
    if (std::find(names.begin(), names.end(), name) != names.end())
        return {};
    names.push_back(name);
    return name;
}

void ReleaseCache(const std::string& name)
{
    std::lock_guard lock(ClaimLock);
    std::vector<std::string>& names = ClaimedNames();
    if (auto found = std::find(names.begin(), names.end(), name); found != names.end())
        names.erase(found);
}

void RunDownload(TNetDownload& download)
{
    try {
        download.Attempt = DownloadNetImage(download.Url, download.CacheName, download.Validators, download.Limits);
    } catch (...) {
        download.Attempt = {};
        download.Attempt.Reason = "out of memory";
    }
    ReleaseCache(download.Claim);
    SetEvent(download.Done.Get());
}

std::optional<uint64_t> EnvironmentNumber(const char* variable)
{
    std::array<char, 24> text {};
    const DWORD length = GetEnvironmentVariableA(variable, text.data(), text.size());
    if (length == 0 || length >= text.size())
        return std::nullopt;
    return ParseContentLength(std::string_view(text.data(), length));
}

uint64_t SystemClock()
{
    return GetTickCount64() + EnvironmentNumber(NetImageClockShiftVariable).value_or(0);
}

} // namespace

TNetImageRefresh::TNetImageRefresh() = default;
TNetImageRefresh::~TNetImageRefresh() = default;

uint64_t TNetImageRefresh::Now() const
{
    return m_clock ? m_clock() : SystemClock();
}

uint32_t TNetImageRefresh::GraceMs() const
{
    if (m_graceMs)
        return *m_graceMs;
    const uint64_t grace = EnvironmentNumber(NetImageGraceVariable).value_or(DefaultGraceMs);
    return static_cast<uint32_t>(std::min<uint64_t>(grace, INFINITE - 1));
}

bool TNetImageRefresh::Refresh(
    const std::string& url, const std::string& cacheName, int32_t intervalMinutes, uint8_t& busy)
{
    if (url != m_url || cacheName != m_cacheName) {
        // Another picture: nothing of the last one's answers applies to it.
        m_url = url;
        m_cacheName = cacheName;
        m_validators = {};
        m_stamp.reset();
        m_backoff.Succeeded();
        m_failed = false;
        m_reason.Clear();
    }
    if (m_running && WaitForSingleObject(m_running->Done.Get(), 0) == WAIT_OBJECT_0)
        TakeIn(intervalMinutes);
    if (!m_running && (m_backoff.Failures == 0 || m_backoff.Allows(Now()))
        && IsNetImageStale(cacheName, intervalMinutes))
        Start(intervalMinutes);
    // The grace is spent once per download: the paint that started it waits, and a paint that
    // finds it still running waits only for what is left, so a long download costs the host's
    // thread one grace in all.
    if (m_running) {
        const uint64_t grace = GraceMs();
        const uint64_t left = grace - std::min<uint64_t>(grace, GetTickCount64() - m_running->StartedMs);
        if (WaitForSingleObject(m_running->Done.Get(), static_cast<DWORD>(left)) == WAIT_OBJECT_0)
            TakeIn(intervalMinutes);
    }
    busy = m_running ? 1 : 0;
    return m_failed;
}

void TNetImageRefresh::Start(int32_t intervalMinutes)
{
    std::string claim = ClaimCache(m_cacheName);
    if (claim.empty())
        return; // another object downloads into this cache now; its picture shows when it ends
    auto download = std::make_shared<TNetDownload>();
    download->Url = m_url;
    download->CacheName = m_cacheName;
    download->Claim = claim;
    download->Limits = CurrentNetImageLimits();
    // Validators describe the bytes of the last good answer; a cache changed since gets none.
    if (const std::optional<TCacheStamp> now = ReadCacheStamp(m_cacheName);
        now && m_stamp && now->SameBytesAs(*m_stamp))
        download->Validators = m_validators;
    try {
        if (!download->Done)
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "CreateEvent");
        StartNetImageThread(download, &RunDownload);
    } catch (const std::system_error&) {
        ReleaseCache(claim);
        Failed("cannot start the download's thread", intervalMinutes);
        return;
    }
    m_running = std::move(download);
}

void TNetImageRefresh::TakeIn(int32_t intervalMinutes)
{
    const std::shared_ptr<TNetDownload> download = std::move(m_running);
    // A download of settings since replaced says nothing about the present ones.
    if (download->Url != m_url || download->CacheName != m_cacheName)
        return;
    const TNetAttempt& attempt = download->Attempt;
    if (attempt.Outcome == TNetOutcome::Failed) {
        Failed(attempt.Reason, intervalMinutes);
        return;
    }
    m_backoff.Succeeded();
    m_failed = false;
    m_reason.Clear();
    m_validators = attempt.Validators;
    m_stamp = attempt.Stamp;
}

void TNetImageRefresh::Failed(const std::string& reason, int32_t intervalMinutes)
{
    m_backoff.Failed(Now(), intervalMinutes);
    m_failed = true;
    m_reason.Say("cannot refresh the picture from " + UrlWithoutCredentials(m_url) + ": " + reason);
}
