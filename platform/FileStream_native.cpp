#include "platform/Exceptions.h"
#include "platform/Stream.h"
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

TFileStream::TFileStream(const std::string& fileName, TFileMode mode)
{
    const bool create = mode == TFileMode::Create;
    const auto fail = [&](int code) {
        const std::string reason = std::strerror(code);
        if (create)
            throw EFCreateError("Cannot create file \"" + fileName + "\". " + reason);
        throw EFOpenError("Cannot open file \"" + fileName + "\". " + reason);
    };
    // Opened without waiting, so a FIFO or a device cannot block the open; only a regular file is
    // a picture, anything else fails as a file that is not there (or, to be created, may not be).
    const int flags = (create ? O_WRONLY | O_CREAT : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const int fd = ::open(fileName.c_str(), flags, 0666);
    if (fd < 0)
        fail(errno);
    struct stat status { };
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        fail(create ? EACCES : ENOENT);
    }
    // Truncated only once it is known to be a file; reads and writes wait as usual from here on.
    if ((create && ::ftruncate(fd, 0) != 0) || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        const int code = errno;
        ::close(fd);
        fail(code);
    }
    m_handle = ::fdopen(fd, create ? "wb" : "rb");
    if (!m_handle) {
        const int code = errno;
        ::close(fd);
        fail(code);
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
