#pragma once
// Small GIF files that ask for far more than they hold, made by code. The regression folder keeps
// copies (tests/gif/MakeGifRegressions.cpp writes them); the tests build them afresh.
#include "tests/gif/GifBuilder.h"
#include <string>
#include <utility>
#include <vector>

namespace hostile {

// Frames of width x height whose data is only a Clear Code and the End of Information code:
// 14 bytes each in the file, width x height indices each once loaded.
inline std::vector<uint8_t> EmptyFrames(int count, int width, int height, bool interlaced = false)
{
    gifbuild::GifBuilder out;
    out.Header(width, height, 4);
    for (int i = 0; i < count; ++i) {
        out.Descriptor(0, 0, width, height, 0, interlaced);
        // Minimum code size 2: Clear (4) and End (5) in 3 bits each.
        out.Raw({ 2, 1, 4 | (5 << 3), 0 });
    }
    out.Trailer();
    return out.Bytes;
}

// The file of the report: 6 000 frames of 512 x 512 in 84 KB, 1.5 GB of indices, of which the
// frames that fit the budget are kept.
inline std::vector<uint8_t> ManyLargeFrames()
{
    return EmptyFrames(6000, 512, 512);
}

// One frame of the largest size a GIF can state: 4 GiB of indices.
inline std::vector<uint8_t> LargestFrame()
{
    return EmptyFrames(1, 65535, 65535);
}

// Loads without an error and holds nothing to draw: a comment and the trailer.
inline std::vector<uint8_t> NoDrawableFrame()
{
    return gifbuild::GifBuilder().Header(16, 16, 4).Comment("no image follows").Trailer().Bytes;
}

// Name (NAME.bad.gif, NAME.draw.bad.gif, NAME.empty.gif or NAME.good.gif) and bytes of every file the regression folder
// keeps.
inline std::vector<std::pair<std::string, std::vector<uint8_t>>> RegressionFiles()
{
    return {
        { "many-large-frames.good.gif", ManyLargeFrames() },
        { "largest-frame.bad.gif", LargestFrame() },
        { "no-drawable-frame.empty.gif", NoDrawableFrame() },
    };
}

} // namespace hostile
