#include "platform/Exceptions.h"
#include "platform/Stream.h"
#include "platform/SystemError.h"
#include <windows.h>

TFileStream::TFileStream(const std::string& fileName, TFileMode mode)
{
    const bool create = mode == TFileMode::Create;
    HANDLE handle = create ? CreateFileA(fileName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr)
                           : CreateFileA(fileName.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const std::string reason = SystemErrorMessage(GetLastError());
        if (create)
            throw EFCreateError("Cannot create file \"" + fileName + "\". " + reason);
        throw EFOpenError("Cannot open file \"" + fileName + "\". " + reason);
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
