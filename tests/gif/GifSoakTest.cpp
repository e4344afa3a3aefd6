// Long runs through the plugin DLL, as a host paints for hours: several plugin objects on one
// thread, still and animated GIFs, the bounds changing between paints. Nothing may pile up: not
// threads, handles, GDI objects nor memory, neither while the objects live nor after they are gone.
#include "tests/gif/GifEncoder.h"
#include "tests/gif/ProcessCounters.h"
#include "tests/plugin/HostSurface.h"
#include "tests/plugin/PluginModule.h"
#include <array>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace {

std::string WriteFixture(const char* name, const TTestGif& gif)
{
    const std::vector<uint8_t> bytes = EncodeGif(gif);
    char path[MAX_PATH] = {};
    GetFullPathNameA(name, MAX_PATH, path, nullptr);
    FILE* file = std::fopen(path, "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    return path;
}

const std::vector<uint8_t> FourColors { 255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255 };

// The pictures of the soak, each taking another road through the reader and the painter.
struct TSoakFiles {
    std::string OnePixel; // a still 1 x 1 picture
    std::string StillMasked; // a still frame with transparent pixels: the mask path
    std::string Looping; // three frames without end, short delays: the plain painter
    std::string Disposing; // frames that restore the background and the previous picture
    std::string PlaysOnce; // two frames and no loop: the painter ends between paints

    TSoakFiles()
    {
        OnePixel = WriteFixture("soak-one-pixel.gif", { 1, 1, FourColors, 0, { SolidFrame(0, 0, 1, 1, 2) } });

        TTestFrame masked = SolidFrame(0, 0, 24, 16, 1);
        for (size_t i = 0; i < masked.Pixels.size(); i += 3)
            masked.Pixels[i] = 3;
        masked.Transparent = 3;
        StillMasked = WriteFixture("soak-still-masked.gif", { 24, 16, FourColors, 0, { masked } });

        TTestGif looping { 48, 48, FourColors, 0, {} };
        for (uint8_t i = 0; i < 3; ++i) {
            TTestFrame frame = SolidFrame(0, 0, 48, 48, i);
            frame.Delay = 2;
            looping.Frames.push_back(frame);
        }
        looping.Frames[0].LoopCount = 0;
        Looping = WriteFixture("soak-looping.gif", looping);

        TTestGif disposing { 40, 30, FourColors, 3, {} };
        const std::array<int, 4> methods { 1, 2, 3, 3 };
        for (int i = 0; i < 4; ++i) {
            TTestFrame frame = SolidFrame(4 * i, 2 * i, 20, 14, static_cast<uint8_t>(i % 3));
            frame.Pixels[0] = 3;
            frame.Transparent = 3;
            frame.Disposal = methods[static_cast<size_t>(i)];
            frame.Delay = 1;
            disposing.Frames.push_back(frame);
        }
        disposing.Frames[0].LoopCount = 0;
        Disposing = WriteFixture("soak-disposing.gif", disposing);

        TTestGif once { 16, 16, FourColors, 0, { SolidFrame(0, 0, 16, 16, 0), SolidFrame(0, 0, 16, 16, 1) } };
        once.Frames[0].Delay = 1;
        PlaysOnce = WriteFixture("soak-plays-once.gif", once);
    }
};

// A host window's worth of DC: a 24-bit DIB section the plugin objects paint into.
struct TSoakTarget : THostSurface {
    TSoakTarget()
        : THostSurface(200, 150, RGB(0, 0, 0))
    {
    }
};

struct TSoakObject {
    std::string File;
    const char* Fit;
};

// Seven sizes the host's layout moves between.
constexpr std::array<SIZE, 7> Bounds { { { 64, 64 }, { 31, 17 }, { 200, 150 }, { 1, 1 }, { 97, 43 }, { 48, 48 },
    { 150, 199 } } };

// Six objects, all on this thread, painted in turn; the bounds change at every paint.
class TSoakRun {
public:
    TSoakRun(const TPluginModule& module, const TSoakFiles& files, const TSoakTarget& target)
    {
        const std::array<TSoakObject, 6> objects { { { files.OnePixel, "Stretch" }, { files.StillMasked, "Tile" },
            { files.Looping, "Stretch" }, { files.Disposing, "Center" }, { files.PlaysOnce, "Scale" },
            { files.Looping, "None" } } };
        for (const TSoakObject& object : objects) {
            IDT2VisPlugin* plugin = module.CreatePlugin();
            if (!plugin)
                continue;
            const std::string settings = "ImageFile=" + object.File + "|Fit=" + object.Fit + "|BackgroundColor=$102030";
            plugin->Initialize(target.DC());
            plugin->SetSettings(settings.c_str());
            plugin->SetDC(target.DC());
            m_plugins.push_back(plugin);
        }
    }
    ~TSoakRun()
    {
        for (IDT2VisPlugin* plugin : m_plugins) {
            plugin->Finalize();
            plugin->Release();
        }
    }
    TSoakRun(const TSoakRun&) = delete;
    TSoakRun& operator=(const TSoakRun&) = delete;

    size_t Objects() const { return m_plugins.size(); }
    // One round: every object painted once, each at its next size. Counts the failed paints.
    int Round()
    {
        int failed = 0;
        for (size_t i = 0; i < m_plugins.size(); ++i) {
            const SIZE size = Bounds[(m_round + i) % Bounds.size()];
            m_plugins[i]->SetBounds(0, 0, size.cx, size.cy);
            failed += m_plugins[i]->Paint() != S_OK;
        }
        ++m_round;
        return failed;
    }

private:
    std::vector<IDT2VisPlugin*> m_plugins;
    size_t m_round = 0;
};

// The system keeps a cache of screen DCs (each with its region) that grows to the most ever held
// at once and never shrinks: painter threads that build frame bitmaps while the main thread draws
// can take it one or two DCs higher than before. Filled up front, it is not mistaken for a leak.
void FillScreenDCCache()
{
    std::array<HDC, 16> held {};
    for (HDC& dc : held)
        dc = GetDC(nullptr);
    for (HDC dc : held)
        ReleaseDC(nullptr, dc);
}

// Halted painters leave the process a moment after their image is gone.
void WaitForThreads(int atMost)
{
    for (int wait = 0; wait < 2000 && ThreadsOfThisProcess() > atMost; ++wait)
        Sleep(10);
}

void Print(const char* what, const TProcessCounters& c)
{
    std::printf("%-24s threads %d, heap %zu B, committed %zu B\n  handles %d: %s\n  GDI objects left %d, in use: %s\n",
        what, c.Threads, c.HeapBytes, c.Committed, c.Handles, DescribeTypes(c.HandleTypes).c_str(), c.GdiLeft,
        DescribeTypes(c.GdiTypes).c_str());
}

} // namespace

TEST(GifSoak, ThousandsOfPaintsOfSeveralObjectsOnOneThreadLeaveNothingBehind)
{
    TPluginModule module;
    ASSERT_NE(module.Handle(), nullptr);
    const TSoakFiles files;
    const TSoakTarget target;

    // One short run first: what the module, the system and the first paints make once.
    FillScreenDCCache();
    const int threadsAtStart = ThreadsOfThisProcess();
    {
        TSoakRun warmUp(module, files, target);
        ASSERT_EQ(warmUp.Objects(), 6u);
        for (int round = 0; round < 2 * static_cast<int>(Bounds.size()); ++round)
            warmUp.Round();
    }
    WaitForThreads(threadsAtStart);
    const TProcessCounters before = TProcessCounters::Now();
    Print("before", before);

    constexpr int rounds = 700;
    int failed = 0;
    TProcessCounters early;
    TProcessCounters late;
    {
        TSoakRun run(module, files, target);
        for (int round = 0; round < rounds; ++round) {
            failed += run.Round();
            // Both counts after whole cycles of the sizes, so the same frames are held at each.
            if (round + 1 == rounds / 5)
                early = TProcessCounters::Now();
        }
        // A painter halted by the last recomposition may still be on its way out, holding its
        // handles: counted once it has left, as the early count was.
        late = TProcessCounters::Now();
        for (int wait = 0; wait < 200 && late.Threads > early.Threads; ++wait) {
            Sleep(10);
            late = TProcessCounters::Now();
        }
    }
    WaitForThreads(before.Threads);
    // A thread that has just left may still have a handle on its way to being closed by the one
    // that waited for it: counted once that settles (a leak stays and fails below).
    TProcessCounters after = TProcessCounters::Now();
    for (int wait = 0; wait < 200 && after.Handles > before.Handles; ++wait) {
        Sleep(10);
        after = TProcessCounters::Now();
    }
    Print("while painting, early", early);
    Print("while painting, late", late);
    Print("after Finalize, Release", after);

    EXPECT_EQ(failed, 0);
    // While the objects live: what the later paints add. The painters build and drop frame
    // bitmaps at their own pace, so a few objects more or less may be alive at either count; a
    // leak of one a paint would be thousands.
    EXPECT_LE(late.Handles, early.Handles + 8);
    EXPECT_GE(late.GdiLeft, early.GdiLeft - 32);
    // Under 4 bytes a paint: a still picture used to leave about 40 bytes of lock state in the heap.
    EXPECT_LT(late.HeapBytes, early.HeapBytes + 16 * 1024);
    // Once they are gone: what is left of all the paints.
    EXPECT_LE(after.Threads, before.Threads);
    EXPECT_LE(after.Handles, before.Handles);
    EXPECT_GE(after.GdiLeft, before.GdiLeft);
    EXPECT_LT(after.HeapBytes, before.HeapBytes + 16 * 1024);
    EXPECT_LT(after.Committed, before.Committed + 256 * 1024);
}

// A host that loads the module, paints one picture and unloads it again, over and over (a host
// that frees unused plugins, a settings dialog opened and closed): every cycle must leave the
// process as it found it, with the system DLLs the module imports held, as a host holds them.
TEST(ModuleSoak, LoadingAndUnloadingTheModuleLeavesNothingBehind)
{
    for (const char* name : { "gdi32.dll", "user32.dll", "msimg32.dll", "ole32.dll", "oleaut32.dll", "wininet.dll",
             "advapi32.dll", "shlwapi.dll", "winmm.dll" })
        LoadLibraryA(name); // held to the end of the process
    const TSoakFiles files;
    const TSoakTarget target;
    // With no object made, and with one object painting a still and an animated picture.
    const auto cycle = [&](bool paint) {
        TPluginModule module;
        ASSERT_NE(module.Handle(), nullptr);
        if (!paint)
            return;
        for (const std::string& file : { files.StillMasked, files.Looping }) {
            IDT2VisPlugin* plugin = module.CreatePlugin();
            ASSERT_NE(plugin, nullptr);
            const std::string settings = "ImageFile=" + file + "|Fit=Stretch";
            plugin->Initialize(target.DC());
            plugin->SetSettings(settings.c_str());
            plugin->SetBounds(0, 0, 64, 48);
            EXPECT_EQ(plugin->Paint(), S_OK);
            plugin->Finalize();
            plugin->Release();
        }
        // A released painter leaves on its own thread, holding the module until it has gone.
        for (int wait = 0; wait < 2000 && module.CanUnloadNow() != S_OK; ++wait)
            Sleep(1);
    };
    const int threadsAtStart = ThreadsOfThisProcess();
    for (bool paint : { false, true }) {
        for (int i = 0; i < 5; ++i)
            cycle(paint);
        WaitForThreads(threadsAtStart);
        const TProcessCounters before = TProcessCounters::Now();
        constexpr int cycles = 200;
        for (int i = 0; i < cycles; ++i)
            cycle(paint);
        WaitForThreads(threadsAtStart);
        const TProcessCounters after = TProcessCounters::Now();
        Print(paint ? "before, painting" : "before", before);
        Print(paint ? "after 200, painting" : "after 200", after);
        EXPECT_LE(after.Handles, before.Handles + 20) << (paint ? "painting" : "no object");
        EXPECT_LE(after.Threads, before.Threads);
        EXPECT_GE(after.GdiLeft + 20, before.GdiLeft);
        // 1 KB a cycle would be a leak; what a process's first few hundred library loads settle
        // into (the loader's and the heap's own records) stays far below.
        EXPECT_LE(after.Committed, before.Committed + cycles * 1024) << (paint ? "painting" : "no object");
        EXPECT_LE(after.HeapBytes, before.HeapBytes + cycles * 1024) << (paint ? "painting" : "no object");
    }
}
