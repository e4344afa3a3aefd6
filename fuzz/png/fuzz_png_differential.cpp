// libFuzzer target: the reader against the row-by-row reader of the tests. Any file must give both
// the same failure (class and text) or the same pixels and alpha plane. Chunk CRCs are made right
// again before loading (unless the last byte says otherwise), so that mutations reach zlib instead
// of failing at the first CRC.
#include "tests/png/LiteralReader.h"
#include <cstdio>
#include <cstdlib>

namespace {

uint32_t Big32At(const uint8_t* p)
{
    return uint32_t { p[0] } << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

void MendCrcs(pngtest::Bytes& file)
{
    for (size_t at = 8; at + 12 <= file.size();) {
        const uint32_t length = Big32At(&file[at]);
        if (length > file.size() - at - 12)
            return;
        const uint32_t crc = static_cast<uint32_t>(crc32(0, &file[at + 4], static_cast<uInt>(length) + 4));
        for (int i = 0; i < 4; ++i)
            file[at + 8 + length + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
        at += 12 + size_t { length };
    }
}

// Pictures whose header asks for more pixels than a fuzzing run affords are left out.
bool SmallPicture(const pngtest::Bytes& file)
{
    if (file.size() < 8 + 8 + 13)
        return true;
    const uint64_t width = Big32At(&file[16]), height = Big32At(&file[20]);
    return width * height <= (1u << 20);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool registered = (AddStandardChunkClasses(), true);
    (void)registered;
    pngtest::Bytes file(data, data + size);
    if (size > 0 && (data[size - 1] & 7) != 0)
        MendCrcs(file);
    if (!SmallPicture(file))
        return 0;
    const pngtest::Outcome expected = pngtest::OutcomeOf(pngtest::LoadLiterally(file));
    // The reader takes the image data where it lies, or (by another bit) copies it in blocks.
    const bool copying = size > 0 && (data[size - 1] & 8) != 0;
    const pngtest::Outcome actual = pngtest::OutcomeOf(copying ? pngtest::LoadCopying(file) : pngtest::Load(file));
    if (!(actual == expected)) {
        std::fprintf(stderr, "reader%s: %s %s (%zu pixel bytes)\nrow by row: %s %s (%zu pixel bytes)\n",
            copying ? " (input copied)" : "", actual.ErrorClass.c_str(), actual.Error.c_str(), actual.Pixels.size(),
            expected.ErrorClass.c_str(), expected.Error.c_str(), expected.Pixels.size());
        std::abort();
    }
    return 0;
}
