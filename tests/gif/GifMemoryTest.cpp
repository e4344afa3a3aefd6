// One picture's memory: what a GIF's frames, indices, texts and work buffers may take, charged
// before they are allocated, and the kept blocks that spare the next frames fresh memory.
#include "gif/GIFImage.h"
#include "tests/gif/GifBuilder.h"
#include "tests/gif/HostileGifs.h"
#include <algorithm>
#include <gtest/gtest.h>

using namespace gifbuild;

namespace {

struct TOutcome {
    std::string Error;
    int Frames = 0;
};

TOutcome LoadWithin(TGIFImage& image, const std::vector<uint8_t>& bytes)
{
    TMemoryStream stream(bytes);
    TOutcome outcome;
    try {
        image.LoadFromStream(stream);
    } catch (const GIFException& error) {
        outcome.Error = error.Message();
    }
    outcome.Frames = image.FrameCount();
    return outcome;
}

// A frame of width x height with the given pixels, its image data as an encoder writes it.
std::vector<uint8_t> Frames(int count, int width, int height, const ImageOptions& options = {})
{
    GifBuilder out;
    out.Header(width, height, 4);
    for (int i = 0; i < count; ++i)
        out.Image(width, height, TestPixels(width, height, 4), options);
    return out.Trailer().Bytes;
}

} // namespace

TEST(GifMemory, HostileFilesFailBeforeTheirMemoryIsTaken)
{
    // The default budget. The largest frame would ask for 4 GiB at once: the load refuses it before
    // asking (the address sanitizer would abort such a request). Of 1.5 GB of frames, those that
    // fit are kept, with room left to draw the first.
    struct Case {
        const char* Name;
        std::vector<uint8_t> Bytes;
        int MinFrames;
        int MaxFrames;
        const char* Error;
    };
    const Case cases[] = {
        { "6 000 frames of 512 x 512", hostile::ManyLargeFrames(), 900, 1024, "" },
        { "one frame of 65535 x 65535", hostile::LargestFrame(), 0, 0, SPictureTooLarge },
        { "interlaced 65535 x 65535", hostile::EmptyFrames(1, 65535, 65535, true), 0, 0, SPictureTooLarge },
    };
    for (const Case& c : cases) {
        TGIFImage image;
        const TOutcome outcome = LoadWithin(image, c.Bytes);
        EXPECT_EQ(outcome.Error, c.Error) << c.Name;
        EXPECT_GE(outcome.Frames, c.MinFrames) << c.Name;
        EXPECT_LE(outcome.Frames, c.MaxFrames) << c.Name;
        EXPECT_LE(image.Budget.Used, PictureMemoryBudget) << c.Name;
        if (outcome.Frames > 0) {
            EXPECT_GE(image.Budget.Limit - image.Budget.Used, FrameBitmapWorkBytes(512, 512, true)) << c.Name;
        }
    }
}

TEST(GifMemory, EveryPartOfAPictureCountsAgainstItsBudget)
{
    const int w = 40, h = 30;
    const uint64_t frame = FrameOverheadBytes + uint64_t(w) * h;
    ImageOptions interlaced;
    interlaced.Interlaced = true;
    const std::string comment(1000, 'c'); // four sub-blocks of at most 255 bytes
    const uint64_t text = ExtensionOverheadBytes + 4 * SubBlockOverheadBytes + comment.size();
    GifBuilder commented;
    commented.Header(w, h, 4).Comment(comment).Image(w, h, TestPixels(w, h, 4)).Trailer();

    struct Case {
        const char* Name;
        std::vector<uint8_t> Bytes;
        uint64_t Needs; // the smallest budget that loads the file whole
        int FramesShort; // the frames kept when the budget is one byte short
        const char* ErrorShort;
    };
    const Case cases[] = {
        // The third frame left unread, and the second, which leaves no room to draw the first.
        { "three frames", Frames(3, w, h), 3 * frame, 1, "" },
        { "a comment before the frame", commented.Bytes, frame + text, 0, SPictureTooLarge },
        // The scratch frame of an interlaced frame is no requirement: without room for it the rows
        // are decoded in place.
        { "an interlaced frame", Frames(1, w, h, interlaced), frame, 0, SPictureTooLarge },
    };
    for (const Case& c : cases) {
        TGIFImage whole;
        whole.Budget.Limit = c.Needs;
        const TOutcome loaded = LoadWithin(whole, c.Bytes);
        EXPECT_EQ(loaded.Error, "") << c.Name;
        EXPECT_EQ(whole.Budget.Used, c.Needs) << c.Name;

        TGIFImage shortOfOne;
        shortOfOne.Budget.Limit = c.Needs - 1;
        const TOutcome refused = LoadWithin(shortOfOne, c.Bytes);
        EXPECT_EQ(refused.Error, c.ErrorShort) << c.Name;
        EXPECT_EQ(refused.Frames, c.FramesShort) << c.Name;
    }

    // With and without room for the scratch frame, an interlaced frame decodes to the same rows.
    TGIFImage roomy;
    TGIFImage tight;
    tight.Budget.Limit = frame;
    const std::vector<uint8_t> bytes = Frames(1, w, h, interlaced);
    ASSERT_EQ(LoadWithin(roomy, bytes).Error, "");
    ASSERT_EQ(LoadWithin(tight, bytes).Error, "");
    const TGIFSubImage& a = *roomy.Frame(0);
    const TGIFSubImage& b = *tight.Frame(0);
    EXPECT_EQ(std::vector<uint8_t>(a.Indices.get(), a.Indices.get() + a.IndexCount),
        std::vector<uint8_t>(b.Indices.get(), b.Indices.get() + b.IndexCount));
    EXPECT_EQ(std::vector<uint8_t>(a.Indices.get(), a.Indices.get() + a.IndexCount), TestPixels(w, h, 4));
}

TEST(GifMemory, ABudgetIsGivenBackWithWhatItPaidFor)
{
    TGIFImage image;
    const std::vector<uint8_t> bytes = Frames(2, 32, 8);
    ASSERT_EQ(LoadWithin(image, bytes).Error, "");
    const uint64_t used = image.Budget.Used;
    EXPECT_EQ(used, 2 * (FrameOverheadBytes + 32 * 8));
    // A second load replaces the first and pays only for itself.
    ASSERT_EQ(LoadWithin(image, bytes).Error, "");
    EXPECT_EQ(image.Budget.Used, used);
    // Indices reallocated by editing are paid for once.
    image.Frame(0)->SetBounds(0, 0, 16, 8);
    EXPECT_EQ(image.Budget.Used, used - 16 * 8);
    image.ResetImage();
    EXPECT_EQ(image.Budget.Used, 0u);
    EXPECT_EQ(image.Budget.Limit, PictureMemoryBudget);
}

TEST(GifMemory, LargeBlocksAreKeptForTheNextFrames)
{
    FreeKeptPixelBuffers();
    const uint8_t* first = nullptr;
    {
        TGIFPixelBuffer block = NewPixelBuffer(256 << 10);
        first = block.get();
    }
    // Kept whole, in 64 KiB steps.
    EXPECT_GE(KeptPixelBufferBytes(), size_t(256) << 10);
    EXPECT_LT(KeptPixelBufferBytes(), size_t(320) << 10);
    {
        // A block of nearly the same size takes the kept one; a much smaller one does not.
        TGIFPixelBuffer small = NewPixelBuffer(64 << 10);
        EXPECT_NE(small.get(), first);
        TGIFPixelBuffer block = NewPixelBuffer(200 << 10);
        EXPECT_EQ(block.get(), first);
    }
    // Small blocks go back to the heap; the kept ones never pass 16 MiB.
    const size_t kept = KeptPixelBufferBytes();
    {
        TGIFPixelBuffer small = NewPixelBuffer(1000);
    }
    EXPECT_EQ(KeptPixelBufferBytes(), kept);
    {
        std::vector<TGIFPixelBuffer> blocks;
        for (int i = 0; i < 40; ++i)
            blocks.push_back(NewPixelBuffer(1 << 20));
    }
    EXPECT_LE(KeptPixelBufferBytes(), size_t(16) << 20);
    EXPECT_GE(KeptPixelBufferBytes(), size_t(15) << 20);
    FreeKeptPixelBuffers();
    EXPECT_EQ(KeptPixelBufferBytes(), 0u);
}

// Frames after the first that the budget cannot hold are left unread, as those of a file cut
// short: the frames that fit stay, as many as leave room to build the first frame's bitmap, and
// what is kept is paid for exactly.
TEST(GifMemory, LaterFramesBeyondTheBudgetAreLeftUnread)
{
    const int w = 100, h = 80;
    const uint64_t frame = FrameOverheadBytes + uint64_t(w) * h;
    const uint64_t draw = FrameBitmapWorkBytes(w, h, true);
    for (const uint64_t limit : { 10 * frame, 10 * frame + draw, 10 * frame + draw - 1, frame + draw - 1 }) {
        TGIFImage image;
        image.Budget.Limit = limit;
        const TOutcome outcome = LoadWithin(image, Frames(40, w, h));
        EXPECT_EQ(outcome.Error, "") << limit;
        const uint64_t kept = std::max<uint64_t>(1, std::min<uint64_t>(40, (limit - std::min(limit, draw)) / frame));
        EXPECT_EQ(static_cast<uint64_t>(outcome.Frames), kept) << limit;
        EXPECT_EQ(image.Budget.Used, kept * frame) << limit;
        const TGIFSubImage& first = *image.Frame(0);
        EXPECT_EQ(
            std::vector<uint8_t>(first.Indices.get(), first.Indices.get() + first.IndexCount), TestPixels(w, h, 4));
    }
}
