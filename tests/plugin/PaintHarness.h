#pragma once
// A host for paint tests: the real DLL's plugin object painting into a 24-bit DIB section, plus
// pictures written by code.
#include "tests/platform/BmpWriter.h"
#include "tests/plugin/HostSurface.h"
#include "tests/plugin/PluginModule.h"
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include <windows.h>

// Writes a 24-bit BMP whose pixel (x, y) is colour(x, y).
inline void WriteBmp(
    const std::string& path, int32_t width, int32_t height, const std::function<COLORREF(int32_t, int32_t)>& colour)
{
    // The encoder takes red in the high byte, while a COLORREF has it in the low one, so the
    // channels are swapped: RGB(200, 0, 0) is 0x0000C8 and becomes 0xC80000.
    const std::vector<uint8_t> data = bmptest::EncodeBmp(width, height, [&](int32_t x, int32_t y) {
        const COLORREF c = colour(x, y);
        return uint32_t { GetRValue(c) } << 16 | uint32_t { GetGValue(c) } << 8 | GetBValue(c);
    });
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), file);
    std::fclose(file);
}

inline void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

// Replaces earlier content and writes the bytes unchanged, with no terminator and no newline
// translation.
inline void WriteText(const std::string& path, const std::string& text)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

// A fresh folder under the temporary folder, removed with its files at the end.
class TTempFolder {
public:
    // The process id keeps test programs running side by side apart. Within one process the same
    // name gives the same folder, so two objects with one name must not live at once.
    explicit TTempFolder(const std::string& name)
    {
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        m_path = std::string(temp) + name + "-" + std::to_string(GetCurrentProcessId());
        // Clears what an earlier run with the same process id may have left behind.
        Remove();
        CreateDirectoryA(m_path.c_str(), nullptr);
    }
    ~TTempFolder() { Remove(); }
    const std::string& Path() const { return m_path; }
    // Builds the path and creates nothing, so it also serves for files that should not exist.
    std::string File(const std::string& name) const { return m_path + "\\" + name; }

private:
    // Goes one level deep: files and empty subfolders are deleted, but RemoveDirectoryA refuses a
    // folder that still has content. If the folder does not exist, the search fails and the loop
    // is skipped.
    void Remove()
    {
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA((m_path + "\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                const std::string name = found.cFileName;
                if (name != "." && name != "..") {
                    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                        RemoveDirectoryA(File(name).c_str());
                    else
                        DeleteFileA(File(name).c_str());
                }
            } while (FindNextFileA(search, &found));
            // The search keeps the folder open, so it has to end before the folder itself can go.
            FindClose(search);
        }
        RemoveDirectoryA(m_path.c_str());
    }
    std::string m_path;
};

// One plugin object of the real DLL, initialised on a host surface.
class TPaintHarness {
public:
    explicit TPaintHarness(THostSurface& surface)
        : m_plugin(m_module.CreatePlugin())
    {
        if (m_plugin)
            m_plugin->Initialize(surface.DC());
    }
    ~TPaintHarness()
    {
        if (m_plugin) {
            m_plugin->Finalize();
            m_plugin->Release();
        }
    }
    TPaintHarness(const TPaintHarness&) = delete;
    TPaintHarness& operator=(const TPaintHarness&) = delete;

    bool Ready() const { return m_plugin != nullptr; }
    // Requires Ready(). The settings and bounds are in place before the plugin draws. The text
    // starts as null, which EXPECT_STREQ tells apart from an empty string, so the plugin must
    // really supply one.
    void Paint(const std::string& settings, int32_t left, int32_t top, int32_t width, int32_t height)
    {
        m_plugin->SetSettings(settings.c_str());
        m_plugin->SetBounds(left, top, width, height);
        EXPECT_EQ(m_plugin->Paint(), S_OK);
        const char* text = nullptr;
        m_plugin->GetLastErrorText(&text);
        EXPECT_STREQ(text, "") << "a paint never reports a failure";
    }
    IDT2VisPlugin* Plugin() const { return m_plugin; }

private:
    // Must stay above m_plugin: members are initialised in this order, and the plugin is created
    // from the module.
    TPluginModule m_module;
    IDT2VisPlugin* m_plugin;
};

// The file painted with the fit mode (and any more settings, each after a '|') over the colour
// $1040F0 into a w × h rectangle at (10, 10) of a dark surface 20 larger each way.
inline std::unique_ptr<THostSurface> PaintOverBackground(
    const std::string& file, const std::string& fit, int32_t w, int32_t h, const std::string& more = "")
{
    auto surface = std::make_unique<THostSurface>(w + 20, h + 20, RGB(0x20, 0x20, 0x20));
    TPaintHarness session(*surface);
    EXPECT_TRUE(session.Ready());
    if (session.Ready())
        session.Paint("BackgroundColor=$1040F0|ImageFile=" + file + "|Fit=" + fit + more, 10, 10, w, h);
    return surface;
}
