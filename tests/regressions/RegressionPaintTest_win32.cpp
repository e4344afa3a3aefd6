// Every file of the regression folders, of every format, painted through the real DLL with a
// fallback picture named: a bad file shows the fallback, a good one shows itself.
#include "tests/plugin/PaintHarness.h"
#include "tests/regressions/RegressionFiles.h"
#include <cstdio>

namespace {

// The folder is read once, on the first call, and kept for the whole run, so the test list and the
// naming test work from the same files.
const regressions::TFolder& Folder()
{
    static const regressions::TFolder folder = regressions::ReadFolder(WindowsPathFromEnvironment("DT2VIS_SOURCE_DIR"));
    return folder;
}

// Colours no regression picture is made of: the fallback's, the background's, the host's.
constexpr COLORREF kFallback = RGB(0x21, 0x43, 0x65);
constexpr COLORREF kBackground = RGB(0x10, 0x80, 0x10);
// Differs from the other two, so a surface left unpainted counts as neither fallback nor
// background.
constexpr COLORREF kHostFill = RGB(0x01, 0x02, 0x03);
constexpr int32_t kWidth = 48, kHeight = 36;

} // namespace

TEST(RegressionFolder, HoldsFilesAllNamedByTheRule)
{
    // A missing or empty folder gives an empty list and no paint tests, which the last line of
    // this file allows, so this check is what reports it.
    EXPECT_FALSE(Folder().Files.empty()) << "no file in " << Folder().Root;
    for (const std::string& name : Folder().Misnamed)
        ADD_FAILURE() << name << ": name it NAME.good.EXT, NAME.bad.EXT, NAME.draw.bad.EXT or NAME.empty.EXT";
}

class RegressionPaint : public testing::TestWithParam<regressions::TFile> { };

TEST_P(RegressionPaint, BadShowsTheFallbackGoodShowsItself)
{
    const regressions::TFile& file = GetParam();
    TTempFolder folder("dt2vis-regression-paint");
    const std::string fallback = folder.File("fallback.bmp");
    // One flat colour, so stretching 4 x 4 to 48 x 36 leaves every pixel exactly kFallback.
    WriteBmp(fallback, 4, 4, [](int32_t, int32_t) { return kFallback; });

    THostSurface surface(kWidth, kHeight, kHostFill);
    TPaintSession session(surface);
    ASSERT_TRUE(session.Ready());
    // Holds "$", six hex digits and the terminator: kBackground becomes $108010.
    char background[16];
    std::snprintf(background, sizeof background, "$%02X%02X%02X", GetRValue(kBackground), GetGValue(kBackground),
        GetBValue(kBackground));
    session.Paint(std::string("BackgroundColor=") + background + "|ImageFile=" + file.Path.string()
            + "|Fit=Stretch|OnImageErrorShow=" + fallback,
        0, 0, kWidth, kHeight);
    const bool fallbackShown = surface.AllPixels({ 0, 0, kWidth, kHeight }, [](COLORREF c) { return c == kFallback; });
    // NAME.draw.bad.EXT files have Bad set too; one paint covers both load and first draw, so
    // FailsOnlyWhenDrawn needs no case here.
    if (file.DrawsNothing)
        EXPECT_TRUE(surface.AllPixels({ 0, 0, kWidth, kHeight }, [](COLORREF c) { return c == kBackground; }))
            << "the picture loads and draws nothing: the background shows, not the fallback";
    else if (file.Bad)
        EXPECT_TRUE(fallbackShown) << "the load or the first draw must fail, so that the fallback shows";
    else
        EXPECT_FALSE(fallbackShown) << "the picture must load and show";
}

// Test names must be unique: a-b.good.png and a_b.good.png in one area would both end in
// a_b_good_png and clash.
INSTANTIATE_TEST_SUITE_P(Files, RegressionPaint, testing::ValuesIn(Folder().Files),
    [](const auto& info) { return regressions::TestName(info.param); });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RegressionPaint);
