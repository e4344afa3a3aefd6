#pragma once
// Builds 24-bit BMP files in memory for the tests and benchmarks: bottom-up rows padded to four
// bytes, after the 14-byte file header and the 40-byte information header.
#include <cstdint>
#include <functional>
#include <vector>

namespace bmptest {

// The file of a width × height picture whose pixel (x, y), top row first, is rgb(x, y) as 0xRRGGBB.
inline std::vector<uint8_t> EncodeBmp(
    int32_t width, int32_t height, const std::function<uint32_t(int32_t, int32_t)>& rgb)
{
    const size_t stride = (size_t(width) * 3 + 3) & ~size_t { 3 };
    std::vector<uint8_t> out(54 + stride * size_t(height));
    const auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    out[0] = 'B';
    out[1] = 'M';
    put32(2, static_cast<uint32_t>(out.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(width));
    put32(22, static_cast<uint32_t>(height));
    out[26] = 1;
    out[28] = 24;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const uint32_t c = rgb(x, y);
            uint8_t* p = &out[54 + size_t(height - 1 - y) * stride + size_t(x) * 3];
            p[0] = static_cast<uint8_t>(c);
            p[1] = static_cast<uint8_t>(c >> 8);
            p[2] = static_cast<uint8_t>(c >> 16);
        }
    return out;
}

} // namespace bmptest
