#include "platform/Exceptions.h"
#include "platform/FileView.h"
#include "platform/Stream.h"
#include "platform/SystemError.h"
#include <array>
#include <windows.h>

namespace {

char UpperCase(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Windows gives these names to devices in every folder, with any extension and trailing spaces:
// "AUX.png" or "C:\pics\COM1.png" opens a serial port, and reading it waits for the port.
bool IsReservedDeviceName(const std::string& fileName)
{
    std::string name = fileName;
    while (!name.empty() && name.back() == ':') // "COM1:" names the port too
        name.pop_back();
    name = name.substr(name.find_last_of("\\/:") + 1);
    name = name.substr(0, name.find('.'));
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    for (char& c : name)
        c = UpperCase(c);
    constexpr std::array<const char*, 6> kNamed = { "CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$" };
    for (const char* device : kNamed)
        if (name == device)
            return true;
    // COM and LPT with one digit, also the superscript digits of the ANSI code page.
    if (name.size() != 4 || (name.compare(0, 3, "COM") != 0 && name.compare(0, 3, "LPT") != 0))
        return false;
    const auto digit = static_cast<unsigned char>(name[3]);
    return (digit >= '0' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3;
}

// Only files on a disk are pictures: a device, a pipe or a folder opened by name could block
// every read or never end. (The attributes alone: GetFileInformationByHandle also asks for the
// volume's serial number, which takes some systems half a millisecond, at every open.)
bool IsDiskFile(HANDLE handle)
{
    if (GetFileType(handle) != FILE_TYPE_DISK)
        return false;
    FILE_BASIC_INFO information {};
    return GetFileInformationByHandleEx(handle, FileBasicInfo, &information, sizeof information)
        && !(information.FileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

} // namespace

TFileStream::TFileStream(const std::string& fileName, TFileMode mode)
{
    const bool create = mode == TFileMode::Create;
    const auto fail = [&](DWORD code) {
        const std::string reason = SystemErrorMessage(code);
        if (create)
            throw EFCreateError("Cannot create file \"" + fileName + "\". " + reason);
        throw EFOpenError("Cannot open file \"" + fileName + "\". " + reason);
    };
    // A device fails as a file that is not there (or, to be created, may not be).
    const DWORD notAFile = create ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
    if (IsReservedDeviceName(fileName))
        fail(notAFile);
    HANDLE handle = create ? CreateFileA(fileName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr)
                           : CreateFileA(fileName.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // The system refuses to open a folder as a file; it is no file either.
        const DWORD attributes = GetFileAttributesA(fileName.c_str());
        fail(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? notAFile : code);
    }
    if (!IsDiskFile(handle)) {
        CloseHandle(handle);
        fail(notAFile);
    }
    m_handle = handle;
}
TFileStream::~TFileStream()
{
    if (m_handle)
        CloseHandle(m_handle);
}

int32_t TFileStream::Read(void* buffer, int32_t count)
{
    DWORD got = 0;
    if (count <= 0 || !ReadFile(m_handle, buffer, static_cast<DWORD>(count), &got, nullptr))
        return 0;
    return static_cast<int32_t>(got);
}

int32_t TFileStream::Write(const void* buffer, int32_t count)
{
    DWORD put = 0;
    if (count <= 0 || !WriteFile(m_handle, buffer, static_cast<DWORD>(count), &put, nullptr))
        return 0;
    return static_cast<int32_t>(put);
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin)
{
    const DWORD method = origin == TSeekOrigin::Beginning ? FILE_BEGIN
        : origin == TSeekOrigin::Current                  ? FILE_CURRENT
                                                          : FILE_END;
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    LARGE_INTEGER result;
    if (!SetFilePointerEx(m_handle, distance, &result, method))
        return -1;
    return result.QuadPart;
}

bool IsOnFixedDisk(const std::string& fileName)
{
    std::array<char, MAX_PATH + 1> volume {};
    if (!GetVolumePathNameA(fileName.c_str(), volume.data(), static_cast<DWORD>(volume.size())))
        return false;
    return GetDriveTypeA(volume.data()) == DRIVE_FIXED;
}

TFileView::TFileView(const std::string& fileName)
{
    if (IsReservedDeviceName(fileName))
        return;
    HANDLE file = CreateFileA(
        fileName.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    m_file = file;
    LARGE_INTEGER size {};
    if (!IsDiskFile(file) || !GetFileSizeEx(file, &size) || size.QuadPart <= 0
        || static_cast<uint64_t>(size.QuadPart) > SIZE_MAX)
        return;
    m_mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!m_mapping)
        return;
    m_data = static_cast<const uint8_t*>(MapViewOfFile(m_mapping, FILE_MAP_READ, 0, 0, 0));
    if (m_data)
        m_size = static_cast<size_t>(size.QuadPart);
}

TFileView::~TFileView()
{
    if (m_data)
        UnmapViewOfFile(m_data);
    if (m_mapping)
        CloseHandle(m_mapping);
    if (m_file)
        CloseHandle(m_file);
}
