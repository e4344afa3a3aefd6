// Writes the damaged WebP files and the JPEG files with damaged Exif blocks that the tests make,
// into FOLDER/webp and FOLDER/jpeg (tests/regressions in the source tree):
//   make_format_regressions FOLDER
#include "tests/jpeg/JPEGExifFixtures.h"
#include "tests/webp/WebPFixtures.h"
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_format_regressions FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    using webptest::Drawing;
    using webptest::Encode;
    using webptest::TCoding;
    // The order matters: each damage names the file it starts from by its index here, and
    // goodNames runs parallel to this array.
    const webptest::Bytes sources[] = { Encode(Drawing(40, 24, false), TCoding::Lossy, false),
        Encode(Drawing(40, 24, true), TCoding::Lossless, true), Encode(Drawing(40, 24, true), TCoding::Lossy, true),
        webptest::EncodeAnimation({ Drawing(40, 24, true), Drawing(40, 24, false, true) }) };
    const char* goodNames[] = { "lossy", "lossless-alpha", "lossy-alpha", "animation" };
    for (int i = 0; i < 4; ++i)
        exiftest::WriteFile(folder + "/webp/" + goodNames[i] + ".good.webp", sources[i]);
    for (const webptest::TWebPDamage& damage : webptest::Damages()) {
        // A copy, so that each damage starts from an intact source.
        webptest::Bytes bytes = sources[damage.Source];
        damage.Apply(bytes);
        exiftest::WriteFile(folder + "/webp/" + damage.Name + ".bad.webp", bytes);
    }
    // The pixels are stored upright while the block being damaged says orientation 6. A reader
    // that still obeyed the damaged block would show the picture turned. The files count as good
    // because only their Exif block is broken.
    const exiftest::TStored upright = exiftest::StoredFor(TExifOrientation::Upright);
    for (const exiftest::TMalformedExif& malformed : exiftest::MalformedExifBlocks()) {
        exiftest::Bytes block = exiftest::ExifBlock(6);
        malformed.Apply(block);
        exiftest::WriteFile(folder + "/jpeg/" + malformed.Name + ".good.jpg", exiftest::EncodeJPEG(upright, block));
    }
    // Exif orientations run from 1 to 8; 1 is the plain upright case and is left out. Here the
    // stored pixels and the block are made for the same value.
    for (int value = 2; value <= 8; ++value) {
        const auto o = static_cast<TExifOrientation>(value);
        exiftest::WriteFile(folder + "/jpeg/exif-orientation-" + std::to_string(value) + ".good.jpg",
            exiftest::EncodeJPEG(exiftest::StoredFor(o), exiftest::ExifBlock(static_cast<uint16_t>(value))));
    }
    return 0;
}
