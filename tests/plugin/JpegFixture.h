#pragma once
// JPEG files made by code for the paint tests.
#include "tests/platform/JpegWriter.h"
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

// A 16 x 16 JPEG whose first component names a quantization table the file never defines: the
// header reads, the load succeeds, and libjpeg refuses the data when the picture is first drawn.
// Kept as tests/regressions/paint/quant-table-undefined.draw.bad.jpg.
inline std::vector<uint8_t> JpegFailingAtFirstDraw()
{
    std::vector<uint8_t> bytes = jpegtest::EncodeFlatJpeg(16, 16, 0x80);
    for (size_t i = 2; i + 12 < bytes.size(); ++i)
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
            bytes[i + 2 + 2 + 6 + 2] = 3; // the first component's table selector
            break;
        }
    return bytes;
}

// A 64 x 64 JPEG that decodes to its last row and then fails: after the scan, before the end
// marker, a quantization table for a slot that does not exist (libjpeg reads it only when it
// finishes the decode). The header reads and the load succeeds.
inline std::vector<uint8_t> JpegFailingAtItsEnd()
{
    std::vector<uint8_t> bytes = jpegtest::EncodeFlatJpeg(64, 64, 0x80);
    std::vector<uint8_t> table = { 0xFF, 0xDB, 0x00, 0x43, 0x05 };
    table.resize(table.size() + 64, 1);
    bytes.insert(bytes.end() - 2, table.begin(), table.end());
    return bytes;
}
