#pragma once
// Byte streams: the picture readers pull their input from a TStream.
#include <cstdint>
#include <string>
#include <vector>

enum class TSeekOrigin { Beginning, Current, End };

class TStream {
public:
    virtual ~TStream() = default;
    // Reads up to count bytes; gives the number read (0 at the end).
    virtual int32_t Read(void* buffer, int32_t count) = 0;
    virtual int32_t Write(const void* buffer, int32_t count) = 0;
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;

    int64_t Position() { return Seek(0, TSeekOrigin::Current); }
    void SetPosition(int64_t position) { Seek(position, TSeekOrigin::Beginning); }
    int64_t Size();
    // Read exactly count bytes or raise EReadError "Stream read error".
    void ReadBuffer(void* buffer, int32_t count);
    // Write exactly count bytes or raise EWriteError "Stream write error".
    void WriteBuffer(const void* buffer, int32_t count);
};

class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::vector<uint8_t> data)
        : m_data(std::move(data))
    {
    }
    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    const std::vector<uint8_t>& Data() const { return m_data; }
    std::vector<uint8_t>& Data() { return m_data; }

private:
    std::vector<uint8_t> m_data;
    size_t m_position = 0;
};

// A read-only view of bytes owned by someone else (no copy).
class TBufferStream : public TStream {
public:
    TBufferStream(const void* data, size_t size)
        : m_data(static_cast<const uint8_t*>(data))
        , m_size(size)
    {
    }
    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void*, int32_t) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    // Reads as Read does, but gives the bytes where they lie instead of copying them: got is set to
    // the number read, and the result is valid while the bytes' owner keeps them.
    const uint8_t* ReadInPlace(size_t count, size_t& got);

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_position = 0;
};

enum class TFileMode { OpenReadDenyWrite, Create };

// A file: opened for reading with writing by others denied, or created (truncated) for writing.
// Raises EFOpenError "Cannot open file "%s". <system text>" or EFCreateError.
class TFileStream : public TStream {
public:
    TFileStream(const std::string& fileName, TFileMode mode);
    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;
    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;

private:
    void* m_handle = nullptr; // HANDLE on Windows, FILE* elsewhere
};

// Whole file into memory (used by readers that prefer random access).
std::vector<uint8_t> ReadWholeStream(TStream& stream);
