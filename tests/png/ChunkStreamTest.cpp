// The read loop, its order and skip rules, the failures and the header and ancillary chunks.
#include "platform/Picture.h"
#include "png/pngdecode.h"
#include "png/pnglang.h"
#include "tests/png/PngTestSupport.h"

using namespace pngtest;

namespace {

// GoogleTest takes ownership of the environment and runs its set-up once before the first test of
// the program. Registration has to happen before the tests are started, so it is done in the
// initialiser of a namespace-scope variable. The pointer itself is not read again, hence
// maybe_unused.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new ModuleEnvironment);

// A 2 × 2 8-bit grey picture's raw rows.
Bytes GreyRows()
{
    // Four different greys, so a test can tell which pixel it got: (1, 1) is 40 and (0, 1), with x
    // first, is 30.
    return Unfiltered({ { 10, 20 }, { 30, 40 } });
}

Bytes GreyHeader()
{
    return Header(2, 2, 8, 0);
}

// The rows compressed into one complete image data chunk, enough for GreyHeader's picture to load
// in full.
Bytes GreyData()
{
    return ImageData(Compress(GreyRows()));
}

// One broken file and the state it must leave behind. The class is compared by its name and the
// message by its whole text, so a changed wording fails the test too.
struct FailureCase {
    const char* Name;
    Bytes File;
    const char* ErrorClass;
    const char* Message;
    // Counts the chunk that failed when it had already entered the list: a wrong CRC in prVt
    // leaves 2 (IHDR and prVt), while a chunk refused before it is added does not count.
    int32_t ChunksAfter; // the list's count after the failure
};

// Overwrites the big-endian length in the chunk's first four bytes and leaves the rest alone:
// 0x80000000 becomes 80 00 00 00. A PNG chunk's CRC covers the type and data but not the length,
// so the stored CRC still fits them. The chunk is taken by value and must have at least four
// bytes.
Bytes WithLength(Bytes chunk, uint32_t length)
{
    chunk[0] = static_cast<uint8_t>(length >> 24);
    chunk[1] = static_cast<uint8_t>(length >> 16);
    chunk[2] = static_cast<uint8_t>(length >> 8);
    chunk[3] = static_cast<uint8_t>(length);
    return chunk;
}

// Each case spoils one thing in an otherwise plausible file, so the expected class points at one
// check. The damaged parts that need more than one step are built first and the table then joins
// them with intact chunks.
std::vector<FailureCase> FailureCases()
{
    Bytes badSignature = Signature();
    badSignature[1] = 'Q';
    // A third argument other than 0 makes Chunk store a wrong CRC; the compressed data itself is
    // intact, so the failure must come from the CRC check and not from inflating.
    Bytes idatWithBadCrc = Chunk("IDAT", Compress(GreyRows()), 1);
    Bytes corruptData = Compress(GreyRows());
    // The low four bits of the first zlib byte name the method and must be 8 for deflate; 0x79 has
    // 9. ImageData wraps the bytes after this change, so the chunk's CRC matches and the error
    // comes from zlib as a data error, -3.
    corruptData[0] = 0x79; // not a zlib header
    Bytes truncated = Join({ Signature(), GreyHeader() });
    // The chunk ends in a four-byte CRC, so one CRC byte is left. The header's 13 data bytes are
    // complete, and the failure is reported as a CRC error, not as an unexpected end.
    truncated.resize(truncated.size() - 3);
    const Bytes compressed = Compress(GreyRows());
    // Two bytes of zlib header and two of deflate data: a valid beginning that runs out before the
    // rows are complete. This must give the missing-data error, not the zlib one.
    const Bytes halfData(compressed.begin(), compressed.begin() + 4);
    // Text chunks past their caps are passed over, but read through their CRC all the same.
    const Bytes largeText = Join({ Bytes { 'T', 'i', 't', 'l', 'e', 0 }, Bytes(2u << 20, 'x') });
    Bytes largeTextCutShort = Join({ Signature(), GreyHeader(), Chunk("tEXt", largeText) });
    // Removes the 4 CRC bytes and the last 96 bytes of text, so the stream ends inside data that
    // is being passed over.
    largeTextCutShort.resize(largeTextCutShort.size() - 100);
    // The last number in a case shows how far loading got. An unknown critical chunk leaves 2, as
    // it is listed before it is refused. The iDAT case leaves 3: its lower-case first letter marks
    // it as ancillary, so it is kept as an unknown chunk and IEND follows it. Text of 2 MiB leaves
    // 1 or 2, the chunks before it, because oversized text does not enter the list.
    return {
        { "empty stream", {}, "EPNGInvalidFileHeader", pnglang::InvalidFileHeader, 0 },
        { "wrong signature", Join({ badSignature, GreyHeader(), GreyData(), End() }), "EPNGInvalidFileHeader",
            pnglang::InvalidFileHeader, 0 },
        { "signature only", Signature(), "EPngUnexpectedEnd", pnglang::UnexpectedEnd, 0 },
        { "image data first", Join({ Signature(), GreyData(), End() }), "EPNGIHDRNotFirst", pnglang::IHDRNotFirst, 0 },
        { "header in lower case", Join({ Signature(), Chunk("ihdr", {}), End() }), "EPNGIHDRNotFirst",
            pnglang::IHDRNotFirst, 0 },
        { "no image data", Join({ Signature(), GreyHeader(), End() }), "EPNGNoImageData", pnglang::NoImageData, 2 },
        { "iDAT is no image data", Join({ Signature(), GreyHeader(), Chunk("iDAT", Compress(GreyRows())), End() }),
            "EPNGNoImageData", pnglang::NoImageData, 3 },
        { "unknown critical chunk", Join({ Signature(), GreyHeader(), Chunk("ABCD", { 1, 2, 3 }), GreyData(), End() }),
            "EPNGUnknownCriticalChunk", pnglang::UnknownCriticalChunk, 2 },
        { "ancillary chunk with a wrong CRC",
            Join({ Signature(), GreyHeader(), Chunk("prVt", { 1, 2 }, 1), GreyData(), End() }), "EPngInvalidCRC",
            pnglang::InvalidCRC, 2 },
        { "header with a wrong CRC",
            Join({ Signature(), Chunk("IHDR", { 0, 0, 0, 2, 0, 0, 0, 2, 8, 0, 0, 0, 0 }, 1), GreyData(), End() }),
            "EPngInvalidCRC", pnglang::InvalidCRC, 1 },
        { "end of file inside the header", truncated, "EPngInvalidCRC", pnglang::InvalidCRC, 1 },
        { "stream ends where a chunk should begin", Join({ Signature(), GreyHeader(), GreyData() }),
            "EPngUnexpectedEnd", pnglang::UnexpectedEnd, 2 },
        { "chunk length of 2^31", Join({ Signature(), GreyHeader(), WithLength(Chunk("teXt", { 1 }), 0x80000000u) }),
            "EPngInvalidCRC", pnglang::InvalidCRC, 1 },
        { "image data with a wrong CRC", Join({ Signature(), GreyHeader(), idatWithBadCrc, End() }), "EPngInvalidCRC",
            pnglang::InvalidCRC, 2 },
        { "2 MiB of text with a wrong CRC",
            Join({ Signature(), GreyHeader(), Chunk("tEXt", largeText, 1), GreyData(), End() }), "EPngInvalidCRC",
            pnglang::InvalidCRC, 1 },
        { "2 MiB of compressed text with a wrong CRC",
            Join({ Signature(), GreyHeader(), GreyData(), Chunk("zTXt", largeText, 1), End() }), "EPngInvalidCRC",
            pnglang::InvalidCRC, 2 },
        { "2 MiB of text cut short", largeTextCutShort, "EPngInvalidCRC", pnglang::InvalidCRC, 1 },
        { "image data ends before the last row", Join({ Signature(), GreyHeader(), ImageData(halfData), End() }),
            "EPNGMissingMultipleIDAT", pnglang::MissingMultipleIDAT, 2 },
        { "corrupt compressed data", Join({ Signature(), GreyHeader(), ImageData(corruptData), End() }),
            "EPNGZLIBError",
            "Could not decompress the image because it contains invalid compressed data.\r\n Description: data error "
            "(-3)",
            2 },
    };
}

} // namespace

// Load hands back the error together with the picture, so the object can still be examined after
// the failure.
TEST(PngReadLoop, FailuresRaiseTheirClassWithTheExactTextAndKeepWhatWasRead)
{
    for (const FailureCase& c : FailureCases()) {
        SCOPED_TRACE(c.Name);
        LoadResult result = Load(c.File);
        EXPECT_EQ(result.ErrorClass, c.ErrorClass);
        EXPECT_EQ(result.Error, c.Message);
        EXPECT_EQ(result.Picture->ChunkList.Count(), c.ChunksAfter);
        // A failed load does not clear the picture: it counts as empty exactly when no chunk was
        // listed before the error.
        EXPECT_EQ(result.Picture->GetEmpty(), c.ChunksAfter == 0);
    }
}

TEST(PngReadLoop, UnknownCriticalChunkStaysInTheListUnread)
{
    LoadResult result = Load(Join({ Signature(), GreyHeader(), Chunk("ABCD", { 1, 2, 3 }), GreyData(), End() }));
    // Index 0 is IHDR, so index 1 is the refused chunk.
    const TChunk* last = result.Picture->ChunkList.Item(1);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->ClassType(), &TChunk::ClassInfo);
    EXPECT_EQ(std::string(last->ChunkType.begin(), last->ChunkType.end()), "ABCD");
    // The chunk carried three bytes, but the refusal comes before its payload is stored.
    EXPECT_EQ(last->PayloadSize(), 0u);
}

// Skipped chunks are not checked either: cHRM and the second IDAT both have wrong CRCs, and the
// second IDAT's data is not a zlib stream, yet the load must succeed.
TEST(PngReadLoop, SkipsChromaticityAndLaterImageDataAndKeepsUnknownAncillaryChunks)
{
    const Bytes file = Join({ Signature(), GreyHeader(), Chunk("cHRM", { 1, 2, 3 }, 5), GreyData(),
        Chunk("prVt", { 7, 8, 9 }), Chunk("IDAT", { 1, 2, 3 }, 9), End(), Bytes { 1, 2, 3, 4, 5 } });
    // The stream is opened here instead of through Load, because its position after loading is
    // checked below.
    TBufferStream stream(file.data(), file.size());
    TPNGObject picture;
    picture.LoadFromStream(stream);
    // IHDR, the first IDAT, prVt and IEND; cHRM and the second IDAT leave no entry.
    ASSERT_EQ(picture.ChunkList.Count(), 4);
    EXPECT_EQ(picture.ChunkList.Item(1)->ClassType(), &TChunkIDAT::ClassInfo);
    const TChunk* unknown = picture.ChunkList.Item(2);
    EXPECT_EQ(unknown->ClassType(), &TChunk::ClassInfo);
    EXPECT_EQ(Bytes(unknown->Payload(), unknown->Payload() + unknown->PayloadSize()), (Bytes { 7, 8, 9 }));
    EXPECT_EQ(picture.ChunkList.Item(3)->ClassType(), &TChunkIEND::ClassInfo);
    // Nothing after the CRC of IEND is read.
    EXPECT_EQ(stream.Position(), static_cast<int64_t>(file.size() - 5));
    // The pixels come from the first IDAT; the later one did not disturb them.
    EXPECT_EQ(picture.GetPixel(1, 1), RGB(40, 40, 40));
}

// Without a header the size reads as 0, while the calls that need the header's contents throw.
// Code that may meet an empty picture has to ask HasHeader or GetEmpty first.
TEST(PngObject, NewObjectIsEmptyAndRefusesResizing)
{
    TPNGObject picture;
    EXPECT_TRUE(picture.GetEmpty());
    EXPECT_EQ(picture.GetWidth(), 0);
    EXPECT_EQ(picture.GetHeight(), 0);
    EXPECT_FALSE(picture.HasHeader());
    try {
        // Setting a width must throw; FAIL is reached, and ends the test, if it returns normally.
        picture.SetWidth(4);
        FAIL();
    } catch (const EPngError& e) {
        EXPECT_STREQ(e.what(), pnglang::CannotResize);
    }
    EXPECT_THROW(picture.HeaderChunk(), EPNGHeaderNotPresent);
    EXPECT_THROW(picture.TransparencyKind(), EPNGHeaderNotPresent);
    EXPECT_THROW(picture.GetPalette(), EPNGHeaderNotPresent);
}

// The lookup by extension depends on the module's registration having run before the tests.
TEST(PngModule, RegistersPngWithThePictureContainerAndChunkClassesByName)
{
    EXPECT_EQ(TPicture::FindGraphicClass("png"), &CreateGraphic<TPNGObject>);
    EXPECT_EQ(TypeName(&TChunkIHDR::ClassInfo), "IHDR");
    // The base class stands for chunks without a class of their own, so its registered name is
    // empty.
    EXPECT_EQ(TypeName(&TChunk::ClassInfo), "");
    TPNGObject picture;
    EXPECT_EQ(NewChunkFor(picture, { 'z', 'T', 'X', 't' })->ClassType(), &TChunkzTXt::ClassInfo);
    // Names are matched with their case: "idat" is not IDAT and falls back to the base class. The
    // read loop relies on this when it refuses a header named "ihdr".
    EXPECT_EQ(NewChunkFor(picture, { 'i', 'd', 'a', 't' })->ClassType(), &TChunk::ClassInfo);
    const auto chunk = NewChunkFor(picture, { 'I', 'E', 'N', 'D' });
    // The new chunk already carries its type name, before anything is read into it.
    EXPECT_EQ(chunk->ChunkType, (TChunkName { 'I', 'E', 'N', 'D' }));
    // The CRC register is continued uncomplemented: IEND's stored CRC is AE 42 60 82.
    const uint8_t iend[4] = { 'I', 'E', 'N', 'D' };
    // Feeding the name in two halves shows that the register can be passed from call to call. The
    // caller supplies the start value 0xFFFFFFFF and complements the result once, at the end;
    // complementing between the calls would give a different CRC.
    EXPECT_EQ(~UpdateCrc(UpdateCrc(0xFFFFFFFF, iend, 2), iend + 2, 2), 0xAE426082u);
}

TEST(PngObject, ItemOfClassFindsDerivedClassesAndCopyFromRefusesOtherClasses)
{
    // Keyword "k", its terminating zero, compression method 0, then a complete zlib stream that
    // inflates to nothing.
    const Bytes text = { 'k', 0, 0, 'x', 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01 };
    auto picture = LoadGood(File(GreyHeader(), Chunk("zTXt", text), GreyRows()));
    // No tEXt chunk is in the file. The zTXt chunk is found because its class derives from the
    // tEXt class.
    EXPECT_EQ(picture->ChunkList.ItemOfClass(&TChunktEXt::ClassInfo)->ClassType(), &TChunkzTXt::ClassInfo);
    TChunkPLTE palette(*picture);
    try {
        // Copying needs a compatible class: a palette chunk cannot take over a header chunk's
        // contents.
        palette.CopyFrom(picture->HeaderChunk());
        FAIL();
    } catch (const EPngError& e) {
        EXPECT_STREQ(e.what(), pnglang::NotCompatible);
    }
    // Assign copies every chunk with its class; the pixels travel with the header.
    TPNGObject copy;
    // The target starts without a header, so its size, chunks and pixels all have to come from the
    // source.
    copy.Assign(*picture);
    ASSERT_EQ(copy.ChunkList.Count(), picture->ChunkList.Count());
    EXPECT_EQ(copy.GetPixel(0, 1), RGB(30, 30, 30));
}

namespace {

struct HeaderCase {
    const char* Name;
    Bytes HeaderChunk;
    // Compared by its first character: an empty string means the header itself passes.
    const char* ErrorClass; // empty: accepted
};

// Builds an IHDR chunk of any payload length, which Header cannot do, with a CRC that matches. The
// length check is reached instead of the CRC check.
Bytes HeaderWithPayload(Bytes payload)
{
    return Chunk("IHDR", payload);
}

} // namespace

TEST(PngHeader, ValidationInOrder)
{
    // Header's last two arguments are interlace, then compression. The case with both wrong fixes
    // the order of the checks: compression is reported first. A side may be 65535 at most, and a
    // zero width passes the size limit but fails as an out-of-memory error.
    const std::vector<HeaderCase> cases = {
        { "12-byte payload", HeaderWithPayload({ 0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0 }), "EPngInvalidIHDR" },
        { "width 65536", Header(65536, 1, 8, 0), "EPNGSizeExceeds" },
        { "width 2^31", Header(0x80000000u, 1, 8, 0), "EPNGSizeExceeds" },
        { "width 65535, height 1", Header(65535, 1, 8, 0), "" },
        { "compression 1 before interlace 2", Header(1, 1, 8, 0, 2, 1), "EPNGUnknownCompression" },
        { "interlace 2", Header(1, 1, 8, 0, 2), "EPNGUnknownInterlace" },
        { "colour type 1", Header(1, 1, 8, 1), "EPngInvalidIHDR" },
        { "colour type 5", Header(1, 1, 8, 5), "EPngInvalidIHDR" },
        { "palette of 16 bits", Header(1, 1, 16, 3), "EPngInvalidIHDR" },
        { "RGB of 4 bits", Header(1, 1, 4, 2), "EPngInvalidIHDR" },
        { "grey of 3 bits", Header(1, 1, 3, 0), "EPngInvalidIHDR" },
        { "zero width", Header(0, 1, 8, 0), "EPNGOutMemory" },
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // There is no image data in these files, so an accepted header still ends in an error,
        // EPNGNoImageData. Any other class comes from the header's own validation.
        LoadResult result = Load(Join({ Signature(), c.HeaderChunk, End() }));
        EXPECT_EQ(result.ErrorClass, *c.ErrorClass ? c.ErrorClass : "EPNGNoImageData");
        // The header chunk stays in the list even when it was refused; the next check dereferences
        // it, so the test stops here if it is missing.
        ASSERT_TRUE(result.Picture->HasHeader());
        // A refused header keeps no buffers.
        EXPECT_EQ(result.Picture->HeaderChunk().Pixels() != nullptr, *c.ErrorClass == 0);
    }
}

// The bitmap's depth can differ from the file's: 2-bit samples are stored in 4 bits, 16-bit
// samples in 8, and alpha goes to a plane of its own instead of into the pixels.
TEST(PngHeader, StoredLayoutAndGreyRamp)
{
    struct LayoutCase {
        uint32_t Width;
        uint8_t Depth, ColorType;
        uint16_t Bits;
        // Rows are padded to a multiple of four bytes: 9 pixels of 4 bits are 36 bits, which need
        // 5 bytes and take 8; 2 pixels of 24 bits are 6 bytes and also take 8.
        int32_t RowSize;
        // Paletted is true for grey as well, because grey is stored as indices into a ramp of
        // colours.
        bool Paletted, Alpha;
    };
    const LayoutCase cases[] = {
        { 5, 1, 0, 1, 4, true, false },
        { 9, 2, 0, 4, 8, true, false },
        { 3, 16, 0, 8, 4, true, false },
        { 3, 2, 3, 4, 4, true, false },
        { 3, 16, 4, 8, 4, true, true },
        { 1, 8, 2, 24, 4, false, false },
        { 2, 16, 6, 24, 8, false, true },
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "colour type " << int(c.ColorType) << " depth " << int(c.Depth));
        const int32_t rowBytes = FilteredRowSize(c.ColorType, c.Depth, c.Width);
        // Colour type 3 gets a palette of four black entries, as many as a 2-bit index can reach.
        auto picture = LoadGood(File(Header(c.Width, 1, c.Depth, c.ColorType),
            c.ColorType == 3 ? Chunk("PLTE", Bytes(12, 0)) : Bytes {}, Unfiltered({ Bytes(size_t(rowBytes), 0) })));
        const TChunkIHDR& header = picture->HeaderChunk();
        EXPECT_EQ(uint16_t { header.DibInfo.Header.biBitCount }, c.Bits);
        EXPECT_EQ(header.DibRowSize, c.RowSize);
        EXPECT_EQ(header.Paletted, c.Paletted);
        EXPECT_EQ(header.AlphaPlane() != nullptr, c.Alpha);
        // In a Windows bitmap header a positive height means that the rows are stored bottom-up.
        EXPECT_EQ(int32_t { header.DibInfo.Header.biHeight }, 1);
    }
    // Two-bit grey keeps 16 ramp entries: entry k is grey 17 k.
    auto picture = LoadGood(File(Header(4, 1, 2, 0), {}, Unfiltered({ { 0 } })));
    // 5 × 17 = 85, a third of full intensity, which is the grey of 2-bit sample 1.
    EXPECT_EQ(picture->HeaderChunk().DibInfo.Colors[5].rgbRed, 85);
    EXPECT_EQ(picture->HeaderChunk().DibInfo.Colors[15].rgbGreen, 255);
}

// 768 bytes are 256 entries, the most an 8-bit index can address. 771 is a multiple of three but
// one entry too many; 770 is too long and not a multiple of three.
TEST(PngPalette, LengthsAndEntries)
{
    struct PaletteCase {
        size_t Length;
        const char* ErrorClass;
    };
    for (const PaletteCase& c : { PaletteCase { 0, "" }, PaletteCase { 768, "" },
             PaletteCase { 771, "EPNGInvalidPalette" }, PaletteCase { 770, "EPNGInvalidPalette" } }) {
        SCOPED_TRACE(c.Length);
        // The length 0 case also shows that indices are not checked on loading: pixel index 0 has
        // no entry, and the picture still loads.
        LoadResult result = Load(File(Header(1, 1, 8, 3), Chunk("PLTE", Bytes(c.Length, 7)), Unfiltered({ { 0 } })));
        EXPECT_EQ(result.ErrorClass, c.ErrorClass);
        if (!*c.ErrorClass) {
            EXPECT_EQ(result.Picture->ChunkList.ItemOf<TChunkPLTE>()->EntryCount, int32_t(c.Length / 3));
        }
    }
    auto picture = LoadGood(File(Header(1, 1, 8, 3), Chunk("PLTE", { 1, 2, 3, 4, 5, 6 }), Unfiltered({ { 1 } })));
    const auto* palette = picture->ChunkList.ItemOf<TChunkPLTE>();
    // The entry holds red in the high byte, as 0xRRGGBB, whereas RGB(4, 5, 6) is 0x060504. The two
    // forms must be converted, not compared or assigned directly.
    EXPECT_EQ(palette->PaletteEntry(1), 0x00040506u);
    try {
        // Two entries make 0 and 1 the valid indices; 2 is the first one past the end and must
        // throw.
        palette->PaletteEntry(2);
        FAIL();
    } catch (const EPngError& e) {
        EXPECT_STREQ(e.what(), pnglang::UnknownPaletteEntry);
    }
    EXPECT_EQ(picture->GetPixel(0, 0), RGB(4, 5, 6));
}

// A palette is keyed when a single entry has alpha 0 and the others are opaque. Two transparent
// entries or a partly transparent one need blending per pixel, since one key colour cannot express
// them.
TEST(PngTransparency, KeyAndModeByColourType)
{
    const Bytes palette = Chunk("PLTE", { 10, 20, 30, 40, 50, 60, 70, 80, 90 });
    struct KeyCase {
        const char* Name;
        Bytes File;
        TTransparencyKind Kind;
        // For a picture blended per pixel, 0 here means that the key is not checked.
        TColor Key;
    };
    // Worked keys for low depths: 0x0010 at 4 bits keeps the low four bits, 0, and shows black;
    // 0x0011 keeps 1 and shows 17; 0x00FF at 1 bit keeps 1 and shows 255.
    const std::vector<KeyCase> cases = {
        { "grey key 00 80", File(Header(1, 1, 8, 0), Chunk("tRNS", { 0, 0x80 }), Unfiltered({ { 1 } })),
            TTransparencyKind::ColorKey, RGB(128, 128, 128) },
        { "palette 255 0 255",
            File(Header(1, 1, 8, 3), Join({ palette, Chunk("tRNS", { 255, 0, 255 }) }), Unfiltered({ { 1 } })),
            TTransparencyKind::ColorKey, RGB(40, 50, 60) },
        // One translucent entry cannot be keyed: it is blended.
        { "palette 128", File(Header(1, 1, 8, 3), Join({ palette, Chunk("tRNS", { 128 }) }), Unfiltered({ { 1 } })),
            TTransparencyKind::PerPixel, 0 },
        { "palette 0 0", File(Header(1, 1, 8, 3), Join({ palette, Chunk("tRNS", { 0, 0 }) }), Unfiltered({ { 1 } })),
            TTransparencyKind::PerPixel, RGB(10, 20, 30) },
        { "palette without PLTE", File(Header(1, 1, 8, 3), Chunk("tRNS", { 255, 0 }), Unfiltered({ { 1 } })),
            TTransparencyKind::ColorKey, 0 },
        { "palette without tRNS", File(Header(1, 1, 8, 3), palette, Unfiltered({ { 1 } })), TTransparencyKind::Opaque,
            0 },
        // Keys beyond the bit depth's range go by the sample's low byte, and below 8 bits by the
        // sample's own bits of it, shown as that sample is displayed.
        { "4-bit grey key 0x0010", File(Header(1, 1, 4, 0), Chunk("tRNS", { 0, 16 }), Unfiltered({ { 0 } })),
            TTransparencyKind::ColorKey, RGB(0, 0, 0) },
        { "4-bit grey key 0x0011", File(Header(1, 1, 4, 0), Chunk("tRNS", { 0, 0x11 }), Unfiltered({ { 0 } })),
            TTransparencyKind::ColorKey, RGB(17, 17, 17) },
        { "1-bit grey key 0x00FF", File(Header(1, 1, 1, 0), Chunk("tRNS", { 0, 0xFF }), Unfiltered({ { 0 } })),
            TTransparencyKind::ColorKey, RGB(255, 255, 255) },
        { "8-bit grey key 0x0180", File(Header(1, 1, 8, 0), Chunk("tRNS", { 1, 0x80 }), Unfiltered({ { 0 } })),
            TTransparencyKind::ColorKey, RGB(128, 128, 128) },
        { "RGB key 0x100 0 0xFF",
            File(Header(1, 1, 8, 2), Chunk("tRNS", { 1, 0, 0, 0, 0, 0xFF }), Unfiltered({ { 0, 0, 0 } })),
            TTransparencyKind::ColorKey, RGB(0, 0, 255) },
        // A 16-bit key after the image data was not there to match the samples: it keys by the
        // low bytes as the others do.
        { "16-bit grey key after IDAT",
            Join({ Signature(), Header(1, 1, 16, 0), ImageData(Compress(Unfiltered({ { 0x12, 0x34 } }))),
                Chunk("tRNS", { 0x12, 0x34 }), End() }),
            TTransparencyKind::ColorKey, RGB(0x34, 0x34, 0x34) },
        { "16-bit RGB key after IDAT",
            Join({ Signature(), Header(1, 1, 16, 2), ImageData(Compress(Unfiltered({ Bytes(6, 0) }))),
                Chunk("tRNS", { 0, 1, 0, 2, 0, 3 }), End() }),
            TTransparencyKind::ColorKey, RGB(1, 2, 3) },
        { "grey alpha", File(Header(1, 1, 8, 4), {}, Unfiltered({ { 1, 2 } })), TTransparencyKind::PerPixel, 0 },
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.Name);
        auto picture = LoadGood(c.File);
        EXPECT_EQ(picture->TransparencyKind(), c.Kind);
        EXPECT_EQ(picture->GetTransparent(), c.Kind != TTransparencyKind::Opaque);
        // The second condition brings in the "palette 0 0" case, whose kind is PerPixel but whose
        // key must still be the first transparent entry's colour.
        if (c.Kind == TTransparencyKind::ColorKey || c.Key != 0) {
            EXPECT_EQ(picture->KeyColor(), c.Key);
        }
    }
    // 257 alpha values are one more than a palette can have entries; the error is the palette's
    // own class.
    LoadResult tooLong = Load(File(Header(1, 1, 8, 3), Chunk("tRNS", Bytes(257, 0)), Unfiltered({ { 0 } })));
    EXPECT_EQ(tooLong.ErrorClass, "EPNGInvalidPalette");
    // The alpha-0 entry lies beyond the palette's three entries: asking for the key (as drawing
    // does) is refused.
    auto beyond = LoadGood(
        File(Header(1, 1, 8, 3), Join({ palette, Chunk("tRNS", { 255, 255, 255, 0 }) }), Unfiltered({ { 1 } })));
    // The kind follows from the alpha values alone, so the missing entry is not noticed until its
    // colour is looked up.
    EXPECT_EQ(beyond->TransparencyKind(), TTransparencyKind::ColorKey);
    try {
        beyond->KeyColor();
        ADD_FAILURE() << "the key colour of a missing palette entry";
    } catch (const EPngError& e) {
        EXPECT_STREQ(e.what(), pnglang::UnknownPaletteEntry);
    }
}

TEST(PngTransparency, KeyIsTheDisplayedColourOfTheKeySample)
{
    // Four-bit grey: the key sample 3 shows as ramp entry 3, grey 51.
    auto grey4 = LoadGood(File(Header(2, 1, 4, 0), Chunk("tRNS", { 0, 3 }), Unfiltered({ { 0x3F } })));
    // 0x3F holds the samples 3 and 15, so the first pixel is the key sample, and 3 × 17 = 51. Key
    // and pixel must agree exactly, or the keyed pixels would be drawn.
    EXPECT_EQ(grey4->KeyColor(), RGB(51, 51, 51));
    EXPECT_EQ(grey4->GetPixel(0, 0), RGB(51, 51, 51));
    // Two-bit grey: sample 2 shows as 170.
    auto grey2 = LoadGood(File(Header(4, 1, 2, 0), Chunk("tRNS", { 0, 2 }), Unfiltered({ { 0xE4 } })));
    EXPECT_EQ(grey2->KeyColor(), RGB(170, 170, 170));
    // 0xE4 is 11 10 01 00 in binary, the samples 3, 2, 1, 0 from left to right; x = 1 is therefore
    // sample 2, and 2 × 85 = 170.
    EXPECT_EQ(grey2->GetPixel(1, 0), RGB(170, 170, 170));
    // RGB with gamma 1.0: the key goes through the gamma table as the stored pixels do.
    Bytes gamma;
    PutBigEndian32(gamma, 100000);
    auto rgb = LoadGood(File(Header(1, 1, 8, 2), Join({ Chunk("gAMA", gamma), Chunk("tRNS", { 0, 1, 0, 64, 0, 128 }) }),
        Unfiltered({ { 1, 64, 128 } })));
    // A key left at RGB(1, 64, 128) would match no pixel, because the stored pixel has already
    // been through the table.
    EXPECT_EQ(rgb->KeyColor(), RGB(21, 136, 186));
    EXPECT_EQ(rgb->GetPixel(0, 0), RGB(21, 136, 186));
}

// The chunk holds gamma times 100000. The expected values fit 255 × (s / 255)^(1 / (2.2 × gamma)):
// for gamma 1.0 and sample 64 that is about 136. With 45455 the exponent is practically 1 and the
// samples stay as they are, as they do for a stored 0.
TEST(PngGamma, TableFromTheGammaChunk)
{
    struct GammaCase {
        Bytes Payload;
        uint8_t Expected[3]; // samples 1, 64, 128
    };
    Bytes one, common;
    PutBigEndian32(one, 100000);
    PutBigEndian32(common, 45455);
    const GammaCase cases[] = {
        { one, { 21, 136, 186 } },
        { common, { 1, 64, 128 } },
        { { 0, 0, 0, 0 }, { 1, 64, 128 } },
        // A payload that is not 4 bytes counts as value 1: every sample below 255 becomes 0.
        { { 1, 2, 3 }, { 0, 0, 0 } },
    };
    for (const GammaCase& c : cases) {
        auto picture = LoadGood(File(Header(1, 1, 8, 2), Chunk("gAMA", c.Payload), Unfiltered({ { 1, 64, 128 } })));
        EXPECT_EQ(picture->GammaLut[1], c.Expected[0]);
        EXPECT_EQ(picture->GammaLut[64], c.Expected[1]);
        EXPECT_EQ(picture->GammaLut[128], c.Expected[2]);
        // Full intensity stays full whatever the gamma; the sample just below it follows the
        // other samples (0 for the 3-byte payload's value 1).
        EXPECT_EQ(picture->GammaLut[255], 255);
        // Sample 128 is 0 only in the 3-byte case, so this asks for 254 to be 0 there and above 0
        // elsewhere.
        EXPECT_EQ(picture->GammaLut[254] == 0, c.Expected[2] == 0);
        EXPECT_EQ(picture->GetPixel(0, 0), RGB(c.Expected[0], c.Expected[1], c.Expected[2]));
    }
}

TEST(PngText, TextTimeAndCompressedText)
{
    const Bytes text = { 'T', 'i', 't', 'l', 'e', 0, 'A', 'b', 'c' };
    // A keyword, its terminating zero and compression method 0; the zlib stream is appended below.
    Bytes compressed = { 'K', 'e', 'y', 0, 0 };
    const Bytes deflated = Compress({ 'H', 'e', 'l', 'l', 'o' });
    compressed.insert(compressed.end(), deflated.begin(), deflated.end());
    // Method 1 is not known, so the bytes after it are not inflated: the keyword is kept, the text
    // stays empty and the load goes on.
    const Bytes unknownMethod = { 'K', 0, 1, 'x', 'y' };
    auto picture = LoadGood(File(GreyHeader(),
        Join({ Chunk("tEXt", text), Chunk("zTXt", compressed), Chunk("zTXt", unknownMethod),
            Chunk("tIME", { 0x07, 0xE9, 12, 22, 6, 30, 59 }) }),
        GreyRows()));
    // The casts are unchecked and rely on the order of the chunks in the file, with IHDR at index
    // 0. Reading a zTXt chunk through the tEXt class works because it derives from it.
    const auto* plain = static_cast<const TChunktEXt*>(picture->ChunkList.Item(1));
    EXPECT_EQ(plain->Keyword, "Title");
    EXPECT_EQ(plain->Text, "Abc");
    const auto* zipped = static_cast<const TChunktEXt*>(picture->ChunkList.Item(2));
    EXPECT_EQ(zipped->Keyword, "Key");
    EXPECT_EQ(zipped->Text, "Hello");
    const auto* other = static_cast<const TChunktEXt*>(picture->ChunkList.Item(3));
    EXPECT_EQ(other->Keyword, "K");
    EXPECT_EQ(other->Text, "");
    const auto* time = picture->ChunkList.ItemOf<TChunktIME>();
    // The year is two bytes, high byte first: 7 × 256 + 233 = 2025. Month, day, hour, minute and
    // second follow in one byte each.
    EXPECT_EQ(time->Year, 2025);
    EXPECT_EQ(time->Day, 22);
    EXPECT_EQ(time->Second, 59);
}
