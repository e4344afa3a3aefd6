// Conformance over PngSuite: every valid picture stores what libpng decodes under this reader's
// rules, and pictures damaged the way PngSuite's x-files are fail with the right failure class.
#include "tests/FixtureSupport.h"
#include "tests/png/LiteralReader.h"
#include "tests/png/PngTestSupport.h"
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <png.h>
#include <utility>

using namespace pngtest;
namespace fs = std::filesystem;

namespace {

fs::path SuiteFolder()
{
    return fixtures::CacheFolder() / "pngsuite";
}

// A file that can't be opened gives empty Bytes rather than an error, so callers check that the
// path exists or take it from a directory listing when they need to tell the two apart.
Bytes ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A missing suite folder gives an empty list, which the tests report through fixtures::Missing.
// Directory iteration has no defined order, so the paths are sorted to make runs and their failure
// output repeatable.
std::vector<fs::path> SuiteFiles()
{
    std::vector<fs::path> files;
    if (fs::is_directory(SuiteFolder()))
        for (const auto& entry : fs::directory_iterator(SuiteFolder()))
            if (entry.path().extension() == ".png")
                files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// What libpng reads, without transformations: packed samples as in the file, deinterlaced.
struct Reference {
    uint32_t Width = 0, Height = 0;
    int Depth = 0, ColorType = 0;
    std::vector<Bytes> Rows;
    std::vector<png_color> Palette;
    // One alpha per palette entry from the start of the palette. It may be shorter than Palette,
    // since a tRNS chunk may leave out trailing entries, and it stays empty without tRNS.
    Bytes PaletteAlpha;
    bool HasKey = false;
    // Holds full-depth samples and has a meaning only when HasKey is set. Grey pictures use the
    // gray member, colour pictures red, green and blue.
    png_color_16 Key {};
    bool HasGamma = false;
    png_fixed_point Gamma = 0;
};

// The read position handed to libpng's callback. Data is borrowed, so the bytes must outlive the
// decoding.
struct ReadState {
    const Bytes* Data;
    size_t Position = 0;
};

Reference DecodeWithLibpng(const Bytes& file)
{
    Reference ref;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    ReadState state { &file };
    // libpng reports errors by jumping back here, including the png_error raised in the read
    // callback below. The test failure is recorded and an empty Reference returned.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        ADD_FAILURE() << "libpng refused the file";
        return {};
    }
    png_set_read_fn(png, &state, [](png_structp p, png_bytep out, png_size_t n) {
        auto* s = static_cast<ReadState*>(png_get_io_ptr(p));
        // Checked before the copy, as png_error does not return: a short file ends the decoding
        // instead of reading past the buffer.
        if (s->Position + n > s->Data->size())
            png_error(p, "read past end");
        std::memcpy(out, s->Data->data() + s->Position, n);
        s->Position += n;
    });
    png_read_info(png, info);
    ref.Width = png_get_image_width(png, info);
    ref.Height = png_get_image_height(png, info);
    ref.Depth = png_get_bit_depth(png, info);
    ref.ColorType = png_get_color_type(png, info);
    png_colorp palette = nullptr;
    int count = 0;
    if (png_get_PLTE(png, info, &palette, &count))
        ref.Palette.assign(palette, palette + count);
    png_bytep alpha = nullptr;
    png_color_16p key = nullptr;
    int alphaCount = 0;
    // tRNS has two meanings: a list of alphas for a palette picture, one key colour for grey or
    // RGB. Branching on the colour type keeps a palette picture from being treated as keyed.
    if (png_get_tRNS(png, info, &alpha, &alphaCount, &key)) {
        if (ref.ColorType == PNG_COLOR_TYPE_PALETTE)
            ref.PaletteAlpha.assign(alpha, alpha + alphaCount);
        else {
            ref.HasKey = true;
            ref.Key = *key;
        }
    }
    ref.HasGamma = png_get_gAMA_fixed(png, info, &ref.Gamma) != 0;
    // Interlace handling is requested before the info is updated, and the row size is read after
    // it. png_read_image then runs all passes over the same full-size rows, so Rows ends up
    // deinterlaced.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    ref.Rows.assign(ref.Height, Bytes(png_get_rowbytes(png, info)));
    // These point into the buffers of ref.Rows, so the rows must not be resized between here and
    // png_read_image.
    std::vector<png_bytep> pointers;
    for (Bytes& row : ref.Rows)
        pointers.push_back(row.data());
    png_read_image(png, pointers.data());
    png_destroy_read_struct(&png, &info, nullptr);
    return ref;
}

// The index counts samples, not pixels, so callers multiply x by the channel count. 16-bit samples
// are big-endian; smaller ones are packed from the high bits down. At depth 2, index 5 lies in
// byte 5 * 2 / 8 = 1, shifted right by 8 - 2 - 10 % 8 = 4 and masked with 3.
uint32_t Sample(const Bytes& row, uint32_t index, int depth)
{
    if (depth == 16)
        return uint32_t(row[index * 2]) << 8 | row[index * 2 + 1];
    if (depth == 8)
        return row[index];
    return (row[index * depth / 8] >> (8 - depth - index * depth % 8)) & ((1u << depth) - 1);
}

// Reads by the bit count of the stored bitmap, which can differ from the file's depth. It works
// for 1, 4 and 8 bits: at 4 bits, x = 3 is byte 1 with shift 0, the low half; at 8 bits the shift
// is 0 throughout.
uint32_t StoredIndex(const TChunkIHDR& header, uint32_t x, uint32_t y)
{
    const uint32_t bits = header.DibInfo.Header.biBitCount;
    const uint8_t* row = header.StoredRow(y);
    return (row[x * bits / 8] >> (8 - bits - x * bits % 8)) & ((1u << bits) - 1);
}

// Gamma correction from first principles, with libpng's reading of the gAMA value: a file gamma g
// shown on a 2.2 display raises each sample's intensity to the power 1 / (g * 2.2). Worked out in
// double precision through logarithms; where the exact value lies within a hair of a half, either
// neighbour is right.
struct GammaTable {
    // Low and High are the smallest and largest accepted result for each 8-bit sample. They differ
    // only where rounding could go either way.
    std::array<uint8_t, 256> Low {}, High {};
    bool Holds(uint32_t sample, uint32_t value) const { return value >= Low[sample] && value <= High[sample]; }
};

GammaTable GammaFor(const Reference& ref)
{
    GammaTable table;
    for (int i = 0; i < 256; ++i) {
        double exact = i;
        // Without a usable gamma the table is the identity. Sample 0 is left out because its
        // logarithm is infinite. For gamma 100000 (1.0), sample 64 gives 255 * exp(ln(64 / 255) /
        // 2.2), about 136.03, so 136 is accepted.
        if (ref.HasGamma && ref.Gamma != 0 && i > 0)
            exact = 255.0 * std::exp(std::log(i / 255.0) / (ref.Gamma / 100000.0 * 2.2));
        const double fraction = exact - std::floor(exact);
        const bool nearHalf = std::abs(fraction - 0.5) < 1e-6;
        table.Low[i] = static_cast<uint8_t>(nearHalf ? std::floor(exact) : std::floor(exact + 0.5));
        table.High[i] = static_cast<uint8_t>(nearHalf ? std::ceil(exact) : table.Low[i]);
    }
    return table;
}

// Gamma is checked in two places, depending on the layout. Colour pixels have it applied in the
// stored rows, while grey and palette pixels are stored as plain indices and have it applied in
// the colour table, which is compared after the pixel loop. A failed ASSERT leaves just this
// function, not the calling test.
void ExpectSameAsLibpng(const TPNGObject& picture, const Reference& ref)
{
    const TChunkIHDR& header = picture.HeaderChunk();
    ASSERT_EQ(header.Width, ref.Width);
    ASSERT_EQ(header.Height, ref.Height);
    const GammaTable gamma = GammaFor(ref);
    const bool high = ref.Depth == 16;
    const int channels = ref.ColorType == 2 ? 3 : ref.ColorType == 4 ? 2 : ref.ColorType == 6 ? 4 : 1;
    // With 16-bit samples the stored picture keeps the high byte, so a key of 0x1234 could not be
    // told from 0x1235 afterwards. Such keys are therefore expected as an alpha plane of 0 and
    // 255.
    const bool keyedAlpha = ref.HasKey && high;
    ASSERT_EQ(header.AlphaPlane() != nullptr, ref.ColorType == 4 || ref.ColorType == 6 || keyedAlpha);
    // Stops the comparison after five wrong colours or indices, so that one broken picture does
    // not flood the output. Alpha differences are reported but not counted.
    int mismatches = 0;
    for (uint32_t y = 0; y < ref.Height && mismatches < 5; ++y) {
        for (uint32_t x = 0; x < ref.Width && mismatches < 5; ++x) {
            uint32_t s[4] {};
            for (int c = 0; c < channels; ++c)
                s[c] = Sample(ref.Rows[y], x * channels + c, ref.Depth);
            const auto top = [&](uint32_t v) { return high ? v >> 8 : v; };
            // The alpha plane has one byte per pixel and no padding between rows, unlike the pixel
            // rows, which are reached through StoredRow.
            const uint8_t* alpha = header.AlphaPlane() ? header.AlphaPlane() + size_t(ref.Width) * y + x : nullptr;
            if (ref.ColorType == 2 || ref.ColorType == 6) {
                const uint8_t* p = header.StoredRow(y) + 3 * x;
                // Stored pixels run blue, green, red, whereas the file's samples run red, green,
                // blue, hence the crossed indices.
                const bool same
                    = gamma.Holds(top(s[2]), p[0]) && gamma.Holds(top(s[1]), p[1]) && gamma.Holds(top(s[0]), p[2]);
                mismatches += !same;
                EXPECT_TRUE(same) << "colour at " << x << "," << y;
            } else {
                uint32_t expected = top(s[0]);
                // 2-bit grey is stored as 4-bit indices into the 16-entry ramp. Samples 0, 1, 2, 3
                // become 0, 5, 10, 15, whose ramp levels are 0, 85, 170, 255. 2-bit palette
                // indices keep their value.
                if (ref.ColorType == 0 && ref.Depth == 2)
                    expected *= 5;
                const uint32_t stored = StoredIndex(header, x, y);
                mismatches += stored != expected;
                EXPECT_EQ(stored, expected) << "index at " << x << "," << y;
            }
            if (ref.ColorType == 4 || ref.ColorType == 6) {
                // Alpha is compared without the gamma table, because gamma correction applies to
                // colour samples alone.
                EXPECT_EQ(*alpha, top(s[channels - 1])) << "alpha at " << x << "," << y;
            }
            if (keyedAlpha) {
                // The key is compared with the whole 16-bit samples from the file, before top()
                // drops their low bytes.
                const bool key = ref.ColorType == 0
                    ? s[0] == ref.Key.gray
                    : s[0] == ref.Key.red && s[1] == ref.Key.green && s[2] == ref.Key.blue;
                EXPECT_EQ(*alpha, key ? 0 : 255) << "key alpha at " << x << "," << y;
            }
        }
    }
    // The colour table.
    if (ref.ColorType == 3) {
        for (size_t i = 0; i < ref.Palette.size(); ++i) {
            const RGBQUAD& entry = header.DibInfo.Colors[i];
            EXPECT_TRUE(gamma.Holds(ref.Palette[i].red, entry.rgbRed)) << "palette " << i;
            EXPECT_TRUE(gamma.Holds(ref.Palette[i].green, entry.rgbGreen)) << "palette " << i;
            EXPECT_TRUE(gamma.Holds(ref.Palette[i].blue, entry.rgbBlue)) << "palette " << i;
        }
        const auto* transparency = picture.ChunkList.ItemOf<TChunktRNS>();
        ASSERT_EQ(transparency != nullptr, !ref.PaletteAlpha.empty());
        for (size_t i = 0; i < ref.PaletteAlpha.size(); ++i)
            EXPECT_EQ(transparency->AlphaValues[i], ref.PaletteAlpha[i]);
    } else if (ref.ColorType == 0 || ref.ColorType == 4) {
        // The ramp's n entries are the evenly spaced grey levels 0, 255 / (n - 1), ..., 255 (n is
        // 2, 16 or 256, so every step is whole), each gamma-corrected.
        const uint32_t n = 1u << header.DibInfo.Header.biBitCount;
        for (uint32_t k = 0; k < n; ++k) {
            const RGBQUAD& entry = header.DibInfo.Colors[k];
            EXPECT_TRUE(gamma.Holds(k * (255 / (n - 1)), entry.rgbRed)) << "ramp " << k;
            EXPECT_TRUE(entry.rgbRed == entry.rgbGreen && entry.rgbGreen == entry.rgbBlue) << "ramp " << k;
        }
    }
}

} // namespace

TEST(PngSuite, EveryValidFileStoresWhatLibpngDecodes)
{
    const auto files = SuiteFiles();
    if (files.empty())
        return fixtures::Missing("PngSuite", SuiteFolder());
    for (const fs::path& path : files) {
        if (path.filename().string()[0] == 'x')
            continue;
        SCOPED_TRACE(path.filename().string());
        const Bytes file = ReadFile(path);
        auto picture = LoadGood(file);
        // The comparison below reads the header, so a picture without one goes no further.
        if (!picture->HasHeader())
            continue;
        ExpectSameAsLibpng(*picture, DecodeWithLibpng(file));
        // Held in memory the intact data is inflated in one call; read from a stream that copies
        // its bytes out, it goes through the streaming inflate, to the same picture.
        EXPECT_EQ(InflatedWhole(*picture), picture->HeaderChunk().Pixels() != nullptr);
        const LoadResult copied = LoadCopying(file);
        EXPECT_FALSE(InflatedWhole(*copied.Picture));
        // The picture is moved into the result here, so this must stay its last use in the loop.
        EXPECT_TRUE(OutcomeOf(copied) == OutcomeOf(LoadResult { std::move(picture), "", "" }));
    }
}

namespace {

// A chunk takes 12 + Length bytes: length, type and CRC of four bytes each around the data, which
// starts at Offset + 8.
struct ChunkAt {
    size_t Offset; // of the length field
    uint32_t Length;
    std::string Type;
};

// Starts behind the 8-byte signature and steps from chunk to chunk by their lengths. IHDR at 8 has
// 13 data bytes, so the next chunk is at 8 + 12 + 13 = 33.
std::vector<ChunkAt> ChunksOf(const Bytes& file)
{
    std::vector<ChunkAt> chunks;
    for (size_t at = 8; at + 12 <= file.size();) {
        const uint32_t length = uint32_t(file[at]) << 24 | file[at + 1] << 16 | file[at + 2] << 8 | file[at + 3];
        chunks.push_back({ at, length, std::string(file.begin() + at + 4, file.begin() + at + 8) });
        at += 12 + length;
    }
    return chunks;
}

// Returns the first chunk of the type, which must exist. The reference points into the given
// vector, so callers passing a temporary list copy the result at once.
const ChunkAt& Find(const std::vector<ChunkAt>& chunks, const std::string& type)
{
    return *std::find_if(chunks.begin(), chunks.end(), [&](const ChunkAt& c) { return c.Type == type; });
}

// The CRC covers type and data but not the length, and is stored big-endian. Changed chunks need
// it renewed, or the reader would report EPngInvalidCRC instead of the damage under test.
void FixCrc(Bytes& file, const ChunkAt& chunk)
{
    const uint32_t crc = static_cast<uint32_t>(crc32(0, file.data() + chunk.Offset + 4, chunk.Length + 4));
    for (int i = 0; i < 4; ++i)
        file[chunk.Offset + 8 + chunk.Length + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
}

Bytes Without(const Bytes& file, const std::string& type)
{
    Bytes out(file.begin(), file.begin() + 8);
    for (const ChunkAt& c : ChunksOf(file))
        if (c.Type != type)
            out.insert(out.end(), file.begin() + c.Offset, file.begin() + c.Offset + 12 + c.Length);
    return out;
}

// The index counts from the start of the IHDR data: 8 is the bit depth, 9 the colour type, 12 the
// interlace method. The file is taken by value, so the caller's copy stays intact.
Bytes WithHeaderByte(Bytes file, size_t index, uint8_t value)
{
    const ChunkAt header = Find(ChunksOf(file), "IHDR");
    file[header.Offset + 8 + index] = value;
    FixCrc(file, header);
    return file;
}

} // namespace

TEST(PngSuite, DamagedFilesFailWithTheirClass)
{
    const fs::path grey1 = SuiteFolder() / "basn0g01.png", grey8 = SuiteFolder() / "basn0g08.png",
                   rgb = SuiteFolder() / "basn2c08.png", grey4 = SuiteFolder() / "basn0g04.png";
    if (!fs::exists(grey1) || !fs::exists(rgb))
        return fixtures::Missing("PngSuite", SuiteFolder());
    const Bytes g1 = ReadFile(grey1), g8 = ReadFile(grey8), c8 = ReadFile(rgb), g4 = ReadFile(grey4);
    const auto with = [](Bytes file, auto change) {
        change(file);
        return file;
    };
    const auto idat = [](const Bytes& file) { return Find(ChunksOf(file), "IDAT"); };
    struct Damage {
        const char* Name;
        Bytes File;
        const char* ErrorClass;
    };
    const std::vector<Damage> cases = {
        { "xs1n0g01 signature byte 1", with(g1, [](Bytes& f) { f[0] = 0x89 ^ 0x20; }), "EPNGInvalidFileHeader" },
        { "xs2n0g01 signature byte 2", with(g1, [](Bytes& f) { f[1] = 'p'; }), "EPNGInvalidFileHeader" },
        { "xs4n0g01 signature byte 4", with(g1, [](Bytes& f) { f[3] = 'g'; }), "EPNGInvalidFileHeader" },
        { "xs7n0g01 seven-bit signature", with(g1, [](Bytes& f) { f[0] = 0x09; }), "EPNGInvalidFileHeader" },
        { "xcrn0g04 CR added", with(g4, [](Bytes& f) { f.insert(f.begin() + 4, 0x0D); }), "EPNGInvalidFileHeader" },
        { "xlfn0g04 CR LF as LF", with(g4, [](Bytes& f) { f.erase(f.begin() + 4); }), "EPNGInvalidFileHeader" },
        { "xhdn0g08 header CRC", with(g8, [](Bytes& f) { f[8 + 8 + 13] ^= 0xFF; }), "EPngInvalidCRC" },
        { "xc1n0g08 colour type 1", WithHeaderByte(g8, 9, 1), "EPngInvalidIHDR" },
        { "xc9n2c08 colour type 9", WithHeaderByte(c8, 9, 9), "EPngInvalidIHDR" },
        { "xd0n2c08 bit depth 0", WithHeaderByte(c8, 8, 0), "EPngInvalidIHDR" },
        { "xd3n2c08 bit depth 3", WithHeaderByte(c8, 8, 3), "EPngInvalidIHDR" },
        { "xd9n2c08 bit depth 99", WithHeaderByte(c8, 8, 99), "EPngInvalidIHDR" },
        { "xdtn0g01 missing IDAT", Without(g1, "IDAT"), "EPNGNoImageData" },
        { "xcsn0g01 IDAT CRC", with(g1, [&](Bytes& f) { f[idat(f).Offset + 8 + idat(f).Length] ^= 1; }),
            "EPngInvalidCRC" },
        { "xzt compressed data damaged",
            with(g8,
                [&](Bytes& f) {
                    const ChunkAt c = idat(f);
                    f[c.Offset + 8] = 0x70; // window of 2^15 with compression method 0: not deflate
                    FixCrc(f, c);
                }),
            "EPNGZLIBError" },
        { "xhh header size", with(g8, [](Bytes& f) { f[8 + 8 + 2] = 1; }), "EPngInvalidCRC" },
        { "x truncated", Bytes(c8.begin(), c8.begin() + c8.size() / 2), "EPngInvalidCRC" },
        { "x unknown critical chunk",
            with(g8,
                [&](Bytes& f) {
                    const ChunkAt c = Find(ChunksOf(f), "IDAT");
                    const Bytes chunk = Chunk("CRIT", { 1 });
                    // Inserted before the first IDAT, so the reader meets it ahead of the image
                    // data. The capital first letter of the type is what marks a chunk as critical
                    // in PNG.
                    f.insert(f.begin() + c.Offset, chunk.begin(), chunk.end());
                }),
            "EPNGUnknownCriticalChunk" },
    };
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.Name);
        // Both ways of reading the image data, in place and through copies, must name the same
        // failure.
        EXPECT_EQ(Load(d.File).ErrorClass, d.ErrorClass);
        EXPECT_EQ(LoadCopying(d.File).ErrorClass, d.ErrorClass);
    }
}

namespace {

TRect Stretched(int32_t, int32_t, int32_t W, int32_t H)
{
    return { 0, 0, W, H };
}

TRect Centred(int32_t gw, int32_t gh, int32_t W, int32_t H)
{
    // A picture larger than the area sticks out on both sides: 32 pixels centred in 16 run from -8
    // to 24. Nothing is scaled, so this target asks for a part of the picture at its own size.
    return { (W - gw) / 2, (H - gh) / 2, (W - gw) / 2 + gw, (H - gh) / 2 + gh };
}

// The same file with its image data stored progressively: the rows libpng deinterlaces, each
// unfiltered, and every other chunk as it was.
Bytes ProgressiveForm(const Bytes& file)
{
    const Reference ref = DecodeWithLibpng(file);
    Bytes out = WithHeaderByte(file, 12, 0);
    const std::vector<ChunkAt> chunks = ChunksOf(out);
    Bytes rebuilt(out.begin(), out.begin() + 8);
    bool dataWritten = false;
    for (const ChunkAt& c : chunks) {
        if (c.Type != "IDAT") {
            rebuilt.insert(
                rebuilt.end(), out.begin() + ptrdiff_t(c.Offset), out.begin() + ptrdiff_t(c.Offset + 12 + c.Length));
            continue;
        }
        // The first IDAT is replaced by one holding all the rows and later ones are dropped, so
        // the new data keeps its place among the other chunks.
        if (!std::exchange(dataWritten, true)) {
            const Bytes data = ImageData(Compress(Unfiltered(ref.Rows)));
            rebuilt.insert(rebuilt.end(), data.begin(), data.end());
        }
    }
    return rebuilt;
}

} // namespace

// Drawn smaller or in part, an interlaced file is reduced as its passes decode and keeps what the
// same picture stored progressively keeps: its own pixels exactly, a shrink within 1 (the pieces of
// a row that the passes bring are narrowed one by one).
TEST(PngSuite, InterlacedFilesReducedKeepWhatTheirProgressiveFormKeeps)
{
    const auto files = SuiteFiles();
    if (files.empty())
        return fixtures::Missing("PngSuite", SuiteFolder());
    int interlacedFiles = 0;
    for (const fs::path& path : files) {
        const Bytes interlaced = ReadFile(path);
        // Byte 28 is the interlace method: 8 of signature, 8 of length and type, then index 12 of
        // the data. 33 bytes are the signature and a whole IHDR chunk.
        if (path.filename().string()[0] == 'x' || interlaced.size() < 33 || interlaced[28] != 1)
            continue;
        SCOPED_TRACE(path.filename().string());
        ++interlacedFiles;
        const Bytes progressive = ProgressiveForm(interlaced);
        const auto whole = LoadGood(interlaced);
        const int32_t w = whole->GetWidth(), h = whole->GetHeight();
        // Three cases: shrunk both ways, shrunk in height alone, and cut to a centred part without
        // scaling. A 32 × 32 picture gets areas of 8 × 10, 32 × 16 and 16 × 10.
        for (const TDecodeTarget target : { TDecodeTarget { &Stretched, w / 4, h / 3 },
                 TDecodeTarget { &Stretched, w, h / 2 }, TDecodeTarget { &Centred, w / 2, h / 3 } }) {
            const LoadResult got = LoadFor(interlaced, target), expected = LoadFor(progressive, target);
            ASSERT_EQ(got.Error, "");
            ASSERT_EQ(expected.Error, "");
            ASSERT_NE(got.Picture->Reduced, nullptr);
            ASSERT_NE(expected.Picture->Reduced, nullptr);
            EXPECT_EQ(got.Picture->HeaderChunk().Pixels(), nullptr) << "the whole picture was kept";
            const TDecodedPart part = got.Picture->HeaderChunk().Part();
            EXPECT_EQ(part, PartToDecode(target, w, h));
            const std::vector<uint8_t> kept = KeptPixels(*got.Picture->Reduced);
            if (part.Reduced())
                EXPECT_LE(LargestPremultipliedDifference(kept, KeptPixels(*expected.Picture->Reduced)), 1);
            else
                EXPECT_EQ(kept, KeptPixels(*expected.Picture->Reduced));
        }
    }
    // Keeps the test from passing without having compared anything when the folder holds no
    // interlaced file.
    EXPECT_GT(interlacedFiles, 0);
}
