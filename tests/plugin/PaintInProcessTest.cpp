// Paint cases that need a picture class of the test's own: the plugin's code linked in, the fake
// classes registered in the same process-wide format registry.
#include "platform/Canvas.h"
#include "platform/Exceptions.h"
#include "platform/Picture.h"
#include "platform/Stream.h"
#include "plugin/DT2Vis_Images.h"
#include "tests/plugin/PaintHarness.h"
#include <gtest/gtest.h>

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

class PaintInProcess : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, as the registry is shared by the whole
    // process. The file extension then selects the fake class.
    static void SetUpTestSuite()
    {
        TPicture::RegisterFileFormat("failing", "test", &CreateGraphic<TFailingGraphic>);
        TPicture::RegisterFileFormat("empty", "test", &CreateGraphic<TEmptyGraphic>);
    }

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
