// Writes the damaged and hostile PNG files of the tests into a folder (tests/regressions/png in
// the source tree), named NAME.bad.png when loading (or the first draw) must fail, so that the
// fallback applies, and NAME.good.png when it must load; for the damaged image data the row-by-row
// reader of the tests decides which.
//   make_png_regressions FOLDER
#include "tests/png/DamagedFiles.h"
#include "tests/png/LiteralReader.h"
#include <cstdio>
#include <filesystem>
#include <fstream>

using namespace pngtest;

namespace {

bool Wanted(const DamagedFile& damaged)
{
    // The large pictures only where they meet the 64 KiB block; every 40th bit flip of the others.
    if (damaged.Name.starts_with("rgba8-large"))
        return damaged.Name == "rgba8-large-split65536-check" || damaged.Name == "rgba8-large-split65535-cut";
    if (damaged.Name.starts_with("rgba8-wider-than-a-block"))
        return damaged.Name.ends_with("-split65536-check") || damaged.Name.ends_with("-split65535-cut")
            || damaged.Name.ends_with("block-taller");
    if (damaged.Name.starts_with("rgba8-wide"))
        return damaged.Name.ends_with("check") || damaged.Name.ends_with("taller") || damaged.Name.ends_with("cut");
    if (const size_t at = damaged.Name.find("-flip"); at != std::string::npos)
        return std::stoul(damaged.Name.substr(at + 5)) % 40 == 0;
    if (const size_t at = damaged.Name.find("-filecut"); at != std::string::npos)
        return std::stoul(damaged.Name.substr(at + 8)) % 9 == 4;
    if (const size_t at = damaged.Name.find("-cut"); at != std::string::npos && isdigit(damaged.Name[at + 4]))
        return std::stoul(damaged.Name.substr(at + 4)) % 5 == 0;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_png_regressions FOLDER\n");
        return 2;
    }
    PNGModuleInitialize();
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    int count = 0;
    const auto write = [&](const DamagedFile& damaged) {
        const bool fails = !LoadLiterally(damaged.File).Error.empty();
        const auto path = folder / (damaged.Name + (fails ? ".bad.png" : ".good.png"));
        std::ofstream out(path, std::ios::binary);
        out.write(
            reinterpret_cast<const char*>(damaged.File.data()), static_cast<std::streamsize>(damaged.File.size()));
        ++count;
    };
    ForEachDamagedFile([&](const DamagedFile& damaged) {
        if (Wanted(damaged))
            write(damaged);
    });
    // Hostile sizes: a picture over one picture's memory budget, and a small file whose text would
    // inflate to 100 MB.
    const Bytes row = Unfiltered({ { 0 } });
    write(
        { "budget-8000x8000-rgba", Join({ Signature(), Header(8000, 8000, 8, 6), ImageData(Compress(row)), End() }) });
    const Bytes keyword = { 'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0 };
    write({ "ztxt-100mb",
        File(Header(1, 1, 8, 0), Chunk("zTXt", Join({ keyword, CompressZeros(100u << 20) })), Unfiltered({ { 7 } })) });
    // Keys: a palette key whose alpha-0 entry lies beyond the palette fails when first drawn; a
    // 1-bit grey key 0x00FF makes white transparent.
    const Bytes palette = Chunk("PLTE", { 10, 20, 30, 40, 50, 60 });
    const DamagedFile beyond { "key-beyond-palette",
        File(Header(1, 1, 8, 3), Join({ palette, Chunk("tRNS", { 255, 255, 0 }) }), Unfiltered({ { 1 } })) };
    std::ofstream(folder / (beyond.Name + ".draw.bad.png"), std::ios::binary)
        .write(reinterpret_cast<const char*>(beyond.File.data()), static_cast<std::streamsize>(beyond.File.size()));
    ++count;
    write({ "key-1bit-grey-00ff", File(Header(8, 1, 1, 0), Chunk("tRNS", { 0, 0xFF }), Unfiltered({ { 0xF0 } })) });
    std::printf("%d files\n", count);
    PNGModuleFinalize();
    return 0;
}
