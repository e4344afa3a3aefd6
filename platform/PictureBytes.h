#pragma once
// Reading the bytes of a picture file: little- and big-endian fields, and reads that take a file
// too short for what it announces as a damaged picture (EInvalidGraphic with the format's own
// text), not as a stream failure.
#include "platform/Exceptions.h"
#include "platform/Stream.h"
#include <algorithm>
#include <cstdint>

inline uint16_t Little16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t Little32(const uint8_t* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint32_t Big32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

inline void ReadPictureBytes(TStream& stream, void* buffer, uint64_t count, const char* invalidText)
{
    auto* out = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        const int32_t got = stream.Read(out, static_cast<int32_t>(std::min<uint64_t>(count, 1u << 30)));
        if (got <= 0)
            throw EInvalidGraphic(invalidText);
        out += got;
        count -= static_cast<uint64_t>(got);
    }
}
