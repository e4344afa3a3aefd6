/*
 * Moves bytes in and out of streams held in memory, and builds exact-count and whole-stream
 * helpers on the virtual Read, Write and Seek of any stream. Both memory-backed classes place
 * their position through SeekWithin, which stops at zero but lets it pass the end. Their reads
 * therefore test the position before subtracting it from the size, and each call continues where
 * the last one left off.
 */
#include "platform/Stream.h"
#include "platform/Exceptions.h"
#include <algorithm>
#include <cstring>

int64_t TStream::Size()
{
    // Finding the end moves the position, so it is noted first and put back afterwards.
    const int64_t here = Seek(0, TSeekOrigin::Current);
    const int64_t end = Seek(0, TSeekOrigin::End);
    Seek(here, TSeekOrigin::Beginning);
    return end;
}

void TStream::ReadBuffer(void* buffer, int32_t count)
{
    auto* out = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        // A short read is no error: the loop asks for the rest, and raises only when nothing more
        // comes, with the earlier bytes already consumed.
        const int32_t got = Read(out, count);
        if (got <= 0)
            throw EReadError("Stream read error");
        out += got;
        count -= got;
    }
}

void TStream::WriteBuffer(const void* buffer, int32_t count)
{
    if (count > 0 && Write(buffer, count) != count)
        throw EWriteError("Stream write error");
}

int32_t TMemoryStream::Read(void* buffer, int32_t count)
{
    if (count <= 0 || m_position >= m_data.size())
        return 0;
    const size_t n = std::min<size_t>(static_cast<size_t>(count), m_data.size() - m_position);
    std::memcpy(buffer, m_data.data() + m_position, n);
    m_position += n;
    return static_cast<int32_t>(n);
}

int32_t TMemoryStream::Write(const void* buffer, int32_t count)
{
    if (count <= 0)
        return 0;
    // Writing 4 bytes at position 15 of a 10-byte stream grows it to 19; resize fills bytes 10 to
    // 14 with zeros.
    if (m_position + count > m_data.size())
        m_data.resize(m_position + count);
    std::memcpy(m_data.data() + m_position, buffer, count);
    m_position += count;
    return count;
}

static int64_t SeekWithin(size_t& position, size_t size, int64_t offset, TSeekOrigin origin)
{
    int64_t base = 0;
    switch (origin) {
    case TSeekOrigin::Beginning:
        base = 0;
        break;
    case TSeekOrigin::Current:
        base = static_cast<int64_t>(position);
        break;
    case TSeekOrigin::End:
        base = static_cast<int64_t>(size);
        break;
    }
    // With size 10, offset -4 from the end gives 6, and -20 gives 0.
    const int64_t target = std::max<int64_t>(0, base + offset);
    position = static_cast<size_t>(target);
    return target;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin)
{
    return SeekWithin(m_position, m_data.size(), offset, origin);
}

int32_t TBufferStream::Read(void* buffer, int32_t count)
{
    if (count <= 0 || m_position >= m_size)
        return 0;
    const size_t n = std::min<size_t>(static_cast<size_t>(count), m_size - m_position);
    std::memcpy(buffer, m_data + m_position, n);
    m_position += n;
    return static_cast<int32_t>(n);
}

const uint8_t* TBufferStream::ReadInPlace(size_t count, size_t& got)
{
    got = m_position < m_size ? std::min(count, m_size - m_position) : 0;
    // After a seek past the end, min keeps the pointer at one past the last byte.
    const uint8_t* bytes = m_data + std::min(m_position, m_size);
    m_position += got;
    return bytes;
}

int32_t TBufferStream::Write(const void*, int32_t)
{
    throw EWriteError("Stream write error");
}

int64_t TBufferStream::Seek(int64_t offset, TSeekOrigin origin)
{
    return SeekWithin(m_position, m_size, offset, origin);
}

std::vector<uint8_t> ReadWholeStream(TStream& stream)
{
    std::vector<uint8_t> data;
    uint8_t block[65536];
    for (;;) {
        const int32_t got = stream.Read(block, sizeof block);
        if (got <= 0)
            break;
        data.insert(data.end(), block, block + got);
    }
    return data;
}
