#pragma once
// A picture as the tests compare it: red, green, blue, alpha, top-down, eight bits a channel.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace rgbatest {

using Bytes = std::vector<uint8_t>;

struct TRgba {
    int Width = 0;
    int Height = 0;
    Bytes Pixels;
    const uint8_t* At(int x, int y) const { return &Pixels[(size_t(y) * Width + x) * 4]; }
};

} // namespace rgbatest
