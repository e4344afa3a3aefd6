/*
 * Turns a frame's colour indices into cube indices in one pass, and marks transparent pixels in a
 * bit mask when an index is set for them. Each opaque pixel's table colour is corrected by the
 * error its neighbours left, then rounded to a cube level, and what remains is shared out again.
 * Only two rows of error are kept, swapped after each row, so nothing outlives a call.
 */
#include "gif/GIFDither.h"
#include <algorithm>
#include <array>

namespace {

using TError = std::array<int32_t, 3>;

// The colour of an entry; an index beyond the table counts as entry 0, as for the plain build.
std::array<int32_t, 3> EntryColor(const TDitherSource& source, uint8_t index)
{
    // An empty table gives black without reading Colors.
    if (source.ColorCount <= 0)
        return { 0, 0, 0 };
    if (index >= source.ColorCount)
        index = 0;
    const uint8_t* rgb = source.Colors + 3 * index;
    return { rgb[0], rgb[1], rgb[2] };
}

} // namespace

TDitherResult DitherToCube(const TDitherSource& source)
{
    TDitherResult result;
    const int32_t width = source.Width;
    const int32_t height = source.Height;
    if (width <= 0 || height <= 0)
        return result;
    result.Pixels.assign(static_cast<size_t>(width) * height, 0);
    const bool masking = source.TransparentIndex >= 0;
    // Rows are padded to 16 bits: a width of 17 takes 4 bytes.
    const size_t stride = static_cast<size_t>((width + 15) / 16) * 2;
    if (masking)
        result.Mask.assign(stride * height, 0);

    // Error carried into this row and the next, with one guard cell at each end.
    std::vector<TError> current(width + 2, TError {});
    std::vector<TError> next(width + 2, TError {});
    for (int32_t y = 0; y < height; ++y) {
        const bool leftToRight = (y % 2) == 0;
        const int step = leftToRight ? 1 : -1;
        const uint8_t* row = source.Indices + static_cast<size_t>(y) * width;
        uint8_t* out = result.Pixels.data() + static_cast<size_t>(y) * width;
        // After the swap this still holds the errors of the row just finished.
        std::fill(next.begin(), next.end(), TError {});
        for (int32_t i = 0; i < width; ++i) {
            const int32_t x = leftToRight ? i : width - 1 - i;
            const size_t cell = x + 1;
            const std::array<int32_t, 3> color = EntryColor(source, row[x]);
            // Tests the raw index, before EntryColor can replace it with 0.
            if (masking && row[x] == source.TransparentIndex) {
                out[x] = static_cast<uint8_t>(CubeIndex(color[0], color[1], color[2]));
                result.Mask[y * stride + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
                result.AnyTransparent = true;
                continue;
            }
            std::array<int32_t, 3> wanted {};
            TError error {};
            for (int c = 0; c < 3; ++c) {
                // Clamping keeps the level within 0 to 5. For 130 the level is 133 / 51 = 2, which
                // stands for 102, so the error is 28.
                wanted[c] = std::clamp(color[c] + current[cell][c], 0, 255);
                error[c] = wanted[c] - 51 * CubeLevel(wanted[c]);
            }
            out[x] = static_cast<uint8_t>(CubeIndex(wanted[0], wanted[1], wanted[2]));
            // A transparent neighbour never reads the share it is given.
            const bool ahead = x + step >= 0 && x + step < width;
            // Behind is relative to the direction of travel: on odd rows it is the right-hand
            // neighbour.
            const bool behind = x - step >= 0 && x - step < width;
            const bool below = y + 1 < height;
            for (int c = 0; c < 3; ++c) {
                // Each share truncates toward zero: an error of 28 gives 12, 5, 8 and 1, so 2 is
                // dropped.
                if (ahead)
                    current[cell + step][c] += error[c] * 7 / 16;
                if (below && behind)
                    next[cell - step][c] += error[c] * 3 / 16;
                if (below)
                    next[cell][c] += error[c] * 5 / 16;
                if (below && ahead)
                    next[cell + step][c] += error[c] * 1 / 16;
            }
        }
        current.swap(next);
    }
    return result;
}
