// Paint cases that need a picture class of the test's own: the plugin's code linked in, the fake
// classes registered in the same process-wide format registry.
#include "jpeg/JPEGImage.h"
#include "platform/Canvas.h"
#include "platform/DebugLine.h"
#include "platform/Exceptions.h"
#include "platform/Picture.h"
#include "platform/Stream.h"
#include "plugin/DT2Vis_Images.h"
#include "tests/plugin/JpegFixture.h"
#include "tests/plugin/PaintHarness.h"
#include <gtest/gtest.h>
#include <new>

namespace {

// Colour of the surface before any paint; finding it everywhere afterwards means the plugin left
// no trace.
constexpr COLORREF HostFill = RGB(0x20, 0x20, 0x20);
constexpr COLORREF Background = RGB(0x10, 0x40, 0xF0);

// Loads anything; draws a corner of its own colour, then fails.
class TFailingGraphic : public TGraphic {
public:
    // The 4x4 corner is drawn before the exception, so a test that checks all pixels also notices
    // when a half-finished drawing stays visible.
    void Draw(TCanvas& canvas, const TRect& rect) override
    {
        RECT corner = { rect.Left, rect.Top, rect.Left + 4, rect.Top + 4 };
        HBRUSH brush = CreateSolidBrush(RGB(1, 2, 3));
        FillRect(canvas.Handle(), &corner, brush);
        DeleteObject(brush);
        throw EInvalidGraphic("drawing failed");
    }
    // Together with the size of 10 by 10 this makes the picture look drawable, so the failure
    // comes from Draw and not from an earlier check.
    bool GetEmpty() const override { return false; }
    int32_t GetWidth() const override { return 10; }
    int32_t GetHeight() const override { return 10; }
    void SetWidth(int32_t) override { }
    void SetHeight(int32_t) override { }
    // Reads nothing and accepts any content, so loading succeeds whatever the file holds.
    void LoadFromStream(TStream&) override { }
    void SaveToStream(TStream&) override { }
};

// A picture without area.
class TEmptyGraphic : public TFailingGraphic {
public:
    // Counts instead of throwing, so a needless call shows up as a number.
    void Draw(TCanvas&, const TRect&) override { ++Draws; }
    // GetEmpty still answers false, so the zero size is the sole sign that there is nothing to
    // tile. Stepping across the bounds by a width of 0 would never reach the end.
    int32_t GetWidth() const override { return 0; }
    int32_t GetHeight() const override { return 0; }
    // Static because the plugin creates the picture itself and the test gets no pointer to it. It
    // adds up over all objects, so a test must reset it first.
    static inline int Draws = 0;
};

// A picture of one colour whose load and draw fail as the test says: once for a reason of the
// system (the next attempt succeeds), or always for a reason of the bytes. Counts its loads and
// draws.
class TScriptedGraphic : public TFailingGraphic {
public:
    enum class TFailure { None, SystemOnce, BytesAlways };
    static inline TFailure LoadFails = TFailure::None;
    static inline TFailure DrawFails = TFailure::None;
    static inline std::exception_ptr SystemFailure;
    static inline int Loads = 0;
    static inline int Draws = 0;

    void LoadFromStream(TStream&) override
    {
        ++Loads;
        Fail(LoadFails);
    }
    void Draw(TCanvas& canvas, const TRect& rect) override
    {
        ++Draws;
        Fail(DrawFails);
        RECT whole = { rect.Left, rect.Top, rect.Right, rect.Bottom };
        HBRUSH brush = CreateSolidBrush(RGB(0x55, 0x66, 0x77));
        FillRect(canvas.Handle(), &whole, brush);
        DeleteObject(brush);
    }

private:
    static void Fail(TFailure& failure)
    {
        if (failure == TFailure::BytesAlways)
            throw EInvalidGraphic("the bytes are wrong");
        if (failure == TFailure::SystemOnce) {
            failure = TFailure::None;
            std::rethrow_exception(SystemFailure);
        }
    }
};

// The platform's JPEG picture, its draws counted: each draw of a picture that failed decodes it.
class TCountedJPEG : public TJPEGImage {
public:
    static inline int Draws = 0;
    void Draw(TCanvas& canvas, const TRect& rect) override
    {
        ++Draws;
        TJPEGImage::Draw(canvas, rect);
    }
};

// The debug lines said while a test runs.
std::vector<std::string> DebugLines;
void CatchDebugLine(std::string_view text)
{
    DebugLines.emplace_back(text);
}

class PaintInProcess : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        TPicture::RegisterFileFormat("failing", "test", &CreateGraphic<TFailingGraphic>);
        TPicture::RegisterFileFormat("empty", "test", &CreateGraphic<TEmptyGraphic>);
        TPicture::RegisterFileFormat("scripted", "scripted test picture", &CreateGraphic<TScriptedGraphic>);
        TPicture::RegisterFileFormat("countedjpg", "counted JPEG", &CreateGraphic<TCountedJPEG>);
    }
    void SetUp() override
    {
        DebugLines.clear();
        previousSink = SetDebugLineSink(&CatchDebugLine);
    }
    void TearDown() override { SetDebugLineSink(previousSink); }

    TDebugLineSink previousSink = nullptr;

    // The extension of the name picks the picture class; the content does not matter. Each call
    // uses a new plugin object but the fixture's one surface, which is not refilled here, so
    // pixels the plugin leaves alone keep what the previous call drew.
    void PaintFile(const std::string& name, const std::string& fit, const std::string& more = "")
    {
        WriteText(folder.File(name), "anything");
        auto* plugin = new TDT2Vis_Images;
        // Paired with the Release at the end, once Finalize has run.
        plugin->AddRef();
        plugin->Initialize(surface.DC());
        const std::string settings = "BackgroundColor=$1040F0|Fit=" + fit + "|ImageFile=" + folder.File(name)
            + (more.empty() ? "" : "|" + more);
        plugin->SetSettings(settings.c_str());
        plugin->SetBounds(0, 0, 20, 20);
        EXPECT_EQ(plugin->Paint(), S_OK);
        plugin->Finalize();
        plugin->Release();
    }

    TTempFolder folder { "dt2vis-inprocess" };
    THostSurface surface { 20, 20, HostFill };
};

// One plugin object painted again and again, as the host does.
class TInProcessPlugin {
public:
    TInProcessPlugin(THostSurface& surface, const std::string& settings)
        : m_surface(surface)
    {
        m_plugin->AddRef();
        m_plugin->Initialize(surface.DC());
        m_plugin->SetSettings(settings.c_str());
        m_plugin->SetBounds(0, 0, 20, 20);
    }
    ~TInProcessPlugin()
    {
        m_plugin->Finalize();
        m_plugin->Release();
    }
    TInProcessPlugin(const TInProcessPlugin&) = delete;
    TInProcessPlugin& operator=(const TInProcessPlugin&) = delete;

    // Paints over the host's own fill; gives the colour of the middle.
    COLORREF Paint()
    {
        RECT whole = { 0, 0, 20, 20 };
        HBRUSH fill = CreateSolidBrush(HostFill);
        FillRect(m_surface.DC(), &whole, fill);
        DeleteObject(fill);
        EXPECT_EQ(m_plugin->Paint(), S_OK);
        return m_surface.Pixel(10, 10);
    }

private:
    THostSurface& m_surface;
    TDT2Vis_Images* m_plugin = new TDT2Vis_Images;
};

} // namespace

TEST_F(PaintInProcess, APictureThatFailsWhenFirstDrawnCountsAsAFailedLoad)
{
    const std::string fallback = folder.File("fallback.bmp");
    // As large as the bounds, so it covers every pixel under each of the fit modes, even those
    // that do not enlarge.
    WriteBmp(fallback, 20, 20, [](int32_t, int32_t) { return RGB(0x11, 0x22, 0x33); });
    // No setting, Last and an empty value leave the host's pixels untouched, without background or
    // corner; Nothing leaves the plain background.
    const struct {
        const char* Setting;
        COLORREF Shows;
    } cases[] = {
        { "", HostFill },
        { "OnImageErrorShow=Last", HostFill },
        { "OnImageErrorShow=Nothing", Background },
        { "OnImageErrorShow=", HostFill },
    };
    for (const char* fit : { "None", "Stretch", "Center", "Tile", "Scale" }) {
        for (const auto& c : cases) {
            RECT whole = { 0, 0, 20, 20 };
            // Restores the host colour before each case. Otherwise the background left by the
            // Nothing case would still be there when the next one expects an untouched surface.
            HBRUSH fill = CreateSolidBrush(HostFill);
            FillRect(surface.DC(), &whole, fill);
            DeleteObject(fill);
            PaintFile("picture.failing", fit, c.Setting);
            EXPECT_TRUE(surface.AllPixels({ 0, 0, 20, 20 }, [&](COLORREF p) { return p == c.Shows; }))
                << fit << " " << c.Setting;
        }
        PaintFile("picture.failing", fit, "OnImageErrorShow=" + fallback);
        EXPECT_TRUE(surface.AllPixels({ 0, 0, 20, 20 }, [](COLORREF p) { return p == RGB(0x11, 0x22, 0x33); })) << fit;
        // A fallback that fails when drawn too shows the background.
        WriteText(folder.File("other.failing"), "anything");
        PaintFile("picture.failing", fit, "OnImageErrorShow=" + folder.File("other.failing"));
        EXPECT_TRUE(surface.AllPixels({ 0, 0, 20, 20 }, [](COLORREF p) { return p == Background; })) << fit;
    }
}

TEST_F(PaintInProcess, TilingAPictureWithoutAreaDrawsTheBackgroundOnly)
{
    // The count is static and may hold calls from earlier tests.
    TEmptyGraphic::Draws = 0;
    PaintFile("picture.empty", "Tile");
    // Checked before the Scale paint, so it speaks for Tile alone; for Scale the pixels decide.
    EXPECT_EQ(TEmptyGraphic::Draws, 0);
    EXPECT_TRUE(surface.AllPixels({ 0, 0, 20, 20 }, [](COLORREF p) { return p == Background; }));
    PaintFile("picture.empty", "Scale");
    EXPECT_TRUE(surface.AllPixels({ 0, 0, 20, 20 }, [](COLORREF p) { return p == Background; }));
}

// A failure of the bytes comes again with the same bytes: it is remembered with them, so a file
// that always fails is read once, however often the host paints. A failure of the system (memory
// or GDI objects used up) is not the file's: the next paint tries again and shows the picture.
TEST_F(PaintInProcess, FailuresAreRememberedForTheBytesOnlyWhenTheBytesCausedThem)
{
    using TFailure = TScriptedGraphic::TFailure;
    const std::exception_ptr outOfResources = std::make_exception_ptr(EOutOfResources("Not enough GDI objects"));
    const std::exception_ptr outOfMemory = std::make_exception_ptr(std::bad_alloc());
    const COLORREF picture = RGB(0x55, 0x66, 0x77);
    const struct {
        const char* What;
        TFailure Load;
        TFailure Draw;
        std::exception_ptr System;
        int Loads; // over four paints
        int Draws; // a composed frame is kept: a picture shown is drawn once
        COLORREF FirstShows;
        COLORREF LaterShow;
    } cases[] = {
        { "load refused by the bytes", TFailure::BytesAlways, TFailure::None, nullptr, 1, 0, Background, Background },
        { "draw refused by the bytes", TFailure::None, TFailure::BytesAlways, nullptr, 1, 1, Background, Background },
        { "load without GDI objects", TFailure::SystemOnce, TFailure::None, outOfResources, 2, 1, Background, picture },
        { "load without memory", TFailure::SystemOnce, TFailure::None, outOfMemory, 2, 1, Background, picture },
        { "draw without GDI objects", TFailure::None, TFailure::SystemOnce, outOfResources, 2, 2, Background, picture },
        { "draw without memory", TFailure::None, TFailure::SystemOnce, outOfMemory, 2, 2, Background, picture },
    };
    for (const auto& c : cases) {
        WriteText(folder.File("picture.scripted"), "anything");
        TScriptedGraphic::LoadFails = c.Load;
        TScriptedGraphic::DrawFails = c.Draw;
        TScriptedGraphic::SystemFailure = c.System;
        TScriptedGraphic::Loads = 0;
        TScriptedGraphic::Draws = 0;
        DebugLines.clear();
        TInProcessPlugin plugin(surface,
            "BackgroundColor=$1040F0|Fit=Stretch|OnImageErrorShow=Nothing|ImageFile="
                + folder.File("picture.scripted"));
        EXPECT_EQ(plugin.Paint(), c.FirstShows) << c.What;
        for (int paint = 1; paint < 4; ++paint)
            EXPECT_EQ(plugin.Paint(), c.LaterShow) << c.What << ", paint " << paint + 1;
        EXPECT_EQ(TScriptedGraphic::Loads, c.Loads) << c.What;
        EXPECT_EQ(TScriptedGraphic::Draws, c.Draws) << c.What;
        // One line for the failure, none for the paints that repeat it.
        ASSERT_EQ(DebugLines.size(), 1u) << c.What;
        EXPECT_NE(DebugLines[0].find(folder.File("picture.scripted")), std::string::npos) << DebugLines[0];
        EXPECT_NE(DebugLines[0].find("(scripted test picture)"), std::string::npos) << DebugLines[0];
        const char* text = c.System ? (c.System == outOfMemory ? std::bad_alloc().what() : "Not enough GDI objects")
                                    : "the bytes are wrong";
        EXPECT_NE(DebugLines[0].find(text), std::string::npos) << DebugLines[0];
    }
    TScriptedGraphic::LoadFails = TFailure::None;
    TScriptedGraphic::DrawFails = TFailure::None;
}

// A JPEG that fails at the end of its decode is decoded once, not at every paint; new bytes in
// the file are decoded again, and a failure that comes back after a success is said again.
TEST_F(PaintInProcess, AJpegThatFailsAtTheEndOfItsDecodeIsDecodedOnce)
{
    const std::string file = folder.File("picture.countedjpg");
    const std::vector<uint8_t> bad = JpegFailingAtItsEnd();
    const auto write = [&](const std::vector<uint8_t>& bytes) { WriteFileBytes(file, bytes); };
    write(bad);
    TCountedJPEG::Draws = 0;
    TInProcessPlugin plugin(surface, "BackgroundColor=$1040F0|Fit=Stretch|OnImageErrorShow=Nothing|ImageFile=" + file);
    for (int paint = 0; paint < 4; ++paint)
        EXPECT_EQ(plugin.Paint(), Background) << "paint " << paint + 1;
    EXPECT_EQ(TCountedJPEG::Draws, 1);
    ASSERT_EQ(DebugLines.size(), 1u);
    EXPECT_EQ(DebugLines[0], "\"" + file + "\" (counted JPEG) cannot be shown: Bogus DQT index 5")
        << "the file, the format and libjpeg's text";

    write(jpegtest::EncodeFlatJpeg(64, 64, 0x80));
    EXPECT_NE(plugin.Paint(), Background);
    write(bad);
    plugin.Paint();
    plugin.Paint();
    EXPECT_EQ(TCountedJPEG::Draws, 3);
    EXPECT_EQ(DebugLines.size(), 2u);
}

// A file name as the reasons quote it. Built by appending: GCC 12 warns falsely (-Wrestrict) on
// a quote added in front of a temporary string.
static std::string Quoted(const std::string& name)
{
    std::string quoted = "\"";
    quoted += name;
    quoted += '"';
    return quoted;
}

// The picture and its fallback each say why they do not show, once each however often the host
// paints, even when both fail at every paint; a missing file is said too, though it draws nothing.
TEST_F(PaintInProcess, ThePictureAndItsFallbackEachSayWhyOnce)
{
    using TFailure = TScriptedGraphic::TFailure;
    WriteText(folder.File("picture.scripted"), "anything");
    TScriptedGraphic::LoadFails = TFailure::BytesAlways;
    const std::string gone = folder.File("gone.bmp");
    {
        TInProcessPlugin plugin(surface,
            "BackgroundColor=$1040F0|ImageFile=" + folder.File("picture.scripted") + "|OnImageErrorShow=" + gone);
        for (int paint = 0; paint < 4; ++paint)
            EXPECT_EQ(plugin.Paint(), Background);
    }
    TScriptedGraphic::LoadFails = TFailure::None;
    ASSERT_EQ(DebugLines.size(), 2u);
    EXPECT_EQ(DebugLines[0],
        Quoted(folder.File("picture.scripted")) + " (scripted test picture) cannot be shown: the bytes are wrong");
    EXPECT_EQ(DebugLines[1].rfind(Quoted(gone) + " (Bitmaps) cannot be shown: Cannot open file", 0), 0u)
        << DebugLines[1];

    DebugLines.clear();
    TInProcessPlugin missing(surface, "ImageFile=" + folder.File("missing.scripted"));
    for (int paint = 0; paint < 3; ++paint)
        EXPECT_EQ(missing.Paint(), HostFill);
    ASSERT_EQ(DebugLines.size(), 1u);
    EXPECT_EQ(DebugLines[0],
        Quoted(folder.File("missing.scripted")) + " (scripted test picture) cannot be shown: the file does not exist");
}
