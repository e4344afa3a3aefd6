// Loading: the block stream, the extensions, the warnings and the LZW decoder, on fixtures that
// the builder makes.
#include "gif/GIFImage.h"
#include "tests/gif/GifBuilder.h"
#include "tests/gif/LzwReference.h"
#include <gtest/gtest.h>

using namespace gifbuild;

namespace {

// One call of the warning handler. Sender serves for comparing addresses only, since the object
// behind it may be gone by the time a test looks; whatever needs the live object, such as
// FromTrailer, is worked out inside the handler.
struct Warning {
    TGIFPersistent* Sender;
    bool FromTrailer; // the trailer is gone once loading ends
    int Severity;
    std::string Message;
};

// The outcome of a load: the image, the warnings in the order they came, and the error text, which
// is empty when loading succeeded.
struct Loaded {
    std::unique_ptr<TGIFImage> Image = std::make_unique<TGIFImage>();
    // Shared with the handler, so a moved result still collects.
    std::shared_ptr<std::vector<Warning>> Log = std::make_shared<std::vector<Warning>>();
    const std::vector<Warning>& Warnings() const { return *Log; }
    std::string Error;
    // Stays -1 unless a GIFException ended the load.
    int64_t PositionAfterError = -1;

    std::vector<std::string> Messages() const
    {
        std::vector<std::string> texts;
        for (const auto& w : *Log)
            texts.push_back(w.Message);
        return texts;
    }
    int Count(const std::string& message) const
    {
        int n = 0;
        // The comparison yields 0 or 1, so n counts the exact matches.
        for (const auto& w : *Log)
            n += w.Message == message;
        return n;
    }
    TGIFSubImage& Frame(int i) const { return *Image->Frame(i); }
};

// Loads into an image that may already hold a picture. The log is not cleared, so after a second
// call it holds the warnings of both loads. Only GIFException becomes result.Error; any other
// exception reaches the test and fails it.
void LoadInto(Loaded& result, const std::vector<uint8_t>& bytes, int64_t startAt = 0)
{
    // The lambda holds its own reference to the log and none to result, which is what lets Load
    // return result by value while the image keeps this handler.
    result.Image->WarningHandler
        = [log = result.Log](TGIFPersistent& sender, int severity, const std::string& message) {
              log->push_back({ &sender, dynamic_cast<TGIFTrailer*>(&sender) != nullptr, severity, message });
          };
    TMemoryStream stream(bytes);
    stream.SetPosition(startAt);
    try {
        result.Image->LoadFromStream(stream);
    } catch (const GIFException& e) {
        result.Error = e.Message();
        // Read while the stream still exists, so that tests can check where a failed load left it.
        result.PositionAfterError = stream.Position();
    }
}

Loaded Load(const std::vector<uint8_t>& bytes)
{
    Loaded result;
    LoadInto(result, bytes);
    return result;
}

std::vector<uint8_t> FrameIndices(const TGIFSubImage& frame)
{
    return std::vector<uint8_t>(frame.Indices.get(), frame.Indices.get() + frame.IndexCount);
}

// Eight indices from 0 to 3, used as 4 x 2 or 8 x 1. They fit a minimum code size of 2, and the
// rows differ (0 1 2 3, then 3 2 1 0), so a swapped row shows up.
const std::vector<uint8_t> SmallPixels = { 0, 1, 2, 3, 3, 2, 1, 0 };

} // namespace

// ---- block stream ----

TEST(GifStream, HeaderOnlyIsAnEmptyGraphicOfTheScreenSize)
{
    // The stream ends right after the 13 bytes of signature and screen descriptor, without a
    // trailer, and this must not even cause a warning.
    auto loaded = Load(GifBuilder().Header(31, 17, 0).Bytes);
    EXPECT_EQ(loaded.Error, "");
    EXPECT_TRUE(loaded.Image->GetEmpty());
    EXPECT_EQ(loaded.Image->GetWidth(), 31);
    EXPECT_EQ(loaded.Image->GetHeight(), 17);
    EXPECT_TRUE(loaded.Warnings().empty());
}

// The letters GIF are accepted in either case and the version after them is not checked. Four
// foreign bytes in front are skipped, yet three make the load fail.
TEST(GifStream, Signatures)
{
    struct Case {
        std::vector<uint8_t> Prefix;
        std::string Signature;
        std::string Error;
    };
    const Case cases[] = {
        { {}, "GIF89a", "" },
        { {}, "gif87a", "" },
        { {}, "GiFxyz", "" },
        { { 1, 2, 3, 4 }, "GIF89a", "" },
        { { 1, 2, 3 }, "GIF89a", "Invalid GIF signature" },
        { {}, "\x89PNG\r\n", "Invalid GIF signature" },
    };
    for (const auto& c : cases) {
        // The 4 x 2 image is wider than the 2 x 2 screen, but its eight pixels must still come
        // back whole.
        auto bytes = GifBuilder().Raw(c.Prefix).Header(2, 2, 4, c.Signature).Image(4, 2, SmallPixels).Trailer().Bytes;
        auto loaded = Load(bytes);
        // substr(1) keeps the unprintable 0x89 of the PNG case out of the failure message.
        EXPECT_EQ(loaded.Error, c.Error) << c.Prefix.size() << " " << c.Signature.substr(1);
        if (c.Error.empty()) {
            ASSERT_EQ(loaded.Image->FrameCount(), 1);
            EXPECT_EQ(FrameIndices(loaded.Frame(0)), SmallPixels);
        }
    }
}

TEST(GifStream, TruncatedStructuresFailAndRestoreThePosition)
{
    // Layout by offset: signature 0 to 5, screen descriptor 6 to 12, global table of 4 x 3 bytes
    // 13 to 24, image descriptor 25 to 34, local table 35 to 46. The cuts at 3, 10, 20, 28 and 36
    // fall inside one part each, so they must move if the fixture changes.
    const auto full = GifBuilder().Header(4, 2, 4).Descriptor(0, 0, 4, 2, 4).Bytes;
    // Inside the signature, the screen descriptor, the global table, the image descriptor and the
    // local table.
    for (size_t cut : { size_t(3), size_t(10), size_t(20), size_t(28), size_t(36) }) {
        std::vector<uint8_t> bytes(full.begin(), full.begin() + static_cast<long>(cut));
        bytes.insert(bytes.begin(), { 7, 7, 7 }); // the load starts behind these
        Loaded loaded;
        LoadInto(loaded, bytes, 3);
        EXPECT_EQ(loaded.Error, "Premature end of data") << cut;
        // The load began at 3, so this tells restoring the start position apart from rewinding to
        // 0.
        EXPECT_EQ(loaded.PositionAfterError, 3) << cut;
    }
}

TEST(GifStream, ZeroBytesBetweenBlocksAreSkipped)
{
    auto loaded = Load(GifBuilder()
                           .Header(4, 2)
                           .Raw({ 0, 0, 0 })
                           .Image(4, 2, SmallPixels)
                           .Raw({ 0, 0 })
                           .Image(4, 2, SmallPixels)
                           .Raw({ 0 })
                           .Trailer()
                           .Bytes);
    EXPECT_EQ(loaded.Error, "");
    EXPECT_EQ(loaded.Image->FrameCount(), 2);
    EXPECT_TRUE(loaded.Warnings().empty());
}

// A width of 0 replaces both sides: the descriptor says 0 x 7 and the frame becomes 4 x 2, so the
// height of 7 is dropped as well.
TEST(GifStream, ZeroWidthFrameTakesTheScreenSize)
{
    // The image is put together by hand because the descriptor's size differs from that of the
    // coded pixels. The raw byte 2 has to agree with the MinCodeSize given to LzwEncode.
    auto bytes = GifBuilder()
                     .Header(4, 2)
                     .Descriptor(0, 0, 0, 7)
                     .Raw({ 2 })
                     .Raw(SubBlocks(LzwEncode(SmallPixels, { .MinCodeSize = 2 })))
                     .Trailer()
                     .Bytes;
    auto loaded = Load(bytes);
    ASSERT_EQ(loaded.Image->FrameCount(), 1);
    EXPECT_EQ(loaded.Frame(0).FrameWidth(), 4);
    EXPECT_EQ(loaded.Frame(0).FrameHeight(), 2);
    EXPECT_EQ(loaded.Messages(), std::vector<std::string> { "Image exceeds Logical Screen size" });
    EXPECT_EQ(loaded.Warnings()[0].Sender, &loaded.Frame(0));
    EXPECT_EQ(FrameIndices(loaded.Frame(0)), SmallPixels);
}

// Extensions belong to the frame that follows them. Here the trailer follows, so the comment ends
// up in a second frame that has no image.
TEST(GifStream, ExtensionsBeforeTheTrailerFormALastFrameWithoutData)
{
    auto loaded = Load(GifBuilder().Header(4, 2).Image(4, 2, SmallPixels).Comment("end").Trailer().Bytes);
    ASSERT_EQ(loaded.Image->FrameCount(), 2);
    EXPECT_FALSE(loaded.Frame(0).IsEmptyFrame());
    EXPECT_TRUE(loaded.Frame(1).IsEmptyFrame());
    EXPECT_EQ(loaded.Frame(1).ExtensionItems.ItemCount(), 1);
    EXPECT_TRUE(loaded.Warnings().empty());
}

TEST(GifStream, GarbageAfterAFrameStopsLoadingWithWarnings)
{
    // The 'x' stands where a block should start. The valid image behind it is not read, which is
    // why one frame is expected.
    auto loaded = Load(GifBuilder().Header(4, 2).Image(4, 2, SmallPixels).Raw({ 'x' }).Image(4, 2, SmallPixels).Bytes);
    EXPECT_EQ(loaded.Error, "");
    EXPECT_EQ(loaded.Image->FrameCount(), 1);
    // Fatal on a mismatch, because the checks below index both warnings.
    ASSERT_EQ(loaded.Messages(), (std::vector<std::string> { "Unknown GIF block type", "Invalid Image trailer" }));
    // Sender, severity and text reach the handler.
    EXPECT_EQ(loaded.Warnings()[0].Sender, &loaded.Image->Frames);
    EXPECT_EQ(loaded.Warnings()[0].Severity, 1);
    EXPECT_TRUE(loaded.Warnings()[1].FromTrailer);
}

// Loading again must drop the two old frames as well as the old global table: the second file has
// no table, so the entry count goes from 4 to 0.
TEST(GifStream, SecondLoadReplacesTheFrames)
{
    auto loaded = Load(GifBuilder().Header(4, 2).Image(4, 2, SmallPixels).Image(4, 2, SmallPixels).Trailer().Bytes);
    ASSERT_EQ(loaded.Image->FrameCount(), 2);
    LoadInto(loaded, GifBuilder().Header(8, 1, 0).Image(8, 1, SmallPixels).Trailer().Bytes);
    EXPECT_EQ(loaded.Image->FrameCount(), 1);
    EXPECT_EQ(loaded.Image->GetWidth(), 8);
    EXPECT_EQ(loaded.Image->GlobalColors().EntryCount, 0);
}

// Progress is bracketed by Starting at 0 and Ending. A load that throws still sends Ending, with 0
// instead of 100, so a listener can always close what it opened.
TEST(GifStream, ProgressReportsLoading)
{
    TGIFImage image;
    std::vector<std::pair<TProgressStage, int>> seen;
    image.OnProgress
        = [&](TGraphic&, TProgressStage stage, uint8_t percent, bool, const TRect&, const std::string& message) {
              EXPECT_EQ(message, "Loading...");
              seen.emplace_back(stage, percent);
          };
    TMemoryStream stream(GifBuilder().Header(4, 2).Image(4, 2, SmallPixels).Trailer().Bytes);
    image.LoadFromStream(stream);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen.front(), std::make_pair(TProgressStage::Starting, 0));
    EXPECT_EQ(seen.back(), std::make_pair(TProgressStage::Ending, 100));

    // The same image is loaded again, so the earlier events have to go before the failing load is
    // judged.
    seen.clear();
    TMemoryStream bad(std::vector<uint8_t> { 'G', 'I' });
    EXPECT_THROW(image.LoadFromStream(bad), GIFException);
    EXPECT_EQ(seen.back(), std::make_pair(TProgressStage::Ending, 0));
}

// ---- object model ----

TEST(GifModel, RoutinesAndColorMaps)
{
    // The number of bits is the smallest b with 2^b >= n, so 3 needs 2 and 5 needs 3. The
    // exceptions are 1, which still takes one bit, and 0, which takes none.
    const std::pair<int, int> bits[] = { { 0, 0 }, { 1, 1 }, { 2, 1 }, { 3, 2 }, { 4, 2 }, { 5, 3 }, { 256, 8 } };
    for (auto [n, b] : bits)
        EXPECT_EQ(BitsForColors(n), b) << n;
    // Capacity starts at 16 and doubles until it fits, with 256 as the ceiling: 17 gives 32, 33
    // gives 64, and 300 still gives 256.
    const std::pair<int, int> capacities[]
        = { { 0, 16 }, { 16, 16 }, { 17, 32 }, { 33, 64 }, { 255, 256 }, { 300, 256 } };
    for (auto [n, c] : capacities) {
        TGIFColorMap map;
        map.EnsureCapacity(n);
        EXPECT_EQ(map.EntryCapacity, c) << n;
    }
    // Rows are rounded up to the alignment in bits: 17 x 8 = 136 bits become 160, which is 20
    // bytes, and 17 x 1 bits aligned to 16 become 32, which is 4 bytes.
    EXPECT_EQ(RowBytes(17, 8, 32), 20);
    EXPECT_EQ(RowBytes(17, 1, 16), 4);
}

TEST(GifModel, ColorAtWarnsAndFallsBackToEntryZero)
{
    auto loaded = Load(GifBuilder().Header(4, 2, 4).Trailer().Bytes);
    auto& map = loaded.Image->GlobalColors();
    // The builder writes entry i as (i, 255 - i, 3 * i), so entry 2 is (2, 253, 6), with red in
    // the lowest byte of TColor.
    EXPECT_EQ(map.ColorAt(2), TColor(2 | (253 << 8) | (6 << 16)));
    EXPECT_TRUE(loaded.Warnings().empty());
    // With four entries, 4 is the first index out of range. It and -1 each give entry 0 and one
    // warning, hence the count of 2 below.
    EXPECT_EQ(map.ColorAt(4), map.ColorAt(0));
    EXPECT_EQ(map.ColorAt(-1), map.ColorAt(0));
    EXPECT_EQ(loaded.Count("Invalid color index"), 2);
    EXPECT_EQ(loaded.Warnings()[0].Sender, &map);

    // An emptied map has no entry 0 to fall back to, so the same access now throws instead of
    // warning.
    map.ResetMap();
    try {
        map.ColorAt(0);
        FAIL();
    } catch (const GIFException& e) {
        EXPECT_EQ(e.Message(), "Color table is empty");
    }
}

TEST(GifModel, FrameAccessAndBounds)
{
    auto loaded = Load(GifBuilder().Header(4, 2).Image(4, 2, SmallPixels).Trailer().Bytes);
    auto& frame = loaded.Frame(0);
    EXPECT_EQ(frame.RowAt(1)[0], 3);
    // The two rows are 0 and 1, so these are the nearest invalid values on either side.
    for (int y : { -1, 2 }) {
        try {
            frame.RowAt(y);
            FAIL();
        } catch (const GIFException& e) {
            EXPECT_EQ(e.Message(), "Invalid pixel coordinates");
        }
    }
    // Shrinking the screen below the 4 x 2 frame is refused. The full list of messages further
    // down shows that these two calls log no warning.
    EXPECT_THROW(loaded.Image->SetWidth(3), GIFException);
    EXPECT_THROW(loaded.Image->SetHeight(1), GIFException);

    // Growing a frame beyond the screen grows the screen, with warnings.
    frame.SetBounds(2, 0, 4, 3);
    // The new right edge is 2 + 4 = 6 and the bottom edge is 0 + 3 = 3.
    EXPECT_EQ(loaded.Image->GetWidth(), 6);
    EXPECT_EQ(loaded.Image->GetHeight(), 3);
    EXPECT_EQ(loaded.Messages(),
        (std::vector<std::string> { "Image width too small for contained frames",
            "Image height too small for contained frames", "Image exceeds Logical Screen size" }));
    // The index buffer follows the new size: 4 x 3 = 12, up from 8.
    EXPECT_EQ(frame.IndexCount, 12);

    // Destroying a frame takes it off the list.
    loaded.Image->Frames.DeleteAt(0);
    EXPECT_TRUE(loaded.Image->GetEmpty());
}

// ---- extensions ----

TEST(GifExtensions, ControlCommentAndLoop)
{
    // In the loop extension, sub-block 1 holds a little-endian 16-bit count and sub-block 2 a
    // little-endian 32-bit buffer size. The comment is built with an explicit length of 12, since
    // otherwise the string would end at its embedded zero.
    auto loaded = Load(GifBuilder()
                           .Header(4, 2)
                           .Application("NETSCAPE2.0", { { 1, 0x34, 0x12 }, { 2, 1, 2, 3, 4 } })
                           .Comment(std::string("before\0after", 12))
                           .Control(2, 150, false, 0)
                           .Control(3, 7, true, 3)
                           .Image(4, 2, SmallPixels)
                           .Application("ANIMEXTS1.0", { { 1, 0, 0 } })
                           .Application("XYZWVUTS1.0", { { 9, 8 }, { 7 } })
                           .Image(4, 2, SmallPixels)
                           .Trailer()
                           .Bytes);
    ASSERT_EQ(loaded.Error, "");
    ASSERT_EQ(loaded.Image->FrameCount(), 2);
    auto& first = loaded.Frame(0);
    // The loop, the comment and both control extensions, kept in file order; the casts below rely
    // on these positions.
    ASSERT_EQ(first.ExtensionItems.ItemCount(), 4);
    auto* loop = dynamic_cast<TGIFAppExtNSLoop*>(first.ExtensionItems.Extension(0));
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(loop->LoopCount, 0x1234);
    EXPECT_EQ(loop->BufferHint, 0x04030201u);
    auto* comment = dynamic_cast<TGIFCommentExtension*>(first.ExtensionItems.Extension(1));
    ASSERT_NE(comment, nullptr);
    // The text is cut at the embedded zero, so "after" is not expected.
    EXPECT_EQ(comment->TextLines, std::vector<std::string> { "before" });
    // The first control extension is the frame's; a later transparent one still marks the frame.
    ASSERT_EQ(first.ControlExt, first.ExtensionItems.Extension(2));
    EXPECT_EQ(first.ControlExt->DisposalMethod(), TGIFDisposal::RestoreBackground);
    EXPECT_EQ(first.ControlExt->FrameDelay(), 150);
    EXPECT_FALSE(first.ControlExt->IsTransparent());
    EXPECT_TRUE(first.HasTransparency);

    auto& second = loaded.Frame(1);
    ASSERT_EQ(second.ExtensionItems.ItemCount(), 2);
    // ANIMEXTS1.0 is read by the same class as NETSCAPE2.0.
    EXPECT_NE(dynamic_cast<TGIFAppExtNSLoop*>(second.ExtensionItems.Extension(0)), nullptr);
    auto* unknown = dynamic_cast<TGIFUnknownAppExtension*>(second.ExtensionItems.Extension(1));
    ASSERT_NE(unknown, nullptr);
    // Sub-blocks of an unknown application stay separate instead of being joined into one run of
    // bytes.
    ASSERT_EQ(unknown->DataBlocks.size(), 2u);
    EXPECT_EQ(unknown->DataBlocks[0].BlockBytes, (std::vector<uint8_t> { 9, 8 }));
    EXPECT_EQ(second.ControlExt, nullptr);
    EXPECT_FALSE(second.HasTransparency);
    EXPECT_TRUE(loaded.Warnings().empty());

    // Freeing the transparent control extension clears the frame's flag and its link.
    first.ExtensionItems.DeleteAt(2);
    // The link becomes null even though the other control extension is still in the list; it is
    // not moved over to that one.
    EXPECT_EQ(first.ControlExt, nullptr);
}

// Identifier blocks of 10, 11 and 12 bytes are accepted and one of 5 is refused. With NETSCAPE2.0,
// a first sub-block of size 2 is invalid, and a file that ends inside the identifier reports an
// unknown type, not a premature end.
TEST(GifExtensions, ApplicationBlockSizes)
{
    struct Case {
        std::vector<uint8_t> Body; // after 0x21 0xFF
        std::string Error;
        // Null where the load has to fail, which leaves no extension to look at.
        const char* Class;
        bool AtEnd = false; // nothing follows the extension
    };
    const Case cases[] = {
        // Block size 10: the identifier is 10 bytes, an unknown extension.
        { { 10, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', '1', '2', 1, 5, 0 }, "", "unknown" },
        // Block size 12: the first 11 bytes are the identifier, the data stays as raw blocks.
        { { 12, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 'x', 2, 5, 6, 0 }, "", "application" },
        { { 5, 1, 2, 3, 4, 5, 0 }, "Unsupported Application Extension block size", nullptr },
        { { 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 2, 1, 0, 0 }, "Invalid GIF data", nullptr },
        { { 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1 }, "Premature end of data", nullptr, true },
        { {}, "Unknown extension type", nullptr, true },
        { { 10, 'A', 'B' }, "Unknown extension type", nullptr, true },
    };
    for (const auto& c : cases) {
        GifBuilder gif;
        gif.Header(4, 2).Raw({ 0x21, 0xFF }).Raw(c.Body);
        // For the AtEnd cases nothing may follow, or the image's bytes would be taken as the rest
        // of the extension and the end of data would not be met.
        if (!c.AtEnd)
            gif.Image(4, 2, SmallPixels);
        auto loaded = Load(gif.Bytes);
        EXPECT_EQ(loaded.Error, c.Error) << c.Body.size();
        if (!c.Class)
            continue;
        ASSERT_EQ(loaded.Image->FrameCount(), 1);
        auto* extension = loaded.Frame(0).ExtensionItems.Extension(0);
        if (std::string(c.Class) == "unknown") {
            EXPECT_NE(dynamic_cast<TGIFUnknownAppExtension*>(extension), nullptr);
        } else {
            auto* app = dynamic_cast<TGIFApplicationExtension*>(extension);
            ASSERT_NE(app, nullptr);
            EXPECT_EQ(dynamic_cast<TGIFUnknownAppExtension*>(extension), nullptr);
            EXPECT_EQ(app->DataBlocks.size(), 1u);
        }
        // The image decodes only if the extension reader consumed exactly its own bytes,
        // terminator included.
        EXPECT_EQ(FrameIndices(loaded.Frame(0)), SmallPixels);
    }
}

TEST(GifExtensions, ErrorsAndWarnings)
{
    struct Case {
        std::vector<uint8_t> Tail; // after the header
        std::string Error;
        std::string Warning;
    };
    const Case cases[] = {
        { { 0x21, 0x02, 0 }, "Unknown extension type", "" },
        { { 0x21 }, "Unknown extension type", "" },
        { { 0x21, 0xFE, 5, 'a' }, "Premature end of data", "" },
        { { 0x21, 0x01, 12, 0, 0 }, "Premature end of data", "" },
        // A control extension cut short at the very end is kept, with a warning.
        { { 0x21, 0xF9, 4, 1, 0 }, "", "Premature end of data" },
        // Something other than '!' between extensions ends that frame's extensions; the frame
        // then takes it for its image descriptor.
        { { 0x21, 0xFE, 1, 'a', 0, 'q' }, "Premature end of data", "Invalid extension introducer" },
    };
    for (const auto& c : cases) {
        auto loaded = Load(GifBuilder().Header(4, 2).Raw(c.Tail).Bytes);
        EXPECT_EQ(loaded.Error, c.Error) << c.Tail.size();
        // Only the first warning is compared; later ones may follow from it.
        if (!c.Warning.empty()) {
            ASSERT_FALSE(loaded.Warnings().empty());
            EXPECT_EQ(loaded.Warnings()[0].Message, c.Warning);
        }
        // When the load also failed, as in the 'q' case, no frame is looked at.
        if (!c.Warning.empty() && c.Error.empty()) {
            ASSERT_GE(loaded.Image->FrameCount(), 1);
            EXPECT_EQ(loaded.Frame(0).ExtensionItems.ItemCount(), 1);
        }
    }
}

namespace {
// Differs from its base by type only, so a dynamic_cast shows which registered class the loader
// created.
class TTestLoop : public TGIFAppExtNSLoop {
public:
    using TGIFAppExtNSLoop::TGIFAppExtNSLoop;
    static TGIFExtensionClass ClassRef()
    {
        // Static, because ClassRef hands out its address. The factory makes the derived type,
        // while resolving is left to the base class.
        static const TGIFExtensionClassInfo info { "TTestLoop",
            [](TGIFSubImage* frame) -> std::unique_ptr<TGIFExtension> { return std::make_unique<TTestLoop>(frame); },
            TGIFAppExtNSLoop::ClassRef()->ResolveClass };
        return &info;
    }
};
} // namespace

TEST(GifExtensions, NewestRegistrationWins)
{
    RegisterAppExtension("NETSCAPE2.0", TTestLoop::ClassRef());
    auto loaded
        = Load(GifBuilder().Header(4, 2).Application("NETSCAPE2.0", { { 1, 5, 0 } }).Image(4, 2, SmallPixels).Bytes);
    // Done before the first assertion: a fatal failure leaves the function, and the test class
    // would then stay registered for the tests that run later in this process.
    FreeExtensionRegistries();
    ASSERT_EQ(loaded.Image->FrameCount(), 1);
    auto* loop = dynamic_cast<TTestLoop*>(loaded.Frame(0).ExtensionItems.Extension(0));
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(loop->LoopCount, 5);
    // With the registries freed, the identifier leads to the built-in class again.
    EXPECT_EQ(FindAppExtension(reinterpret_cast<const uint8_t*>("NETSCAPE2.0")), TGIFAppExtNSLoop::ClassRef());
}

// ---- LZW ----

TEST(GifLzw, RoundTripsAcrossCodeSizesAndSubBlocks)
{
    // One picture and the way it is coded. SubBlocks lists the block sizes, the last of which
    // repeats. A minimum code size of 11 puts Clear at 2048 and starts at 12-bit codes, so the
    // width has no room to grow.
    struct Case {
        int Width, Height, Colors, MinCodeSize;
        std::vector<int> SubBlocks;
        bool Interlaced;
        bool LeadingClear;
    };
    const Case cases[] = {
        { 64, 64, 4, 2, { 255 }, false, true },
        { 200, 150, 256, 8, { 255 }, false, true },
        // Codes straddle sub-blocks of every small size, also 1-byte blocks under 12-bit codes.
        { 120, 90, 256, 8, { 1, 2, 3, 1, 7, 1, 1, 254 }, false, true },
        { 120, 90, 256, 8, { 1 }, false, false },
        { 33, 21, 2, 2, { 5 }, false, true },
        { 40, 30, 16, 11, { 255 }, false, true },
        // Interlaced heights that end the pass loop in each way.
        { 7, 1, 16, 4, { 255 }, true, true },
        { 7, 2, 16, 4, { 255 }, true, true },
        { 7, 3, 16, 4, { 255 }, true, true },
        { 7, 5, 16, 4, { 255 }, true, true },
        { 7, 9, 16, 4, { 255 }, true, true },
        { 50, 37, 64, 6, { 100 }, true, true },
    };
    for (const auto& c : cases) {
        const auto pixels = TestPixels(c.Width, c.Height, c.Colors, c.Width * 7 + c.Height);
        ImageOptions options;
        // The stored row order depends on the height: 1 gives row 0 alone, 3 gives 0 2 1, 5 gives
        // 0 4 2 1 3, and 9 gives 0 8 4 2 6 1 3 5 7. Short pictures therefore skip whole passes.
        options.Interlaced = c.Interlaced;
        options.SubBlockSizes = c.SubBlocks;
        options.Lzw.MinCodeSize = c.MinCodeSize;
        options.Lzw.LeadingClear = c.LeadingClear;
        // The small second image is found only if decoding the first one left the stream right
        // behind its terminator.
        auto loaded = Load(GifBuilder()
                               .Header(c.Width, c.Height, c.Colors)
                               .Image(c.Width, c.Height, pixels, options)
                               .Image(2, 2, { 1, 1, 1, 0 }, { .Lzw = { .MinCodeSize = 2 } })
                               .Trailer()
                               .Bytes);
        SCOPED_TRACE(testing::Message() << c.Width << "x" << c.Height << " min " << c.MinCodeSize);
        EXPECT_EQ(loaded.Error, "");
        EXPECT_TRUE(loaded.Warnings().empty());
        ASSERT_EQ(loaded.Image->FrameCount(), 2);
        // The builder reorders rows for interlaced files, so equality with the top-down pixels
        // proves the decoder puts them back.
        EXPECT_EQ(FrameIndices(loaded.Frame(0)), pixels);
        EXPECT_EQ(FrameIndices(loaded.Frame(1)), (std::vector<uint8_t> { 1, 1, 1, 0 }));
    }
}

TEST(GifLzw, FullTableWithAndWithoutClear)
{
    // Noise fills the 4096-entry table many times over.
    const auto pixels = TestPixels(300, 200, 256, 99);
    // Near-random bytes seldom repeat a pair, so almost every pixel adds an entry. From 258 up to
    // 4095 there are 3838 slots, and 60000 pixels fill them about fifteen times when the table is
    // cleared.
    const std::vector<uint8_t> noise = [&] {
        std::vector<uint8_t> bytes(pixels.size());
        uint32_t state = 7;
        for (auto& p : bytes) {
            state = state * 1664525u + 1013904223u;
            // Takes the top byte, as the low bits of such a generator repeat with short periods.
            p = static_cast<uint8_t>(state >> 24);
        }
        return bytes;
    }();
    for (bool clearWhenFull : { true, false }) {
        for (const auto* data : { &pixels, &noise }) {
            ImageOptions options;
            // With false the encoder sends no Clear: the table stays frozen at 4096 entries and
            // the remaining codes are all 12 bits wide.
            options.Lzw.ClearWhenFull = clearWhenFull;
            auto loaded = Load(GifBuilder().Header(300, 200, 256).Image(300, 200, *data, options).Trailer().Bytes);
            EXPECT_EQ(loaded.Error, "");
            ASSERT_EQ(loaded.Image->FrameCount(), 1);
            EXPECT_EQ(FrameIndices(loaded.Frame(0)), *data) << clearWhenFull;
        }
    }
}

TEST(GifLzw, CodeEqualToNextSlot)
{
    // A run of one colour is coded as strings that each refer to the entry being made.
    const std::vector<uint8_t> run(100, 3);
    // The codes after Clear run 3, 6, 7, 8 and so on. When 6 arrives the decoder has not made
    // entry 6 yet and must build it from the previous string plus that string's first pixel,
    // giving "3 3".
    auto loaded = Load(GifBuilder().Header(100, 1).Image(100, 1, run, { .Lzw = { .MinCodeSize = 2 } }).Bytes);
    ASSERT_EQ(loaded.Image->FrameCount(), 1);
    EXPECT_EQ(FrameIndices(loaded.Frame(0)), run);
}

namespace {
// Minimum code size 2: Clear 4, End 5, codes of 3 bits while the table is small.
std::vector<uint8_t> Codes3(std::initializer_list<int> codes)
{
    // The width is fixed, so this suits at most three codes after a clear: the second fills slot
    // 6, the third fills slot 7, and from then on a decoder reads 4 bits.
    CodeWriter writer;
    for (int code : codes)
        writer.Put(code, 3);
    writer.Flush();
    return writer.Bytes;
}
// Entries 6 and 7 become each other's prefix; the table then grows to 4-bit codes.
std::vector<uint8_t> CycleOfTwo()
{
    CodeWriter writer;
    // Each code after the first makes an entry whose prefix is the code before it. Code 6 makes
    // entry 6 with prefix 7, and code 0 makes entry 7 with prefix 6.
    for (int code : { 7, 6, 0 })
        writer.Put(code, 3);
    // Both 3-bit slots are used up by now, so this code is 4 bits wide. Following entry 6 leads to
    // 7 and back to 6 without reaching a root.
    writer.Put(6, 4);
    writer.Flush();
    return writer.Bytes;
}
} // namespace

TEST(GifLzw, TruncatedAndShortData)
{
    const auto pixels = TestPixels(40, 40, 16, 5);
    auto full = GifBuilder().Header(40, 40, 16).Control(0, 0, true, 9).Image(40, 40, pixels).Bytes;

    // Cut in the middle of the data: the decoded pixels stay, the rest is the transparent index.
    std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(full.size() / 2));
    auto loaded = Load(cut);
    EXPECT_EQ(loaded.Error, "");
    ASSERT_EQ(loaded.Image->FrameCount(), 1);
    auto got = FrameIndices(loaded.Frame(0));
    // Length of the leading part that equals the picture. The fill index 9 is also a possible
    // picture value, so the match can run slightly past the last decoded pixel.
    size_t same = 0;
    while (same < got.size() && got[same] == pixels[same])
        ++same;
    EXPECT_GT(same, 200u);
    EXPECT_LT(same, got.size());
    // The 300 pixels behind the first difference are left unchecked; from there on only the fill
    // may appear.
    for (size_t i = same + 300; i < got.size(); ++i)
        ASSERT_EQ(got[i], 9) << i;
    EXPECT_GE(loaded.Count("Premature end of data"), 1);

    // Only the minimum code size and the terminator: pixel 0 comes from the zeroed window, the
    // rest keeps the fill, and both the pixel loop and the final request under-run.
    loaded = Load(GifBuilder().Header(3, 2).Control(0, 0, true, 2).Descriptor(0, 0, 3, 2).Raw({ 2, 0 }).Bytes);
    ASSERT_EQ(loaded.Image->FrameCount(), 1);
    EXPECT_EQ(FrameIndices(loaded.Frame(0)), (std::vector<uint8_t> { 0, 2, 2, 2, 2, 2 }));
    EXPECT_EQ(loaded.Count("Decoder bit buffer under-run"), 2);
    EXPECT_EQ(loaded.Warnings()[0].Sender, &loaded.Frame(0));

    // An early End of Information leaves the stream after the terminator: the next frame loads.
    loaded = Load(GifBuilder()
                      .Header(3, 2)
                      .Descriptor(0, 0, 3, 2)
                      .Raw({ 2 })
                      .Raw(SubBlocks(Codes3({ 4, 1, 2, 5 })))
                      .Image(4, 2, SmallPixels, { .Lzw = { .MinCodeSize = 2 } })
                      .Trailer()
                      .Bytes);
    ASSERT_EQ(loaded.Image->FrameCount(), 2);
    // Clear, 1, 2, End gives two pixels. This frame has no control extension, so the remaining
    // four hold 0 and not a transparent index.
    EXPECT_EQ(FrameIndices(loaded.Frame(0)), (std::vector<uint8_t> { 1, 2, 0, 0, 0, 0 }));
    EXPECT_EQ(FrameIndices(loaded.Frame(1)), SmallPixels);
    EXPECT_TRUE(loaded.Warnings().empty());
}

TEST(GifLzw, SurplusPixelsDoNotLoseTheFollowingFrames)
{
    // The first frame's data codes twice its pixels.
    const auto pixels = TestPixels(30, 40, 16, 3);
    // 30 x 20 = 600 pixels, the first half of the 1200 that the data codes.
    std::vector<uint8_t> half(pixels.begin(), pixels.begin() + 600);
    // The raw 8 has to match the default MinCodeSize that LzwEncode uses here.
    auto bytes = GifBuilder()
                     .Header(30, 40, 16)
                     .Descriptor(0, 0, 30, 20)
                     .Raw({ 8 })
                     .Raw(SubBlocks(LzwEncode(pixels)))
                     .Image(30, 40, pixels)
                     .Trailer()
                     .Bytes;
    auto loaded = Load(bytes);
    EXPECT_EQ(loaded.Error, "");
    // The streamed text is evaluated only when the check fails, so the first warning is not
    // touched while the list is empty.
    EXPECT_TRUE(loaded.Warnings().empty()) << loaded.Warnings()[0].Message;
    ASSERT_EQ(loaded.Image->FrameCount(), 2);
    EXPECT_EQ(FrameIndices(loaded.Frame(0)), half);
    // Equal only if the first frame's surplus sub-blocks were skipped up to their terminator.
    EXPECT_EQ(FrameIndices(loaded.Frame(1)), pixels);
}

// A prefix chain that never reaches a root has to end in an error instead of an endless loop. A
// code size too large for the tables costs that frame its pixels but not the rest of the file.
TEST(GifLzw, DamagedTables)
{
    struct Case {
        int RootBits;
        std::vector<uint8_t> Data;
        std::string Error;
    };
    const Case cases[] = {
        // Entry 6 gets itself as prefix.
        { 2, Codes3({ 6, 0, 6 }), "Circular decoder table entry" },
        // Entries 6 and 7 are each other's prefix.
        { 2, CycleOfTwo(), "Circular decoder table entry" },
        // A minimum code size beyond the tables: the frame keeps its fill, the file goes on.
        { 12, { 0xFF, 0xFF, 0xFF, 0x0F }, "" },
        { 255, { 1, 2, 3 }, "" },
    };
    for (const auto& c : cases) {
        auto loaded = Load(GifBuilder()
                               .Header(4, 2)
                               .Descriptor(0, 0, 4, 2)
                               .Raw({ static_cast<uint8_t>(c.RootBits) })
                               .Raw(SubBlocks(c.Data))
                               .Image(4, 2, SmallPixels, { .Lzw = { .MinCodeSize = 2 } })
                               .Trailer()
                               .Bytes);
        EXPECT_EQ(loaded.Error, c.Error) << c.RootBits;
        if (c.Error.empty()) {
            ASSERT_EQ(loaded.Image->FrameCount(), 2);
            // No control extension comes before this frame, so its untouched fill is index 0.
            EXPECT_EQ(FrameIndices(loaded.Frame(0)), std::vector<uint8_t>(8, 0));
            EXPECT_EQ(FrameIndices(loaded.Frame(1)), SmallPixels);
        }
    }
}

namespace {
// Codes as a damaged or odd encoder might write them: mostly codes of the table and the one being
// made, with clears, codes beyond the table, first codes after a clear that are not roots, and an
// End of Information at a random place.
std::vector<uint8_t> OddCodeStream(uint32_t seed, int rootBits, int codes)
{
    // A fixed generator makes every stream repeatable from its seed. Its low eight bits are
    // dropped because they repeat soonest.
    uint32_t state = seed;
    auto next = [&](uint32_t range) {
        state = state * 1103515245u + 12345u;
        return (state >> 8) % range;
    };
    // The same width bookkeeping as in LzwEncode. It must stay in step with a decoder, or the
    // codes would be read at other widths than they were written.
    const int clear = 1 << rootBits;
    int width = rootBits + 1, slot = clear + 2, limit = 2 * clear;
    bool afterClear = true;
    CodeWriter writer;
    for (int i = 0; i < codes; ++i) {
        int code;
        // Out of 1000: 0 to 14 give Clear, 15 to 19 a code beyond the table, 20 End, and 21 to 59
        // a non-root code if a clear came just before. The rest is a root after a clear, otherwise
        // any code from 0 to slot, which includes Clear and End.
        const uint32_t pick = next(1000);
        if (pick < 15)
            code = clear;
        else if (pick < 20)
            code = std::min(4095, slot + 1 + static_cast<int>(next(40)));
        else if (pick < 21)
            code = clear + 1;
        else if (afterClear && pick < 60)
            code = clear + 2 + static_cast<int>(next(30));
        else
            code = static_cast<int>(next(afterClear ? clear : static_cast<uint32_t>(slot + 1)));
        // Keeps the code within the current width, as extra bits would spill into the next one.
        // With 3-bit codes, a pick of 46 becomes 7.
        code = std::min(code, (1 << width) - 1);
        writer.Put(code, width);
        // Tests the code and not the pick, because the last branch can also yield Clear.
        if (code == clear) {
            width = rootBits + 1;
            slot = clear + 2;
            limit = 2 * clear;
            afterClear = true;
            continue;
        }
        // The first code after a clear makes no entry. With rootBits 2, slot goes 6, 7, 8 over
        // three codes; at 8 it meets the limit, and the width rises to 4. Growth ends at 12 bits,
        // once limit is 4096.
        if (!afterClear && slot <= 4095 && ++slot >= limit && limit <= 4095) {
            limit *= 2;
            ++width;
        }
        afterClear = false;
    }
    writer.Flush();
    return writer.Bytes;
}
} // namespace

// Compares the image loader with the plain reference decoder on 120 generated streams: pixels,
// errors, warnings and the end position have to agree, also where the data is damaged.
TEST(GifLzw, OptimisedDecodingEqualsTheRules)
{
    for (uint32_t seed = 1; seed <= 120; ++seed) {
        // The seed spreads the parameters: root bits 2 to 8, widths 13 to 29, heights 9 to 31 and
        // 50 to 749 codes. Seed 1, for instance, gives 3 bits, 14 x 10 pixels and 87 codes.
        const int rootBits = 2 + static_cast<int>(seed % 7);
        const bool interlaced = seed % 3 == 0;
        const int width = 13 + static_cast<int>(seed % 17), height = 9 + static_cast<int>(seed % 23);
        const int codes = 50 + static_cast<int>(seed * 37 % 700);
        std::vector<uint8_t> data = { static_cast<uint8_t>(rootBits) };
        // One full block of 255 comes first, then blocks of 1 to 9 bytes, so codes are split
        // across block borders at many offsets.
        const auto blocks = SubBlocks(OddCodeStream(seed, rootBits, codes), { 255, static_cast<int>(seed % 9) + 1 });
        data.insert(data.end(), blocks.begin(), blocks.end());
        // The reference takes the data as it stands in the file, with the code size byte in front.
        // The 5 has to equal the transparent index given to Control below, which fills the pixels
        // that are not decoded.
        const auto expected = lzwref::Decode(data, width, height, interlaced, 5);

        auto bytes = GifBuilder()
                         .Header(width, height, 256)
                         .Control(0, 0, true, 5)
                         .Descriptor(0, 0, width, height, 0, interlaced)
                         .Raw(data)
                         .Raw({ ';' })
                         .Bytes;
        auto loaded = Load(bytes);
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        EXPECT_EQ(loaded.Error, expected.Error);
        // Both sides failed with the same error, so there are no pixels to compare.
        if (!expected.Error.empty())
            continue;
        ASSERT_EQ(loaded.Image->FrameCount(), 1);
        const auto got = FrameIndices(loaded.Frame(0));
        // Finding the first difference makes a failure report one position instead of two whole
        // pictures.
        size_t same = 0;
        while (same < got.size() && got[same] == expected.Pixels[same])
            ++same;
        EXPECT_EQ(same, got.size()) << (interlaced ? "interlaced " : "") << width << "x" << height;
        // The decoder leaves the stream after the data, so the trailer follows without a word.
        EXPECT_EQ(expected.End, data.size());
        EXPECT_EQ(loaded.Messages(), expected.Warnings);
    }
}

TEST(GifModel, AssignCopiesEverythingDeeply)
{
    // Held by pointer so that the source can be destroyed before the copy is examined; shared data
    // would then show up as a use after release.
    auto source = std::make_unique<Loaded>();
    LoadInto(*source,
        GifBuilder()
            .Header(6, 4, 8)
            .Application("NETSCAPE2.0", { { 1, 3, 0 } })
            .Control(2, 40, true, 5)
            .Comment("hello")
            .Image(4, 2, SmallPixels, { .Left = 1, .Top = 1, .Lzw = { .MinCodeSize = 3 } })
            .Image(6, 4, TestPixels(6, 4, 4), { .LocalColors = 4, .Lzw = { .MinCodeSize = 2 } })
            .Trailer()
            .Bytes);
    source->Image->PinnedFrame = 1;
    TGIFImage copy;
    copy.Assign(source->Image.get());
    source.reset(); // nothing of the copy may depend on the source

    EXPECT_EQ(copy.GetWidth(), 6);
    EXPECT_EQ(copy.GlobalColors().EntryCount, 8);
    EXPECT_EQ(copy.PinnedFrame, 1);
    ASSERT_EQ(copy.FrameCount(), 2);
    TGIFSubImage& first = *copy.Frame(0);
    // Left 1 and top 1 plus a size of 4 x 2 give right 5 and bottom 3.
    EXPECT_EQ(first.FrameRect(), (TRect { 1, 1, 5, 3 }));
    EXPECT_EQ(FrameIndices(first), SmallPixels);
    ASSERT_EQ(first.ExtensionItems.ItemCount(), 3);
    auto* loop = dynamic_cast<TGIFAppExtNSLoop*>(first.ExtensionItems.Extension(0));
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(loop->LoopCount, 3);
    ASSERT_NE(first.ControlExt, nullptr);
    // The copied extension has to point at the copy's own frame, since the source's frame no
    // longer exists.
    EXPECT_EQ(first.ControlExt->OwnerFrame, &first);
    EXPECT_EQ(first.ControlExt->FrameDelay(), 40);
    EXPECT_EQ(first.ControlExt->TransparentIndex(), 5);
    EXPECT_TRUE(first.HasTransparency);
    auto* comment = dynamic_cast<TGIFCommentExtension*>(first.ExtensionItems.Extension(2));
    ASSERT_NE(comment, nullptr);
    EXPECT_EQ(comment->TextLines, std::vector<std::string> { "hello" });
    EXPECT_EQ(copy.Frame(1)->LocalColors.EntryCount, 4);
    // TestPixels depends on its arguments alone, so the expected picture can be made again
    // although the source is gone.
    EXPECT_EQ(FrameIndices(*copy.Frame(1)), TestPixels(6, 4, 4));

    // Assigning null empties the image instead of throwing.
    copy.Assign(nullptr);
    EXPECT_TRUE(copy.GetEmpty());
}
