// Writes the damaged files of the tests' table into a folder, as seeds for the differential target.
#include "tests/png/DamagedFiles.h"
#include <cstdio>
#include <filesystem>
#include <fstream>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_png_seeds FOLDER\n");
        return 2;
    }
    std::filesystem::create_directories(argv[1]);
    int written = 0;
    pngtest::ForEachDamagedFile([&](const pngtest::DamagedFile& damaged) {
        // Every hundredth bit flip is enough to start from.
        if (damaged.Name.find("flip") != std::string::npos && ++written % 100 != 0)
            return;
        std::ofstream out(std::filesystem::path(argv[1]) / (damaged.Name + ".png"), std::ios::binary);
        out.write(
            reinterpret_cast<const char*>(damaged.File.data()), static_cast<std::streamsize>(damaged.File.size()));
    });
    return 0;
}
