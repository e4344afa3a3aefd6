#pragma once
// The network case: the picture is shown from a local cache file that is refreshed from a URL
// when it has grown older than the update interval. This is one download attempt, run to its end
// on the calling thread; NetImageRefresh.h runs them beside the paint.
#include "platform/SystemThread.h"
#include "plugin/NetImageLimits.h"
#include "plugin/PluginFields.h"
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// No file of that name (a directory does not count), or a last-write time, in local time at the
// file system's two-second resolution, at least intervalMinutes whole minutes away from now.
bool IsNetImageStale(const std::string& fileName, int32_t intervalMinutes);

// The validators of the last whole picture a server sent, which make the next request a
// conditional one (If-None-Match, If-Modified-Since).
struct TNetValidators {
    std::string ETag;
    std::string LastModified;
    bool Empty() const { return ETag.empty() && LastModified.empty(); }
};

// The size and last-write time of a cache file, as a download left it. Validators are sent only
// while the cache still has the size of the bytes they describe (its time changes with every
// revalidation, and whoever ages the file by hand has not changed its bytes).
struct TCacheStamp {
    uint64_t Size = 0;
    uint64_t LastWrite = 0; // FILETIME ticks
    bool operator==(const TCacheStamp&) const = default;
    bool SameBytesAs(const TCacheStamp& other) const { return Size == other.Size; }
};
std::optional<TCacheStamp> ReadCacheStamp(const std::string& fileName);

enum class TNetOutcome {
    Replaced, // a whole picture replaced the cache
    NotModified, // the server said the cache is current (304); its time was renewed
    Failed, // the cache is as it was (or absent), and no .part is left
};

struct TNetAttempt {
    TNetOutcome Outcome = TNetOutcome::Failed;
    // Why the attempt failed, in a few words ("status 404", "time-out", "not a picture", ...).
    std::string Reason;
    // The message FetchNetImage gives: empty, "Unable to initialize network connection" or
    // "Cannot open URL".
    std::string Message;
    TNetValidators Validators; // of the answer that replaced or confirmed the cache
    TCacheStamp Stamp; // of the cache file after it was replaced or renewed
};

// One download of url into cacheName. The body grows in cacheName + ".part", which replaces the
// cache only when the answer is a whole picture: for http and https a 2xx status other than 204
// and 206 (after at most limits.Redirects redirects), no Content-Encoding, a body read to its end
// (as long as a Content-Length announced), at most limits.LargestBody bytes, starting with the
// signature of a format the plugin reads. validators, when not empty, make the request
// conditional; a 304 then renews the cache's time and leaves its bytes. Anything else fails and
// leaves the cache as it was. The system's internet cache neither answers nor keeps the request.
TNetAttempt DownloadNetImage(const std::string& url, const std::string& cacheName, const TNetValidators& validators,
    const TNetImageLimits& limits);

// One download of url into fields.FSaveNetImageAs on the calling thread, with the shipped limits.
// True when a whole picture replaced the cache; message as TNetAttempt's. Refuses at once (false,
// empty message) while fields.FBusy is set.
bool FetchNetImage(TPluginFields& fields, const std::string& url, std::string& message);

// The limits a download uses now: the shipped ones, capped by NetImageTimeoutCapVariable.
TNetImageLimits CurrentNetImageLimits();

// Threads of this module that run a download or one of its requests. While any runs, the module
// must stay loaded.
int RunningNetImageThreads();

// Counts one such thread from its making (on the thread that starts it, so the count never
// misses a thread about to run) to the end of its work.
class TNetImageThreadCount {
public:
    TNetImageThreadCount();
    ~TNetImageThreadCount();
    TNetImageThreadCount(const TNetImageThreadCount&) = delete;
    TNetImageThreadCount& operator=(const TNetImageThreadCount&) = delete;
};

// Runs work(*state) on a thread of its own, which shares state with the caller (so either may go
// first), holds a reference on the module (TSystemThread) and is counted until state is let go.
// Raises std::system_error when no thread can be made.
template <typename T> void StartNetImageThread(std::shared_ptr<T> state, void (*work)(T&))
{
    struct TStart {
        TNetImageThreadCount Counted; // ends last, after the state is let go
        std::shared_ptr<T> State;
        void (*Work)(T&) = nullptr;
    };
    auto start = std::make_unique<TStart>();
    start->State = std::move(state);
    start->Work = work;
    TSystemThread thread;
    thread.Start(
        [](void* argument) {
            const std::unique_ptr<TStart> owned(static_cast<TStart*>(argument));
            owned->Work(*owned->State);
        },
        start.get());
    start.release(); // the thread owns it now
}
