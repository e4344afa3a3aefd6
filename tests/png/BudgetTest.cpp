// One picture's memory: the pixels, alpha plane, drawing buffer, work rows and text are counted
// before they are allocated; text past its caps is passed over, not fatal.
#include "png/pnglang.h"
#include "tests/png/PngTestSupport.h"

using namespace pngtest;

TEST(PngBudget, PicturesTooLargeForOnePictureFailBeforeAllocating)
{
    struct Case {
        const char* Name;
        uint32_t Width, Height;
        uint8_t Depth, ColorType;
        bool Fits;
    };
    const Case cases[] = {
        // 8000 x 8000 RGBA: 192 MB of pixels, 64 MB of alpha and a 256 MB drawing buffer.
        { "8000x8000 RGBA", 8000, 8000, 8, 6, false },
        { "65535x65535 grey", 65535, 65535, 8, 0, false },
        { "8000x8000 RGB", 8000, 8000, 8, 2, true },
        { "4000x4000 RGBA", 4000, 4000, 8, 6, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TPNGObject picture;
        // Only the header: the budget decides before the image buffers exist.
        const Bytes file = Join({ Signature(), Header(c.Width, c.Height, c.Depth, c.ColorType) });
        TBufferStream stream(file.data(), file.size());
        try {
            picture.LoadFromStream(stream);
            ADD_FAILURE() << "a file without image data loaded";
        } catch (const EInvalidGraphic& e) {
            EXPECT_FALSE(c.Fits);
            EXPECT_STREQ(e.what(), SPictureTooLarge);
            EXPECT_EQ(picture.HeaderChunk().Pixels(), nullptr);
            EXPECT_LE(picture.Budget.Used, PictureMemoryBudget);
        } catch (const EPngUnexpectedEnd&) {
            EXPECT_TRUE(c.Fits);
            EXPECT_NE(picture.HeaderChunk().Pixels(), nullptr);
        }
    }
    // The work rows and payloads count too: with no budget at all even a tiny picture fails.
    TPNGObject tight;
    tight.Budget.Limit = 0;
    const Bytes small = File(Header(2, 2, 8, 0), {}, Unfiltered({ { 1, 2 }, { 3, 4 } }));
    TBufferStream stream(small.data(), small.size());
    EXPECT_THROW(tight.LoadFromStream(stream), EInvalidGraphic);
}

TEST(PngBudget, TextPastItsCapsIsPassedOverAndThePictureLoads)
{
    const Bytes rows = Unfiltered({ { 7 } });
    const auto keyword = [](const char* k) { return Bytes(k, k + std::strlen(k) + 1); };
    // 100 MB of zeros inflate from about 100 KB.
    const Bytes ztxt = Join({ keyword("Comment"), Bytes { 0 }, CompressZeros(100u << 20) });
    const Bytes bigText = Join({ keyword("Title"), Bytes((1u << 20) + 1, 'x') });
    const Bytes smallText = Join({ keyword("Author"), Bytes { 'A', 'b', 'c' } });
    auto picture = LoadGood(File(Header(1, 1, 8, 0),
        Join({ Chunk("zTXt", ztxt), Chunk("tEXt", bigText), Chunk("iTXt", bigText), Chunk("tEXt", smallText) }), rows));
    ASSERT_TRUE(picture->HasHeader());
    EXPECT_EQ(picture->GetPixel(0, 0), RGB(7, 7, 7));
    // The zTXt chunk stays, its text dropped; the large tEXt and iTXt are not in the list.
    const auto* compressed = picture->ChunkList.ItemOf<TChunkzTXt>();
    ASSERT_NE(compressed, nullptr);
    EXPECT_EQ(compressed->Keyword, "Comment");
    EXPECT_EQ(compressed->Text, "");
    int texts = 0;
    for (int32_t i = 0; i < picture->ChunkList.Count(); ++i) {
        const TChunk* chunk = picture->ChunkList.Item(i);
        if (std::memcmp(chunk->ChunkType.data(), "tEXt", 4) == 0
            || std::memcmp(chunk->ChunkType.data(), "iTXt", 4) == 0) {
            ++texts;
            EXPECT_EQ(static_cast<const TChunktEXt*>(chunk)->Text, "Abc");
        }
    }
    EXPECT_EQ(texts, 1);
    EXPECT_LT(picture->Budget.Used, uint64_t { 4 } << 20);
    // Many text chunks of less than the cap each stop at the total.
    Bytes many;
    const Bytes piece = Join({ keyword("Note"), Bytes(900000, 'n') });
    for (int i = 0; i < 8; ++i)
        many = Join({ many, Chunk("tEXt", piece) });
    auto noted = LoadGood(File(Header(1, 1, 8, 0), many, rows));
    EXPECT_LE(noted->TextBytes, uint64_t { 4 } << 20);
    EXPECT_EQ(noted->ChunkList.Count(), 3 + 4); // IHDR, four notes, IDAT, IEND
}
