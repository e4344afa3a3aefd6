// Writes the fuzzer's seed corpus: small GIFs of the shapes the reader distinguishes.
#include "tests/gif/GifBuilder.h"
#include <filesystem>
#include <fstream>

using namespace gifbuild;

// Returns 1 without writing when no folder is given.
int main(int argc, char** argv)
{
    if (argc < 2)
        return 1;
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    int n = 0;
    // Numbers the files in call order, seed0.gif first, so a rerun into the same folder overwrites
    // them. Binary mode keeps a 0x0A byte from being expanded on Windows.
    auto save = [&](const std::vector<uint8_t>& bytes) {
        std::ofstream(dir / ("seed" + std::to_string(n++) + ".gif"), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    const auto small = TestPixels(8, 6, 4);
    save(GifBuilder().Header(8, 6).Image(8, 6, small, { .Lzw = { .MinCodeSize = 2 } }).Trailer().Bytes);
    // Two frames: the second, 4 x 3 at (2, 1), ends at column 6 and row 4, inside the 8 x 6
    // screen.
    save(GifBuilder()
             .Header(8, 6, 16)
             .Application("NETSCAPE2.0", { { 1, 0, 0 } })
             .Control(2, 10, true, 3)
             .Image(8, 6, small, { .Interlaced = true, .Lzw = { .MinCodeSize = 4 } })
             .Control(3, 5, false, 0)
             .Comment("x")
             .Image(4, 3, TestPixels(4, 3, 16), { .Left = 2, .Top = 1, .LocalColors = 16, .Lzw = { .MinCodeSize = 4 } })
             .Trailer()
             .Bytes);
    // The uneven sub-blocks let LZW codes straddle block boundaries. The raw bytes are a plain
    // text extension: a 12-byte header block, the text "hi" and the zero terminator.
    save(GifBuilder()
             .Header(20, 20, 256)
             .Image(20, 20, TestPixels(20, 20, 256), { .SubBlockSizes = { 7, 1, 30 } })
             .Raw({ 0x21, 0x01, 12, 0, 0, 0, 0, 8, 0, 8, 0, 4, 4, 1, 0, 2, 'h', 'i', 0 })
             .Application("XYZWVUTS1.0", { { 9, 8 } })
             .Trailer()
             .Bytes);
    return 0;
}
