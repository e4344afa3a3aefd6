#include "platform/GdiHandles.h"
#include "platform/SystemThread.h"
#include "plugin/NetImage.h"
#include "plugin/NetImageAge.h"
#include "plugin/NetImageAnswer.h"
#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>
#include <windows.h>
#include <wininet.h>

namespace {

constexpr const char* AgentName = "Dialtop 2 - Image plugin";
constexpr const char* MessageNoConnection = "Unable to initialize network connection";
constexpr const char* MessageCannotOpenUrl = "Cannot open URL";
constexpr const char* ReasonNoClient = "the network client cannot start";
// Large enough that a fast body is read in few calls, small enough to live on the stack of the
// download's thread.
constexpr DWORD BlockSize = 64 * 1024;
// The body is written beside the cache under one name, so a host that dies mid-download leaves
// at most this one file behind, and the next download overwrites it.
constexpr const char* TemporarySuffix = ".part";
// How long the finished body may wait for a reader of the cache (a paint of another object, a
// viewer) to let go of it before the replace counts as failed.
constexpr DWORD ReplaceWaitMs = 2000;
constexpr DWORD ReplaceRetryMs = 20;

std::atomic<int> NetImageThreads = 0;

struct TInternetHandleTraits {
    static void Close(HINTERNET handle) { InternetCloseHandle(handle); }
};
using TInternetHandle = TUniqueHandle<HINTERNET, TInternetHandleTraits>;

// CreateFile reports a failure as INVALID_HANDLE_VALUE; the owner's empty state is null.
TKernelHandle OwnFile(HANDLE file)
{
    return TKernelHandle(file == INVALID_HANDLE_VALUE ? nullptr : file);
}

// Clears the download flag on every way out of the fetch.
class BusyFlag {
public:
    explicit BusyFlag(uint8_t& flag)
        : m_flag(flag)
    {
        m_flag = 1;
    }
    ~BusyFlag() { m_flag = 0; }
    BusyFlag(const BusyFlag&) = delete;
    BusyFlag& operator=(const BusyFlag&) = delete;

private:
    uint8_t& m_flag;
};

// The file beside the cache that receives the body; removed unless it was moved into place.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string name)
        : m_name(std::move(name))
    {
    }
    ~TemporaryFile()
    {
        if (!m_name.empty())
            DeleteFileA(m_name.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::string& Name() const { return m_name; }
    // Replaces target. A reader that holds the cache open with writers kept out (a paint loading
    // it) is waited for, briefly.
    bool MoveTo(const std::string& target)
    {
        for (DWORD waited = 0;; waited += ReplaceRetryMs) {
            if (MoveFileExA(m_name.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
                m_name.clear();
                return true;
            }
            const DWORD error = GetLastError();
            if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) || waited >= ReplaceWaitMs)
                return false;
            // A folder of that name is never let go of.
            const DWORD attributes = GetFileAttributesA(target.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
                return false;
            Sleep(ReplaceRetryMs);
        }
    }

private:
    std::string m_name;
};

// The clock of one download, started when the download starts.
class TDeadline {
public:
    explicit TDeadline(uint32_t totalMs)
        : m_start(GetTickCount64())
        , m_totalMs(totalMs)
    {
    }
    uint64_t ElapsedMs() const { return GetTickCount64() - m_start; }
    uint64_t RemainingMs() const { return m_totalMs - std::min(m_totalMs, ElapsedMs()); }
    bool Passed() const { return ElapsedMs() >= m_totalMs; }

private:
    uint64_t m_start = 0;
    uint64_t m_totalMs = 0;
};

struct TUrlParts {
    INTERNET_SCHEME Scheme = INTERNET_SCHEME_UNKNOWN;
    INTERNET_PORT Port = 0;
    std::string Host;
    std::string User;
    std::string Password;
    std::string Object; // path and query, without a fragment
};

bool RenewLastWriteTime(const std::string& fileName)
{
    TKernelHandle file = OwnFile(
        CreateFileA(fileName.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return false;
    FILETIME now {};
    GetSystemTimeAsFileTime(&now);
    return SetFileTime(file.Get(), nullptr, nullptr, &now) != FALSE;
}

void SetTimeouts(HINTERNET handle, const TNetImageLimits& limits)
{
    // Windows hands the root handle's values down to every request made under it; Wine honours
    // them only when they are set on the request itself. Every handle gets them.
    std::pair<DWORD, DWORD> options[] = {
        { INTERNET_OPTION_CONNECT_TIMEOUT, limits.ConnectMs },
        { INTERNET_OPTION_SEND_TIMEOUT, limits.SendMs },
        { INTERNET_OPTION_RECEIVE_TIMEOUT, limits.ReceiveMs },
    };
    for (auto& [option, value] : options)
        InternetSetOptionA(handle, option, &value, sizeof(value));
}

std::optional<TUrlParts> CrackUrl(const std::string& url)
{
    URL_COMPONENTSA parts {};
    parts.dwStructSize = sizeof(parts);
    // No buffers but non-zero lengths: each component is found in place in the URL.
    parts.dwSchemeLength = 1;
    parts.dwHostNameLength = 1;
    parts.dwUserNameLength = 1;
    parts.dwPasswordLength = 1;
    parts.dwUrlPathLength = 1;
    parts.dwExtraInfoLength = 1;
    if (!InternetCrackUrlA(url.c_str(), 0, 0, &parts))
        return std::nullopt;
    auto text = [](const char* start, DWORD length) { return start ? std::string(start, length) : std::string(); };
    TUrlParts result;
    result.Scheme = parts.nScheme;
    result.Port = parts.nPort;
    result.Host = text(parts.lpszHostName, parts.dwHostNameLength);
    result.User = text(parts.lpszUserName, parts.dwUserNameLength);
    result.Password = text(parts.lpszPassword, parts.dwPasswordLength);
    result.Object = text(parts.lpszUrlPath, parts.dwUrlPathLength) + text(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    // The fragment belongs to the client; the server never sees it.
    result.Object.resize(std::min(result.Object.size(), result.Object.find('#')));
    if (result.Object.empty())
        result.Object.push_back('/');
    return result;
}

bool IsHttpScheme(INTERNET_SCHEME scheme)
{
    return scheme == INTERNET_SCHEME_HTTP || scheme == INTERNET_SCHEME_HTTPS;
}

std::optional<DWORD> NumberHeader(HINTERNET request, DWORD query)
{
    DWORD number = 0;
    DWORD size = sizeof(number);
    if (!HttpQueryInfoA(request, query | HTTP_QUERY_FLAG_NUMBER, &number, &size, nullptr))
        return std::nullopt;
    return number;
}

std::optional<std::string> TextHeader(HINTERNET request, DWORD query)
{
    std::string text(256, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        DWORD size = static_cast<DWORD>(text.size());
        if (HttpQueryInfoA(request, query, text.data(), &size, nullptr)) {
            text.resize(size);
            return text;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return std::nullopt;
        text.resize(size + 1);
    }
    return std::nullopt;
}

// A validator goes back to the server as a header value, so it must be one line.
std::string ValidatorHeader(HINTERNET request, DWORD query)
{
    std::string value = TextHeader(request, query).value_or("");
    return value.find_first_of("\r\n") == std::string::npos ? value : std::string();
}

// The target of a redirect: Location may be relative to the URL that answered.
std::optional<std::string> CombineUrl(const std::string& base, const std::string& location)
{
    std::string combined(base.size() + location.size() + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        DWORD size = static_cast<DWORD>(combined.size());
        if (InternetCombineUrlA(base.c_str(), location.c_str(), combined.data(), &size, 0)) {
            combined.resize(size);
            return combined;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return std::nullopt;
        combined.resize(size + 1);
    }
    return std::nullopt;
}

bool IsRedirect(DWORD status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

TInternetHandle OpenRoot(const TNetImageLimits& limits)
{
    TInternetHandle root(InternetOpenA(AgentName, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
    if (root)
        SetTimeouts(root.Get(), limits);
    return root;
}

// The request headers that make a request conditional; empty without validators.
std::string ConditionalHeaders(const TNetValidators& validators)
{
    std::string headers;
    if (!validators.ETag.empty())
        headers += "If-None-Match: " + validators.ETag + "\r\n";
    if (!validators.LastModified.empty())
        headers += "If-Modified-Since: " + validators.LastModified + "\r\n";
    return headers;
}

// Every request goes to the server: the system's internet cache neither answers it nor keeps
// its answer, and a proxy is asked to go to the server too.
constexpr DWORD FreshRequestFlags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_PRAGMA_NOCACHE;

// One request sent (or, for other schemes than http, one URL opened) on a thread of its own, so
// that the wait for the connection is bounded even
// where the system's connect time-out is not honoured (Wine's: there, an address that never
// answers holds the send for the system's TCP time-out, minutes), and where closing the handles
// does not end a send in progress (Wine's handles keep their objects alive while a call uses
// them). So nothing is closed under the sending thread: it owns everything it touches, this block
// with the request's whole chain of handles and (through TSystemThread) a reference on the
// module, and the caller waits for it only as long as the time-outs allow. A send given up on
// ends unseen on its own thread, which then closes the handles.
struct TSending {
    // Declared from parent to child, so they close child first.
    TInternetHandle Root;
    TInternetHandle Connection;
    TInternetHandle Request; // sent; or, with OpenUrl set, made by the sending thread
    std::string Headers;
    std::string OpenUrl; // a URL of another scheme, opened with InternetOpenUrlA on Root
    TKernelHandle Connected { CreateEventA(nullptr, TRUE, FALSE, nullptr) };
    TKernelHandle Done { CreateEventA(nullptr, TRUE, FALSE, nullptr) };
    BOOL Sent = FALSE;
    DWORD Error = 0;
};

// Called on the sending thread, inside the send; the context is the TSending.
void CALLBACK NoteStatus(HINTERNET, DWORD_PTR context, DWORD status, void*, DWORD)
{
    if (status == INTERNET_STATUS_CONNECTED_TO_SERVER)
        SetEvent(reinterpret_cast<TSending*>(context)->Connected.Get());
}

void SendOnItsOwnThread(TSending& sending)
{
    if (sending.OpenUrl.empty()) {
        sending.Sent
            = HttpSendRequestA(sending.Request.Get(), sending.Headers.empty() ? nullptr : sending.Headers.c_str(),
                static_cast<DWORD>(sending.Headers.size()), nullptr, 0);
    } else {
        sending.Request = TInternetHandle(InternetOpenUrlA(sending.Root.Get(), sending.OpenUrl.c_str(), nullptr, 0,
            FreshRequestFlags, reinterpret_cast<DWORD_PTR>(&sending)));
        sending.Sent = sending.Request ? TRUE : FALSE;
    }
    sending.Error = sending.Sent ? 0 : GetLastError();
    // The body is read on the caller's thread, with no one to tell.
    InternetSetStatusCallbackA(sending.OpenUrl.empty() ? sending.Request.Get() : sending.Root.Get(), nullptr);
    if (sending.Request)
        InternetSetStatusCallbackA(sending.Request.Get(), nullptr);
    SetEvent(sending.Done.Get());
}

enum class TSendOutcome { Sent, Refused, GivenUp };

// Sends the request of sending and waits for at most the connect time-out (or what is left of
// the whole download) for the connection to be made, then for the send and receive time-outs
// (or what is left of the whole download, when that is longer) for the answer's head. A send that
// did not end in time is given up: sending is let go, and the thread alone keeps the block.
TSendOutcome SendBounded(
    std::shared_ptr<TSending>& sending, const TNetImageLimits& limits, const TDeadline& deadline, DWORD& error)
{
    error = 0;
    if (!sending->Connected || !sending->Done)
        return TSendOutcome::GivenUp;
    // The callback goes where the connection is made: the request, or for a URL opened whole the
    // session, whose handles inherit it.
    HINTERNET watched = sending->OpenUrl.empty() ? sending->Request.Get() : sending->Root.Get();
    InternetSetStatusCallbackA(watched, &NoteStatus);
    try {
        StartNetImageThread(sending, &SendOnItsOwnThread);
    } catch (const std::system_error&) {
        InternetSetStatusCallbackA(watched, nullptr);
        return TSendOutcome::GivenUp;
    }

    const std::array<HANDLE, 2> doneOrConnected = { sending->Done.Get(), sending->Connected.Get() };
    const auto connectWait = static_cast<DWORD>(std::min<uint64_t>(limits.ConnectMs, deadline.RemainingMs()));
    DWORD waited = WaitForMultipleObjects(doneOrConnected.size(), doneOrConnected.data(), FALSE, connectWait);
    if (waited == WAIT_OBJECT_0 + 1) {
        const uint64_t answerWait
            = std::max<uint64_t>(uint64_t(limits.SendMs) + limits.ReceiveMs, deadline.RemainingMs());
        waited = WaitForSingleObject(sending->Done.Get(), static_cast<DWORD>(answerWait));
    }
    if (waited != WAIT_OBJECT_0) {
        // Whatever the thread still does, it does with its own copy of the block.
        sending.reset();
        return TSendOutcome::GivenUp;
    }
    error = sending->Error;
    return sending->Sent ? TSendOutcome::Sent : TSendOutcome::Refused;
}

// An answer whose body is to be read, or why there is none.
struct TOpened {
    TInternetHandle Root; // the session of the request
    TInternetHandle Connection;
    TInternetHandle Request; // empty when the attempt failed
    DWORD Status = 0; // of an http or https answer; 0 for other schemes
    std::string Reason; // why there is no request
};

// A read or a send that failed after waiting as long as a time-out allows timed out, whatever
// the error says (Wine reports a receive time-out as a connection that broke).
bool TimedOut(DWORD error, const TNetImageLimits& limits, const TDeadline& deadline)
{
    return error == ERROR_INTERNET_TIMEOUT || error == WSAETIMEDOUT || deadline.ElapsedMs() >= limits.ShortestWaitMs();
}

std::string ReasonForSendError(DWORD error, const TNetImageLimits& limits, const TDeadline& deadline)
{
    if (TimedOut(error, limits, deadline))
        return "time-out";
    switch (error) {
    case ERROR_INTERNET_NAME_NOT_RESOLVED:
        return "the server's name is not known";
    case ERROR_INTERNET_CANNOT_CONNECT:
        return "cannot connect";
    default:
        return "no answer (WinInet error " + std::to_string(error) + ")";
    }
}

// Requests an http or https URL and follows its redirects; the system's own following is off
// because it has no bound. The request is made step by step rather than by InternetOpenUrlA so
// that its handle gets the time-outs before anything is sent (Wine honours them nowhere else).
// The request comes back for a 2xx answer, and for a 304 to a conditional request.
TOpened OpenHttp(
    std::string url, const TNetValidators& validators, const TNetImageLimits& limits, const TDeadline& deadline)
{
    const char* acceptTypes[] = { "*/*", nullptr };
    bool secure = false;
    const std::string headers = ConditionalHeaders(validators);
    for (int32_t redirects = 0;; ++redirects) {
        TOpened opened;
        std::optional<TUrlParts> parts = CrackUrl(url);
        // A redirect may lead from http to https, never to another scheme nor back to plain http.
        if (!parts || !IsHttpScheme(parts->Scheme) || (secure && parts->Scheme != INTERNET_SCHEME_HTTPS)) {
            opened.Reason
                = redirects == 0 ? "not a URL that can be opened" : "redirected to a URL that is not followed";
            return opened;
        }
        secure = parts->Scheme == INTERNET_SCHEME_HTTPS;

        // Each request has a session of its own, which goes with it to the thread that sends it.
        auto sending = std::make_shared<TSending>();
        sending->Headers = headers;
        opened.Reason = ReasonNoClient;
        sending->Root = OpenRoot(limits);
        if (!sending->Root)
            return opened;
        sending->Connection = TInternetHandle(InternetConnectA(sending->Root.Get(), parts->Host.c_str(), parts->Port,
            parts->User.empty() ? nullptr : parts->User.c_str(),
            parts->Password.empty() ? nullptr : parts->Password.c_str(), INTERNET_SERVICE_HTTP, 0, 0));
        if (!sending->Connection)
            return opened;
        SetTimeouts(sending->Connection.Get(), limits);
        // No flag lets a certificate error pass: a secure channel that cannot be trusted fails.
        const DWORD flags = FreshRequestFlags | INTERNET_FLAG_NO_AUTO_REDIRECT | (secure ? INTERNET_FLAG_SECURE : 0);
        sending->Request = TInternetHandle(HttpOpenRequestA(sending->Connection.Get(), "GET", parts->Object.c_str(),
            nullptr, nullptr, acceptTypes, flags, reinterpret_cast<DWORD_PTR>(sending.get())));
        if (!sending->Request)
            return opened;
        SetTimeouts(sending->Request.Get(), limits);
        DWORD error = 0;
        const TSendOutcome outcome = SendBounded(sending, limits, deadline, error);
        if (outcome == TSendOutcome::GivenUp) {
            opened.Reason = "time-out";
            return opened;
        }
        opened.Root = std::move(sending->Root);
        opened.Connection = std::move(sending->Connection);
        opened.Request = std::move(sending->Request);
        if (outcome == TSendOutcome::Refused) {
            opened.Reason = ReasonForSendError(error, limits, deadline);
            opened.Request.Reset();
            return opened;
        }

        opened.Status = NumberHeader(opened.Request.Get(), HTTP_QUERY_STATUS_CODE).value_or(0);
        opened.Reason.clear();
        if ((opened.Status >= 200 && opened.Status <= 299) || (opened.Status == 304 && !headers.empty()))
            return opened;
        std::optional<std::string> location = TextHeader(opened.Request.Get(), HTTP_QUERY_LOCATION);
        opened.Request.Reset();
        opened.Reason = "status " + std::to_string(opened.Status);
        if (!IsRedirect(opened.Status) || !location)
            return opened;
        if (redirects == limits.Redirects) {
            opened.Reason = "more than " + std::to_string(limits.Redirects) + " redirects";
            return opened;
        }
        if (deadline.Passed()) {
            opened.Reason = "time-out";
            return opened;
        }
        std::optional<std::string> next = CombineUrl(url, *location);
        if (!next) {
            opened.Reason = "redirected to a URL that is not followed";
            return opened;
        }
        url = std::move(*next);
    }
}

// Other schemes (ftp and the like) as the system opens them; there is no status to read.
// The opening is bounded as an http send is, on a thread of its own.
TOpened OpenOther(const std::string& url, const TNetImageLimits& limits, const TDeadline& deadline)
{
    TOpened opened;
    auto sending = std::make_shared<TSending>();
    sending->OpenUrl = url;
    sending->Root = OpenRoot(limits);
    if (!sending->Root) {
        opened.Reason = ReasonNoClient;
        return opened;
    }
    DWORD error = 0;
    const TSendOutcome outcome = SendBounded(sending, limits, deadline, error);
    if (outcome == TSendOutcome::GivenUp) {
        opened.Reason = "time-out";
        return opened;
    }
    if (outcome == TSendOutcome::Refused) {
        opened.Reason = "cannot open the URL (WinInet error " + std::to_string(error) + ")";
        return opened;
    }
    opened.Root = std::move(sending->Root);
    opened.Request = std::move(sending->Request);
    // The reads of the body keep to the time-outs too.
    SetTimeouts(opened.Request.Get(), limits);
    return opened;
}

std::string ByteCount(uint64_t bytes)
{
    return std::to_string(bytes) + " bytes";
}

// Copies the body block by block as it arrives, keeping its first and last bytes for the format
// checks.
// Each read asks only for what has already come, so no read waits for a whole block of a slow
// answer, and the deadline is checked between reads. Empty when the body was read to its end in
// time and in size, every block written and no fewer bytes read than announced; else the reason.
std::string CopyBody(HINTERNET request, HANDLE file, const TNetImageLimits& limits, const TDeadline& deadline,
    std::optional<uint64_t> announced, std::string& head, std::string& tail, uint64_t& total)
{
    std::vector<char> block(BlockSize);
    total = 0;
    while (true) {
        if (deadline.Passed())
            return "time-out after " + ByteCount(total);
        DWORD available = 0;
        DWORD read = 0;
        const ULONGLONG waitStart = GetTickCount64();
        const bool got = InternetQueryDataAvailable(request, &available, 0, 0)
            && (available == 0 || InternetReadFile(request, block.data(), std::min(available, BlockSize), &read));
        if (!got) {
            const DWORD error = GetLastError();
            if (error == ERROR_INTERNET_TIMEOUT || error == WSAETIMEDOUT
                || GetTickCount64() - waitStart >= limits.ReceiveMs)
                return "time-out after " + ByteCount(total);
            return "cut at " + ByteCount(total) + " (WinInet error " + std::to_string(error) + ")";
        }
        if (available == 0)
            break;
        if (read == 0)
            break;
        if (total + read > limits.LargestBody)
            return "too large: more than " + ByteCount(limits.LargestBody);
        if (head.size() < PictureHeadBytes)
            head.append(block.data(), std::min<size_t>(read, PictureHeadBytes - head.size()));
        tail.append(
            block.data() + read - std::min<size_t>(read, PictureTailBytes), std::min<size_t>(read, PictureTailBytes));
        tail.erase(0, tail.size() - std::min(tail.size(), PictureTailBytes));
        DWORD written = 0;
        if (!WriteFile(file, block.data(), read, &written, nullptr) || written != read)
            return "cannot write the cache";
        total += read;
    }
    if (announced && total < *announced)
        return "cut at " + std::to_string(total) + " of " + ByteCount(*announced);
    return {};
}

TCacheStamp StampOrEmpty(const std::string& fileName)
{
    return ReadCacheStamp(fileName).value_or(TCacheStamp {});
}

} // namespace

TNetImageThreadCount::TNetImageThreadCount()
{
    ++NetImageThreads;
}

TNetImageThreadCount::~TNetImageThreadCount()
{
    --NetImageThreads;
}

int RunningNetImageThreads()
{
    return NetImageThreads.load();
}

TNetImageLimits CurrentNetImageLimits()
{
    std::array<char, 16> cap {};
    const DWORD length = GetEnvironmentVariableA(NetImageTimeoutCapVariable, cap.data(), cap.size());
    return NetImageLimitsCappedBy(length < cap.size() ? std::string_view(cap.data(), length) : std::string_view());
}

bool IsNetImageStale(const std::string& fileName, int32_t intervalMinutes)
{
    WIN32_FILE_ATTRIBUTE_DATA data {};
    if (!GetFileAttributesExA(fileName.c_str(), GetFileExInfoStandard, &data)
        || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return true;
    FILETIME local {};
    WORD dosDate = 0;
    WORD dosTime = 0;
    // A time stamp outside the two-second format's years (1980 to 2107) is far from now anyway.
    if (!FileTimeToLocalFileTime(&data.ftLastWriteTime, &local) || !FileTimeToDosDateTime(&local, &dosDate, &dosTime))
        return true;
    std::optional<TDateTime> written = DosDateTimeToDateTime(dosDate, dosTime);
    if (!written)
        return true;
    SYSTEMTIME now {};
    GetLocalTime(&now);
    TDateTime current
        = EncodeDateTime(now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
    return IsAgeStale(current, *written, intervalMinutes);
}

std::optional<TCacheStamp> ReadCacheStamp(const std::string& fileName)
{
    WIN32_FILE_ATTRIBUTE_DATA data {};
    if (!GetFileAttributesExA(fileName.c_str(), GetFileExInfoStandard, &data)
        || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::nullopt;
    return TCacheStamp { uint64_t { data.nFileSizeHigh } << 32 | data.nFileSizeLow,
        uint64_t { data.ftLastWriteTime.dwHighDateTime } << 32 | data.ftLastWriteTime.dwLowDateTime };
}

TNetAttempt DownloadNetImage(const std::string& url, const std::string& cacheName, const TNetValidators& validators,
    const TNetImageLimits& limits)
{
    const TDeadline deadline(limits.TotalMs);
    TNetAttempt attempt;
    attempt.Message = MessageCannotOpenUrl;

    std::optional<TUrlParts> parts = CrackUrl(url);
    const bool http = parts && IsHttpScheme(parts->Scheme);
    TOpened opened = http ? OpenHttp(url, validators, limits, deadline) : OpenOther(url, limits, deadline);
    if (!opened.Request) {
        attempt.Reason = opened.Reason;
        if (attempt.Reason == ReasonNoClient)
            attempt.Message = MessageNoConnection;
        return attempt;
    }
    attempt.Message.clear();

    if (http) {
        attempt.Validators.ETag = ValidatorHeader(opened.Request.Get(), HTTP_QUERY_ETAG);
        attempt.Validators.LastModified = ValidatorHeader(opened.Request.Get(), HTTP_QUERY_LAST_MODIFIED);
    }
    if (opened.Status == 304) {
        // The cache holds the server's current picture: its bytes stay, its time is renewed.
        if (!RenewLastWriteTime(cacheName)) {
            attempt.Reason = "cannot write the cache";
            return attempt;
        }
        if (attempt.Validators.Empty())
            attempt.Validators = validators;
        attempt.Outcome = TNetOutcome::NotModified;
        attempt.Stamp = StampOrEmpty(cacheName);
        return attempt;
    }
    if (http && !IsWholePictureStatus(opened.Status)) {
        attempt.Reason = "status " + std::to_string(opened.Status);
        return attempt;
    }
    // Encoded bytes are not the picture, and this client asks for no encoding.
    if (std::optional<std::string> encoding
        = http ? TextHeader(opened.Request.Get(), HTTP_QUERY_CONTENT_ENCODING) : std::nullopt;
        encoding && !encoding->empty() && _stricmp(encoding->c_str(), "identity") != 0) {
        attempt.Reason = "body encoded as " + *encoding + ", which was not asked for";
        return attempt;
    }
    std::optional<uint64_t> announced;
    if (http) {
        if (std::optional<std::string> length = TextHeader(opened.Request.Get(), HTTP_QUERY_CONTENT_LENGTH)) {
            announced = ParseContentLength(*length);
            if (!announced) {
                attempt.Reason = "a Content-Length that is no number";
                return attempt;
            }
        }
    }
    if (announced && *announced > limits.LargestBody) {
        attempt.Reason = "too large: " + ByteCount(*announced) + " announced";
        return attempt;
    }

    TemporaryFile temporary(cacheName + TemporarySuffix);
    TKernelHandle file = OwnFile(CreateFileA(
        temporary.Name().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        attempt.Reason = "cannot write the cache";
        return attempt;
    }
    std::string head;
    std::string tail;
    uint64_t total = 0;
    attempt.Reason = CopyBody(opened.Request.Get(), file.Get(), limits, deadline, announced, head, tail, total);
    file.Reset();
    if (!attempt.Reason.empty())
        return attempt;
    if (!StartsAsPicture(head)) {
        attempt.Reason = head.empty() ? "not a picture: an empty body" : "not a picture";
        return attempt;
    }
    // Without a length to hold the body to (a chunked answer, or one that ends with the
    // connection), the client's end of the data may be a connection that broke: the system's
    // client does not always tell (Wine's never does for chunks). The picture's own end says it.
    if (!announced && !EndsAsPicture(head, tail, total)) {
        attempt.Reason = "cut at " + ByteCount(total) + ": the picture does not end";
        return attempt;
    }
    if (!temporary.MoveTo(cacheName)) {
        attempt.Reason = "cannot write the cache";
        return attempt;
    }
    attempt.Outcome = TNetOutcome::Replaced;
    attempt.Stamp = StampOrEmpty(cacheName);
    return attempt;
}

bool FetchNetImage(TPluginFields& fields, const std::string& url, std::string& message)
{
    message.clear();
    if (fields.FBusy)
        return false;
    BusyFlag busy(fields.FBusy);
    const TNetAttempt attempt = DownloadNetImage(url, fields.FSaveNetImageAs, {}, CurrentNetImageLimits());
    message = attempt.Message;
    return attempt.Outcome == TNetOutcome::Replaced;
}
