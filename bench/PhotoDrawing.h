#pragma once
// The benchmarks' drawn scene, from which each format's encoder makes its files: smooth light,
// fine texture and a little noise, so the files compress as photos do; the alpha, when asked, is
// a soft-edged disc. Red, green, blue, alpha, top-down.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

inline std::vector<uint8_t> PhotoDrawing(int width, int height, bool alpha)
{
    std::vector<uint8_t> p(size_t(width) * height * 4);
    uint32_t noise = 12345;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            noise = noise * 1664525u + 1013904223u;
            const double light = 0.5 + 0.5 * std::sin(x * 0.004) * std::cos(y * 0.006);
            const double texture = 0.5 + 0.5 * std::sin(x * 0.21 + std::sin(y * 0.05) * 6);
            uint8_t* o = &p[(size_t(y) * width + x) * 4];
            const int n = static_cast<int>(noise >> 28) - 8;
            o[0] = static_cast<uint8_t>(std::clamp(static_cast<int>(light * 200 + texture * 40) + n, 0, 255));
            o[1] = static_cast<uint8_t>(std::clamp(static_cast<int>(light * 150 + y * 80 / height) + n, 0, 255));
            o[2] = static_cast<uint8_t>(std::clamp(static_cast<int>(texture * 120 + x * 100 / width) + n, 0, 255));
            const double r = std::hypot(x - width / 2.0, y - height / 2.0) / (height / 2.0);
            o[3] = alpha ? static_cast<uint8_t>(std::clamp((1.1 - r) * 5 * 255, 0.0, 255.0)) : 255;
        }
    return p;
}
