// Animated GIFs through the plugin DLL, as the host paints them: every Paint loads the file
// afresh, shows frame 0, and the painter of the image it replaces is halted.
#include "tests/gif/GifBuilder.h"
#include "tests/gif/GifEncoder.h"
#include "tests/gif/HostileGifs.h"
#include "tests/gif/ProcessCounters.h"
#include "tests/plugin/PaintHarness.h"
#include "tests/plugin/PluginModule.h"
#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace {

// Frame 0 red, then green and blue, all covering the 64 x 64 screen.
std::string WriteAnimation()
{
    TTestGif gif { 64, 64, { 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0 }, 3, {} };
    for (uint8_t i = 0; i < 3; ++i) {
        TTestFrame frame;
        frame.Width = 64;
        frame.Height = 64;
        frame.Pixels.assign(64 * 64, i);
        gif.Frames.push_back(frame);
    }
    const std::vector<uint8_t> bytes = EncodeGif(gif);
    char path[MAX_PATH] = {};
    GetFullPathNameA("plugin-animation.gif", MAX_PATH, path, nullptr);
    FILE* file = std::fopen(path, "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    return path;
}

} // namespace

TEST(GifThroughPlugin, ThousandPaintsShowFrameZeroAndLeaveNothingBehind)
{
    TPluginModule module;
    ASSERT_NE(module.Handle(), nullptr);
    IDT2VisPlugin* plugin = module.CreatePlugin();
    ASSERT_NE(plugin, nullptr);

    BITMAPINFO info {};
    info.bmiHeader = { sizeof(BITMAPINFOHEADER), 64, 64, 1, 24, BI_RGB, 0, 0, 0, 0, 0 };
    void* bits = nullptr;
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP target = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ previous = SelectObject(dc, target);

    const std::string settings = "ImageFile=" + WriteAnimation() + "|Fit=Stretch|BackgroundColor=Black";
    ASSERT_EQ(plugin->Initialize(dc), S_OK);
    ASSERT_EQ(plugin->SetSettings(settings.c_str()), S_OK);
    ASSERT_EQ(plugin->SetDC(dc), S_OK);
    ASSERT_EQ(plugin->SetBounds(0, 0, 64, 64), S_OK);

    auto paint = [&] {
        SetPixel(dc, 10, 10, RGB(1, 2, 3));
        plugin->Paint();
        return GetPixel(dc, 10, 10) == RGB(255, 0, 0);
    };
    for (int i = 0; i < 50; ++i)
        paint();
    const int threadsBefore = ThreadsOfThisProcess();
    const size_t memoryBefore = PrivateBytes();
    int frameZero = 0;
    for (int i = 0; i < 1000; ++i)
        frameZero += paint();
    const int threadsDuring = ThreadsOfThisProcess();
    const size_t memoryAfter = PrivateBytes();
    // The last image's painter ends when the container lets the image go.
    EXPECT_EQ(plugin->Finalize(), S_OK);
    int threadsAfter = ThreadsOfThisProcess();
    for (int wait = 0; wait < 1000 && threadsAfter >= threadsBefore; ++wait) {
        Sleep(10);
        threadsAfter = ThreadsOfThisProcess();
    }
    std::printf("1000 plugin paints: threads %d -> %d (after Finalize %d), private bytes %zu -> %zu\n", threadsBefore,
        threadsDuring, threadsAfter, memoryBefore, memoryAfter);
    EXPECT_EQ(frameZero, 1000);
    // One painter at most is alive between paints: the current image's.
    EXPECT_LE(threadsDuring, threadsBefore);
    EXPECT_LT(threadsAfter, threadsBefore);
    EXPECT_LT(memoryAfter, memoryBefore + 256 * 1024);

    plugin->Release();
    SelectObject(dc, previous);
    DeleteObject(target);
    DeleteDC(dc);
}

TEST(GifThroughPlugin, ModuleFreedRightAfterFinalizeUnloadsWithoutFault)
{
    // A host that frees the module as soon as the object is gone, while the halted painter's
    // thread is still on its way out: the module must stay mapped until that thread has left it,
    // and then unload.
    const std::string settings = "ImageFile=" + WriteAnimation() + "|Fit=Stretch";
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP target = CreateCompatibleBitmap(dc, 16, 16);
    HGDIOBJ previous = SelectObject(dc, target);
    for (int round = 0; round < 100; ++round) {
        TPluginModule module;
        ASSERT_NE(module.Handle(), nullptr);
        IDT2VisPlugin* plugin = module.CreatePlugin();
        ASSERT_NE(plugin, nullptr);
        plugin->Initialize(dc);
        plugin->SetSettings(settings.c_str());
        plugin->SetBounds(0, 0, 16, 16);
        plugin->Paint();
        plugin->Finalize();
        plugin->Release();
    }
    bool unloaded = false;
    for (int wait = 0; wait < 1000 && !unloaded; ++wait) {
        unloaded = GetModuleHandleA(PluginDllPath().c_str()) == nullptr;
        if (!unloaded)
            Sleep(10);
    }
    EXPECT_TRUE(unloaded);
    SelectObject(dc, previous);
    DeleteObject(target);
    DeleteDC(dc);
}

// A GIF that loads with nothing to draw is no failed load: the background shows, not the
// fallback. One whose later frames go beyond the memory budget (1 000 frames of 640 x 480, 300 MB
// of indices) keeps the frames that fit and shows its first frame.
TEST(GifThroughPlugin, NothingToDrawShowsTheBackgroundAndFramesBeyondTheBudgetTheFirstFrame)
{
    TTempFolder folder("dt2vis-gif-plugin");
    const std::string fallback = folder.File("fallback.bmp");
    WriteBmp(fallback, 4, 4, [](int32_t, int32_t) { return RGB(0x21, 0x43, 0x65); });
    const auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
        WriteFileBytes(folder.File(name), bytes);
        return folder.File(name);
    };
    // Frame 0 of colour 1 (its indices all 1), every later frame of colour 0.
    gifbuild::GifBuilder many;
    many.Header(640, 480, 4);
    many.Image(640, 480, std::vector<uint8_t>(640 * 480, 1));
    const std::vector<uint8_t> rest = hostile::EmptyFrames(999, 640, 480);
    const size_t header = 6 + 7 + 4 * 3;
    many.Raw(std::vector<uint8_t>(rest.begin() + header, rest.end()));
    const struct {
        const char* Name;
        std::string File;
        bool Picture; // else the background
    } cases[] = {
        { "no frame", write("none.gif", gifbuild::GifBuilder().Header(16, 16).Trailer().Bytes), false },
        { "only a comment", write("comment.gif", hostile::NoDrawableFrame()), false },
        { "1 000 frames of 640 x 480", write("many.gif", many.Bytes), true },
    };
    for (const auto& c : cases) {
        THostSurface surface(32, 24, RGB(1, 2, 3));
        TPaintSession session(surface);
        ASSERT_TRUE(session.Ready());
        session.Paint(
            "BackgroundColor=$108010|Fit=Stretch|ImageFile=" + c.File + "|OnImageErrorShow=" + fallback, 0, 0, 32, 24);
        const COLORREF shown = surface.Pixel(16, 12);
        EXPECT_NE(shown, RGB(0x21, 0x43, 0x65)) << c.Name << ": the fallback shows";
        if (c.Picture)
            EXPECT_NE(shown, RGB(0x10, 0x80, 0x10)) << c.Name;
        else
            EXPECT_TRUE(surface.AllPixels({ 0, 0, 32, 24 }, [](COLORREF p) { return p == RGB(0x10, 0x80, 0x10); }))
                << c.Name;
    }
}
