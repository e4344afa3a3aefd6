#include "platform/Exceptions.h"
#include "platform/Stream.h"
#include <cerrno>
#include <cstdio>
#include <cstring>

TFileStream::TFileStream(const std::string& fileName, TFileMode mode)
{
    const bool create = mode == TFileMode::Create;
    m_handle = std::fopen(fileName.c_str(), create ? "wb" : "rb");
    if (!m_handle) {
        const std::string reason = std::strerror(errno);
        if (create)
            throw EFCreateError("Cannot create file \"" + fileName + "\". " + reason);
        throw EFOpenError("Cannot open file \"" + fileName + "\". " + reason);
    }
}

TFileStream::~TFileStream()
{
    if (m_handle)
        std::fclose(static_cast<FILE*>(m_handle));
}

int32_t TFileStream::Read(void* buffer, int32_t count)
{
    if (count <= 0)
        return 0;
    return static_cast<int32_t>(std::fread(buffer, 1, count, static_cast<FILE*>(m_handle)));
}

int32_t TFileStream::Write(const void* buffer, int32_t count)
{
    if (count <= 0)
        return 0;
    return static_cast<int32_t>(std::fwrite(buffer, 1, count, static_cast<FILE*>(m_handle)));
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin)
{
    auto* file = static_cast<FILE*>(m_handle);
    const int whence = origin == TSeekOrigin::Beginning ? SEEK_SET
        : origin == TSeekOrigin::Current                ? SEEK_CUR
                                                        : SEEK_END;
    if (std::fseek(file, static_cast<long>(offset), whence) != 0)
        return -1;
    return std::ftell(file);
}
