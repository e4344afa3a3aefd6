// Writes the hostile GIF files of the tests into a folder (tests/regressions/gif in the tree):
//   gif_make_regressions FOLDER
#include "tests/gif/HostileGifs.h"
#include <cstdio>
#include <fstream>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: gif_make_regressions FOLDER\n");
        return 2;
    }
    for (const auto& [name, bytes] : hostile::RegressionFiles()) {
        const std::string path = std::string(argv[1]) + "/" + name;
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!file) {
            std::fprintf(stderr, "gif_make_regressions: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
