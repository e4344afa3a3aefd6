#include "plugin/NetImage.h"
#include "plugin/NetImageAge.h"
#include <array>
#include <optional>
#include <utility>
#include <windows.h>
#include <wininet.h>

namespace {

constexpr const char* AgentName = "Dialtop 2 - Image plugin";
constexpr const char* MessageNoConnection = "Unable to initialize network connection";
constexpr const char* MessageCannotOpenUrl = "Cannot open URL";
constexpr DWORD BlockSize = 1024;

class InternetHandle {
public:
    explicit InternetHandle(HINTERNET handle)
        : m_handle(handle)
    {
    }
    ~InternetHandle()
    {
        if (m_handle)
            InternetCloseHandle(m_handle);
    }
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    HINTERNET get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }

private:
    HINTERNET m_handle = nullptr;
};

class FileHandle {
public:
    explicit FileHandle(HANDLE handle)
        : m_handle(handle)
    {
    }
    ~FileHandle() { Close(); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    HANDLE get() const { return m_handle; }
    explicit operator bool() const { return m_handle != INVALID_HANDLE_VALUE; }
    void Close()
    {
        if (m_handle != INVALID_HANDLE_VALUE)
            CloseHandle(m_handle);
        m_handle = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE m_handle = INVALID_HANDLE_VALUE;
};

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

// A file beside the cache that receives the body; removed unless it was moved into place.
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

std::optional<std::string> CreateTemporaryName(const std::string& besideFile)
{
    std::array<char, MAX_PATH> name {};
    if (GetTempFileNameA(TemporaryFolderFor(besideFile).c_str(), "dtv", 0, name.data()) == 0)
        return std::nullopt;
    return std::string(name.data());
}

bool IsExistingFile(const std::string& fileName)
{
    DWORD attributes = GetFileAttributesA(fileName.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void RenewLastWriteTime(const std::string& fileName)
{
    FileHandle file(
        CreateFileA(fileName.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return;
    FILETIME now {};
    GetSystemTimeAsFileTime(&now);
    SetFileTime(file.get(), nullptr, nullptr, &now);
}

// The length the server announced, when it announced one (HTTP only).
std::optional<DWORD> AnnouncedLength(HINTERNET request)
{
    DWORD length = 0;
    DWORD size = sizeof(length);
    if (!HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &length, &size, nullptr))
        return std::nullopt;
    return length;
}

// Copies the body block by block as it arrives. True when it was read to its end: the last read
// gave 0 bytes, every block was written, and no fewer bytes came than the server announced.
bool CopyBody(HINTERNET request, HANDLE file)
{
    std::array<char, BlockSize> block {};
    uint64_t total = 0;
    while (true) {
        DWORD read = 0;
        if (!InternetReadFile(request, block.data(), BlockSize, &read))
            return false;
        if (read == 0)
            break;
        DWORD written = 0;
        if (!WriteFile(file, block.data(), read, &written, nullptr) || written != read)
            return false;
        total += read;
    }
    std::optional<DWORD> announced = AnnouncedLength(request);
    return !announced || total >= *announced;
}

} // namespace

std::string TemporaryFolderFor(const std::string& fileName)
{
    // The full name tells the folder: "D:\x.png" lies in "D:\", where "D:" alone would be the
    // drive's current folder, and a name without a folder lies in the current one.
    std::array<char, MAX_PATH> full {};
    char* namePart = nullptr;
    const DWORD length = GetFullPathNameA(fileName.c_str(), static_cast<DWORD>(full.size()), full.data(), &namePart);
    if (length == 0 || length >= full.size())
        return {};
    if (!namePart)
        return full.data();
    return std::string(full.data(), namePart);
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

    InternetHandle root(InternetOpenA(AgentName, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
    if (!root) {
        message = MessageNoConnection;
        return false;
    }
    // Flags 0: the system's internet cache may answer the request.
    InternetHandle request(InternetOpenUrlA(root.get(), url.c_str(), nullptr, 0, 0, 0));
    if (!request) {
        message = MessageCannotOpenUrl;
        return false;
    }

    const std::string& cacheName = fields.FSaveNetImageAs;
    std::optional<std::string> temporaryName = CreateTemporaryName(cacheName);
    if (!temporaryName)
        return false;
    TemporaryFile temporary(*temporaryName);
    FileHandle file(CreateFileA(
        temporary.Name().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return false;

    bool complete = CopyBody(request.get(), file.get());
    file.Close();
    // A complete body always becomes the cache, whatever it holds (an error page included).
    if (complete && temporary.MoveTo(cacheName))
        return true;

    // The transfer broke, or the cache could not be replaced. The last good picture stays; its
    // time stamp is renewed so that the next attempt waits for the interval. With no picture to
    // keep, the bytes that did arrive become the cache, which likewise waits for the interval.
    if (IsExistingFile(cacheName))
        RenewLastWriteTime(cacheName);
    else
        temporary.MoveTo(cacheName);
    return false;
}
