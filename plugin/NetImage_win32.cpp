#include "platform/GdiHandles.h"
#include "platform/SystemThread.h"
#include "plugin/NetImage.h"
#include "plugin/NetImageAge.h"
#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <windows.h>
#include <wininet.h>

namespace {

constexpr const char* AgentName = "Dialtop 2 - Image plugin";
constexpr const char* MessageNoConnection = "Unable to initialize network connection";
constexpr const char* MessageCannotOpenUrl = "Cannot open URL";
constexpr DWORD BlockSize = 1024;
// The body is written beside the cache under one name, so a host that dies mid-download leaves
// at most this one file behind, and the next download overwrites it.
constexpr const char* TemporarySuffix = ".part";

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
    bool MoveTo(const std::string& target)
    {
        if (!MoveFileExA(m_name.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
            return false;
        m_name.clear();
        return true;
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

// How an attempt that got no answer to read ends.
enum class TOpenFailure {
    // The server was not reached, and quickly: the cache stays stale and the next paint tries
    // again.
    Unreachable,
    // The server was reached and failed, or the wait was long: the cache's time is renewed so
    // the next attempt waits for the interval.
    Failed,
};

struct TOpened {
    TOpenFailure Failure = TOpenFailure::Failed;
    TInternetHandle Root; // the session of an http or https request
    TInternetHandle Connection;
    TInternetHandle Request; // empty when the attempt failed
};

struct TUrlParts {
    INTERNET_SCHEME Scheme = INTERNET_SCHEME_UNKNOWN;
    INTERNET_PORT Port = 0;
    std::string Host;
    std::string User;
    std::string Password;
    std::string Object; // path and query, without a fragment
};

bool IsExistingFile(const std::string& fileName)
{
    DWORD attributes = GetFileAttributesA(fileName.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void RenewLastWriteTime(const std::string& fileName)
{
    TKernelHandle file = OwnFile(
        CreateFileA(fileName.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return;
    FILETIME now {};
    GetSystemTimeAsFileTime(&now);
    SetFileTime(file.Get(), nullptr, nullptr, &now);
}

void RenewIfThere(const std::string& fileName)
{
    if (IsExistingFile(fileName))
        RenewLastWriteTime(fileName);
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

TOpenFailure FailureAfter(DWORD error, bool firstServer, const TNetImageLimits& limits, const TDeadline& deadline)
{
    const bool notReached = error == ERROR_INTERNET_NAME_NOT_RESOLVED || error == ERROR_INTERNET_CANNOT_CONNECT;
    return notReached && firstServer && deadline.ElapsedMs() < limits.ShortestWaitMs() ? TOpenFailure::Unreachable
                                                                                       : TOpenFailure::Failed;
}

TInternetHandle OpenRoot(const TNetImageLimits& limits)
{
    TInternetHandle root(InternetOpenA(AgentName, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
    if (root)
        SetTimeouts(root.Get(), limits);
    return root;
}

// One request sent on a thread of its own, so that the wait for the connection is bounded even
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
    TInternetHandle Request;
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

void SendOnItsOwnThread(void* argument)
{
    const std::shared_ptr<TSending> sending
        = *std::unique_ptr<std::shared_ptr<TSending>>(static_cast<std::shared_ptr<TSending>*>(argument));
    sending->Sent = HttpSendRequestA(sending->Request.Get(), nullptr, 0, nullptr, 0);
    sending->Error = sending->Sent ? 0 : GetLastError();
    // The body is read on the caller's thread, with no one to tell.
    InternetSetStatusCallbackA(sending->Request.Get(), nullptr);
    SetEvent(sending->Done.Get());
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
    InternetSetStatusCallbackA(sending->Request.Get(), &NoteStatus);
    TSystemThread thread;
    auto argument = std::make_unique<std::shared_ptr<TSending>>(sending);
    try {
        thread.Start(&SendOnItsOwnThread, argument.get());
    } catch (const std::system_error&) {
        InternetSetStatusCallbackA(sending->Request.Get(), nullptr);
        return TSendOutcome::GivenUp;
    }
    argument.release(); // the thread owns it now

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

// Requests an http or https URL and follows its redirects; the system's own following is off
// because it has no bound. The request is made step by step rather than by InternetOpenUrlA so
// that its handle gets the time-outs before anything is sent (Wine honours them nowhere else).
// The request comes back only for a 2xx answer.
TOpened OpenHttp(std::string url, const TNetImageLimits& limits, const TDeadline& deadline)
{
    const char* acceptTypes[] = { "*/*", nullptr };
    bool secure = false;
    for (int32_t redirects = 0;; ++redirects) {
        TOpened opened;
        std::optional<TUrlParts> parts = CrackUrl(url);
        // A redirect may lead from http to https, never to another scheme nor back to plain http.
        if (!parts || !IsHttpScheme(parts->Scheme) || (secure && parts->Scheme != INTERNET_SCHEME_HTTPS))
            return opened;
        secure = parts->Scheme == INTERNET_SCHEME_HTTPS;

        // Each request has a session of its own, which goes with it to the thread that sends it.
        auto sending = std::make_shared<TSending>();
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
        const DWORD flags = INTERNET_FLAG_NO_AUTO_REDIRECT | (secure ? INTERNET_FLAG_SECURE : 0);
        sending->Request = TInternetHandle(HttpOpenRequestA(sending->Connection.Get(), "GET", parts->Object.c_str(),
            nullptr, nullptr, acceptTypes, flags, reinterpret_cast<DWORD_PTR>(sending.get())));
        if (!sending->Request)
            return opened;
        SetTimeouts(sending->Request.Get(), limits);
        DWORD error = 0;
        const TSendOutcome outcome = SendBounded(sending, limits, deadline, error);
        if (outcome == TSendOutcome::GivenUp)
            return opened; // a long wait: a failed transfer
        opened.Root = std::move(sending->Root);
        opened.Connection = std::move(sending->Connection);
        opened.Request = std::move(sending->Request);
        if (outcome == TSendOutcome::Refused) {
            opened.Failure = FailureAfter(error, redirects == 0, limits, deadline);
            opened.Request.Reset();
            return opened;
        }

        // Only a 2xx answer is a picture to keep; an error page is not.
        const DWORD status = NumberHeader(opened.Request.Get(), HTTP_QUERY_STATUS_CODE).value_or(0);
        if (status >= 200 && status <= 299)
            return opened;
        std::optional<std::string> location = TextHeader(opened.Request.Get(), HTTP_QUERY_LOCATION);
        opened.Request.Reset();
        if (!IsRedirect(status) || !location || redirects == limits.Redirects || deadline.Passed())
            return opened;
        std::optional<std::string> next = CombineUrl(url, *location);
        if (!next)
            return opened;
        url = std::move(*next);
    }
}

// Other schemes (ftp and the like) as the system opens them; there is no status to read.
TOpened OpenOther(HINTERNET root, const std::string& url, const TNetImageLimits& limits)
{
    TOpened opened;
    opened.Failure = TOpenFailure::Unreachable;
    // Flags 0: the system's internet cache may answer the request.
    opened.Request = TInternetHandle(InternetOpenUrlA(root, url.c_str(), nullptr, 0, 0, 0));
    // Too late for the opening itself, which only the root handle's values can bound; the reads
    // of the body keep to them.
    if (opened.Request)
        SetTimeouts(opened.Request.Get(), limits);
    return opened;
}

// Copies the body block by block as it arrives. Each read asks only for what has already come,
// so no read waits for a whole block of a slow answer, and the deadline is checked between
// reads. True when the body was read to its end in time: every block was written and no fewer
// bytes came than the server announced.
bool CopyBody(HINTERNET request, HANDLE file, const TDeadline& deadline)
{
    std::array<char, BlockSize> block {};
    uint64_t total = 0;
    while (true) {
        if (deadline.Passed())
            return false;
        DWORD available = 0;
        if (!InternetQueryDataAvailable(request, &available, 0, 0))
            return false;
        if (available == 0)
            break;
        DWORD read = 0;
        if (!InternetReadFile(request, block.data(), std::min(available, BlockSize), &read))
            return false;
        if (read == 0)
            break;
        DWORD written = 0;
        if (!WriteFile(file, block.data(), read, &written, nullptr) || written != read)
            return false;
        total += read;
    }
    std::optional<DWORD> announced = NumberHeader(request, HTTP_QUERY_CONTENT_LENGTH);
    return !announced || total >= *announced;
}

} // namespace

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

bool FetchNetImage(TPluginFields& fields, const std::string& url, std::string& message)
{
    message.clear();
    if (fields.FBusy)
        return false;
    BusyFlag busy(fields.FBusy);
    const TNetImageLimits limits = CurrentNetImageLimits();
    const TDeadline deadline(limits.TotalMs);

    TInternetHandle root(InternetOpenA(AgentName, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
    if (!root) {
        message = MessageNoConnection;
        return false;
    }
    SetTimeouts(root.Get(), limits);

    std::optional<TUrlParts> parts = CrackUrl(url);
    TOpened opened
        = parts && IsHttpScheme(parts->Scheme) ? OpenHttp(url, limits, deadline) : OpenOther(root.Get(), url, limits);
    const std::string& cacheName = fields.FSaveNetImageAs;
    if (!opened.Request) {
        message = MessageCannotOpenUrl;
        if (opened.Failure == TOpenFailure::Failed)
            RenewIfThere(cacheName);
        return false;
    }

    TemporaryFile temporary(cacheName + TemporarySuffix);
    TKernelHandle file = OwnFile(CreateFileA(
        temporary.Name().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return false;

    const bool complete = CopyBody(opened.Request.Get(), file.Get(), deadline);
    file.Reset();
    if (complete && temporary.MoveTo(cacheName))
        return true;

    // The transfer broke (cut short, too slow, or not written), or the cache could not be
    // replaced. The last good picture stays; its time stamp is renewed so that the next attempt
    // waits for the interval. With no picture to keep, the bytes that did arrive become the
    // cache, which likewise waits for the interval.
    if (IsExistingFile(cacheName))
        RenewLastWriteTime(cacheName);
    else
        temporary.MoveTo(cacheName);
    return false;
}
