// The Exif orientation reader on JPEG segment sequences built here, and where each orientation
// puts the stored picture's corners.
#include "jpeg/ExifOrientation.h"
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The defaults make a well-formed orientation entry holding 1. Tiff writes the fields as given,
// without checking that they agree, so a case can state a wrong type or count.
struct TEntry {
    uint16_t Tag = 0x0112;
    uint16_t Type = 3; // SHORT
    uint32_t Count = 1;
    uint32_t Value = 1;
};

// The TIFF structure of an Exif block: byte order, 42, the first directory at offset 8.
Bytes Tiff(bool bigEndian, const std::vector<TEntry>& entries)
{
    // Offsets that the cases below patch: byte order at 0, magic at 2, directory offset at 4,
    // entry count at 8, then 12 bytes per entry from 10 on. With one entry the block is 26 bytes
    // long, the closing offset included.
    Bytes b;
    const auto put16 = [&](uint16_t v) {
        b.push_back(static_cast<uint8_t>(bigEndian ? v >> 8 : v));
        b.push_back(static_cast<uint8_t>(bigEndian ? v : v >> 8));
    };
    // The halves go out in the same order as the bytes within them: 8 becomes 08 00 00 00 in
    // little endian and 00 00 00 08 in big endian.
    const auto put32 = [&](uint32_t v) {
        put16(static_cast<uint16_t>(bigEndian ? v >> 16 : v));
        put16(static_cast<uint16_t>(bigEndian ? v : v >> 16));
    };
    b.push_back(bigEndian ? 'M' : 'I');
    b.push_back(bigEndian ? 'M' : 'I');
    put16(42);
    put32(8);
    put16(static_cast<uint16_t>(entries.size()));
    for (const TEntry& e : entries) {
        put16(e.Tag);
        put16(e.Type);
        put32(e.Count);
        // A SHORT fills the first two bytes of the four-byte value field in either byte order.
        // Written through put32, a big-endian 6 would land in the last two bytes and the first two
        // would read as 0.
        if (e.Type == 3) {
            put16(static_cast<uint16_t>(e.Value));
            put16(0);
        } else {
            put32(e.Value);
        }
    }
    put32(0); // no next directory
    return b;
}

// Built by appending into reserved room: GCC 12 warns falsely about inserting after a list.
Bytes Prefixed(std::initializer_list<uint8_t> prefix, const Bytes& rest)
{
    Bytes b;
    b.reserve(prefix.size() + rest.size());
    b.insert(b.end(), prefix.begin(), prefix.end());
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

// The length counts its own two bytes but not the marker: the 14 payload bytes of kJfif give 16,
// stored as 00 10. A payload over 65533 bytes would not fit the field, and the casts would cut the
// length.
Bytes Segment(uint8_t marker, const Bytes& payload)
{
    const size_t length = payload.size() + 2;
    return Prefixed({ 0xFF, marker, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length) }, payload);
}

// Offsets inside the TIFF structure count from the end of this six-byte signature, not from the
// start of the payload.
Bytes ExifPayload(const Bytes& tiff)
{
    return Prefixed({ 'E', 'x', 'i', 'f', 0, 0 }, tiff);
}

const Bytes kStart = { 0xFF, 0xD8 };
const Bytes kJfif = Segment(0xE0, { 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0 });
// The stated length 8 covers itself and the six header bytes; the last two bytes stand for scan
// data, which no length covers.
const Bytes kScan = { 0xFF, 0xDA, 0x00, 0x08, 1, 1, 0, 0, 63, 0, 0x12, 0x34 };

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes FileWith(const Bytes& tiff)
{
    return Join({ kStart, kJfif, Segment(0xE1, ExifPayload(tiff)), kScan });
}

// The file is a function, so its bytes are built when the test runs. Name becomes part of the
// test's name, so it must be unique and hold only letters and digits.
struct TCase {
    const char* Name;
    std::function<Bytes()> File;
    int Expected;
};

const TEntry kOtherTag { 0x010F, 2, 4, 0x41424300 }; // Make, four ASCII bytes in place

const TCase kCases[] = {
    { "NoExifBlock",
        [] {
            return Join({ kStart, kJfif, kScan });
        },
        1 },
    { "LittleEndian",
        [] {
            return FileWith(Tiff(false, { { 0x0112, 3, 1, 6 } }));
        },
        6 },
    { "BigEndianAfterOtherTags",
        [] {
            return FileWith(Tiff(true, { kOtherTag, { 0x0110, 2, 4, 0 }, { 0x0112, 3, 1, 3 } }));
        },
        3 },
    { "FillBytesBeforeTheMarker",
        [] {
            // The two extra 0xFF come before the segment's own, so the reader meets FF FF FF E1
            // and has to skip to the last 0xFF to find the marker.
            return Join(
                { kStart, { 0xFF, 0xFF }, Segment(0xE1, ExifPayload(Tiff(false, { { 0x0112, 3, 1, 8 } }))), kScan });
        },
        8 },
    { "XmpBlockBeforeTheExifBlock",
        [] {
            // XMP uses the same 0xE1 marker as Exif, so only the signature tells them apart, and
            // the search must go on after a block that does not match.
            const std::string xmp = "http://ns.adobe.com/xap/1.0/";
            return Join({ kStart, Segment(0xE1, Bytes(xmp.begin(), xmp.end())),
                Segment(0xE1, ExifPayload(Tiff(false, { { 0x0112, 3, 1, 5 } }))), kScan });
        },
        5 },
    { "ExifAfterTheScanIsNotRead",
        [] {
            return Join({ kStart, kScan, Segment(0xE1, ExifPayload(Tiff(false, { { 0x0112, 3, 1, 6 } }))) });
        },
        1 },
    { "ValueZero",
        [] {
            return FileWith(Tiff(false, { { 0x0112, 3, 1, 0 } }));
        },
        1 },
    { "ValueNine",
        [] {
            return FileWith(Tiff(false, { { 0x0112, 3, 1, 9 } }));
        },
        1 },
    { "LongInsteadOfShort",
        [] {
            // In little endian a LONG 6 and a SHORT 6 give the same four value bytes, so only the
            // type field can make the result 1.
            return FileWith(Tiff(false, { { 0x0112, 4, 1, 6 } }));
        },
        1 },
    { "TwoValues",
        [] {
            return FileWith(Tiff(false, { { 0x0112, 3, 2, 6 } }));
        },
        1 },
    { "UnknownByteOrder",
        [] {
            Bytes t = Tiff(false, { { 0x0112, 3, 1, 6 } });
            t[1] = 'M';
            return FileWith(t);
        },
        1 },
    { "WrongMagic",
        [] {
            Bytes t = Tiff(false, { { 0x0112, 3, 1, 6 } });
            t[2] = 43;
            return FileWith(t);
        },
        1 },
    { "DirectoryPastTheBlock",
        [] {
            Bytes t = Tiff(false, { { 0x0112, 3, 1, 6 } });
            // The directory offset becomes 240, far beyond the 26 bytes of the block.
            t[4] = 0xF0;
            return FileWith(t);
        },
        1 },
    { "DirectoryOffsetThatWrapsIn32Bits",
        [] {
            Bytes t = Tiff(false, { { 0x0112, 3, 1, 6 } });
            // The offset becomes 0xFFFFFFFA. Adding the 14 bytes of a count and one entry in 32
            // bits would give 8, which looks like a place inside the block.
            t[4] = 0xFA, t[5] = t[6] = t[7] = 0xFF;
            return FileWith(t);
        },
        1 },
    { "MoreEntriesThanTheBlockHolds",
        [] {
            Bytes t = Tiff(false, { kOtherTag, { 0x0112, 3, 1, 6 } });
            // The count claims 40 entries, while the 28 bytes kept hold the first entry and six
            // bytes of the second, which end before its value. FileWith runs afterwards, so the
            // segment length matches the shortened block.
            t[8] = 40;
            t.resize(8 + 2 + 12 + 6); // the orientation entry is cut
            return FileWith(t);
        },
        1 },
    { "SegmentLongerThanTheFile",
        [] {
            Bytes f = FileWith(Tiff(false, { { 0x0112, 3, 1, 6 } }));
            const size_t app1 = kStart.size() + kJfif.size();
            // This is the high byte of the APP1 length, after the two marker bytes: 34 (0x0022)
            // turns into 0x7F22, while the whole file has 68 bytes.
            f[app1 + 2] = 0x7F;
            return f;
        },
        1 },
    { "SegmentLengthBelowTwo",
        [] {
            // A length of 1 does not even cover the length field, and taking 2 off it unsigned
            // would wrap around. The valid Exif block behind it must not be reached.
            Bytes f = Join({ kStart, { 0xFF, 0xE0, 0x00, 0x01 },
                Segment(0xE1, ExifPayload(Tiff(false, { { 0x0112, 3, 1, 6 } }))) });
            return f;
        },
        1 },
    { "ShortExifSignature",
        [] {
            return Join({ kStart, Segment(0xE1, { 'E', 'x', 'i', 'f' }), kScan });
        },
        1 },
    { "NotAJpeg",
        [] {
            return Bytes { 'B', 'M', 0xFF, 0xE1, 0, 0 };
        },
        1 },
    { "Empty", [] { return Bytes {}; }, 1 },
};

class ExifOrientationReader : public testing::TestWithParam<TCase> { };

TEST_P(ExifOrientationReader, FindsTheTagOrGivesUpright)
{
    const Bytes file = GetParam().File();
    EXPECT_EQ(static_cast<int>(ReadExifOrientation(file.data(), file.size())), GetParam().Expected);
    // Every cut of the file is safe to read too (the sanitizers watch the reads).
    for (size_t keep = 0; keep < file.size(); ++keep) {
        // The cut gets a vector of its own, since a read past the end of a shorter view into the
        // whole file would still hit valid memory and go unnoticed. At keep 0 the data pointer may
        // be null.
        const Bytes cut(file.begin(), file.begin() + static_cast<ptrdiff_t>(keep));
        const int value = static_cast<int>(ReadExifOrientation(cut.data(), cut.size()));
        // A cut can fall before or after the orientation value, so only the range is checked, not
        // the value.
        EXPECT_TRUE(value >= 1 && value <= 8);
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, ExifOrientationReader, testing::ValuesIn(kCases),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(ExifOrientation, EveryValueIsRead)
{
    for (int value = 1; value <= 8; ++value) {
        // Even values are written in big endian and odd ones in little endian.
        const Bytes file
            = FileWith(Tiff(value % 2 == 0, { kOtherTag, { 0x0112, 3, 1, static_cast<uint32_t>(value) } }));
        EXPECT_EQ(static_cast<int>(ReadExifOrientation(file.data(), file.size())), value);
    }
}

// Where the stored top-left and top-right corners of a 5 × 3 picture land in the upright one:
// the definitions of the eight values ("row 0 is at the right, column 0 at the top" for 6, ...).
TEST(ExifOrientation, CornersLandWhereTheTagSays)
{
    // The sides differ so that a mix-up of width and height shows.
    constexpr uint32_t w = 5, h = 3;
    struct TCorners {
        TPlace TopLeft;
        TPlace TopRight;
    };
    // Indexed by value - 1. Places count from 0, so 4 is the last of five and 2 the last of three.
    // Both corners are needed: 1 and 5 put the top-left at the same place and differ only in the
    // top-right.
    const TCorners expected[8] = {
        { { 0, 0 }, { 4, 0 } }, // 1: upright 5 × 3
        { { 4, 0 }, { 0, 0 } }, // 2: mirrored across
        { { 4, 2 }, { 0, 2 } }, // 3: half turn
        { { 0, 2 }, { 4, 2 } }, // 4: mirrored down
        { { 0, 0 }, { 0, 4 } }, // 5: transposed, upright 3 × 5
        { { 2, 0 }, { 2, 4 } }, // 6: turned right
        { { 2, 4 }, { 2, 0 } }, // 7: transversed
        { { 0, 4 }, { 0, 0 } }, // 8: turned left
    };
    for (int value = 1; value <= 8; ++value) {
        const auto o = static_cast<TExifOrientation>(value);
        const TPlace tl = UprightPlace(o, 0, 0, w, h), tr = UprightPlace(o, w - 1, 0, w, h);
        EXPECT_EQ(tl.X, expected[value - 1].TopLeft.X) << value;
        EXPECT_EQ(tl.Y, expected[value - 1].TopLeft.Y) << value;
        EXPECT_EQ(tr.X, expected[value - 1].TopRight.X) << value;
        EXPECT_EQ(tr.Y, expected[value - 1].TopRight.Y) << value;
        // Every stored pixel lands on its own upright pixel.
        const uint32_t uw = SwapsSides(o) ? h : w, uh = SwapsSides(o) ? w : h;
        std::vector<int> hits(size_t { uw } * uh);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const TPlace p = UprightPlace(o, x, y, w, h);
                // These must stop the test before the count below, which would otherwise write
                // outside hits.
                ASSERT_LT(p.X, uw);
                ASSERT_LT(p.Y, uh);
                ++hits[size_t { p.Y } * uw + p.X];
            }
        // There are 15 stored pixels for 15 places, so two landing on one place would leave a 2
        // there and a 0 elsewhere, and fewer than 15 ones.
        EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), static_cast<ptrdiff_t>(hits.size())) << value;
    }
}

} // namespace
