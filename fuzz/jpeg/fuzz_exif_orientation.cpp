// libFuzzer target: the Exif orientation reader on arbitrary bytes (it must give 1 to 8 and read
// only inside them), and the upright placement of a small picture whose size and orientation the
// first bytes choose (every pixel must land inside the upright picture).
#include "jpeg/ExifOrientation.h"
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly the input's size, so that a read past the end is caught.
    const std::vector<uint8_t> bytes(data, data + size);
    const auto orientation = ReadExifOrientation(bytes.data(), bytes.size());
    const auto value = static_cast<int>(orientation);
    if (value < 1 || value > 8)
        std::abort();
    if (size < 3)
        return 0;
    const uint32_t width = 1 + data[0] % 17, height = 1 + data[1] % 13;
    const auto o = static_cast<TExifOrientation>(1 + data[2] % 8);
    const uint32_t uprightWidth = SwapsSides(o) ? height : width, uprightHeight = SwapsSides(o) ? width : height;
    std::vector<uint8_t> upright(size_t { uprightWidth } * uprightHeight * 3, 0);
    std::vector<uint8_t> row(size_t { width } * 3, 1);
    for (uint32_t y = 0; y < height; ++y)
        PlaceUprightRow(o, row.data(), y, width, height, 3,
            [&](uint32_t r) { return upright.data() + size_t { r } * uprightWidth * 3; });
    for (uint8_t b : upright)
        if (b != 1)
            std::abort(); // a pixel that nothing reached
    return 0;
}
