#pragma once
// A host for paint tests: the real DLL's plugin object painting into a 24-bit DIB section, plus
// pictures written by code.
#include "tests/platform/BmpWriter.h"
#include "tests/plugin/PluginModule.h"
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <windows.h>

// A host surface: a top-down 24-bit DIB section selected into a memory DC, filled with one colour.
class THostSurface {
public:
    THostSurface(int32_t width, int32_t height, COLORREF fill)
        : m_width(width)
        , m_height(height)
    {
        BITMAPINFO info {};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = width;
        info.bmiHeader.biHeight = -height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 24;
        m_dc = CreateCompatibleDC(nullptr);
        m_bitmap = CreateDIBSection(m_dc, &info, DIB_RGB_COLORS, reinterpret_cast<void**>(&m_bits), nullptr, 0);
        m_previous = SelectObject(m_dc, m_bitmap);
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x)
                Put(x, y, fill);
    }
    ~THostSurface()
    {
        SelectObject(m_dc, m_previous);
        DeleteObject(m_bitmap);
        DeleteDC(m_dc);
    }
    THostSurface(const THostSurface&) = delete;
    THostSurface& operator=(const THostSurface&) = delete;

    HDC DC() const { return m_dc; }
    int32_t Width() const { return m_width; }
    int32_t Height() const { return m_height; }
    COLORREF Pixel(int32_t x, int32_t y) const
    {
        GdiFlush();
        const uint8_t* p = m_bits + y * Stride() + x * 3;
        return RGB(p[2], p[1], p[0]);
    }
    // The smallest rectangle holding every pixel that passes the test (right and bottom exclusive);
    // all zero when none does.
    RECT BoundsWhere(const std::function<bool(COLORREF)>& test) const
    {
        RECT r = { m_width, m_height, 0, 0 };
        for (int32_t y = 0; y < m_height; ++y)
            for (int32_t x = 0; x < m_width; ++x)
                if (test(Pixel(x, y))) {
                    r.left = std::min<LONG>(r.left, x);
                    r.top = std::min<LONG>(r.top, y);
                    r.right = std::max<LONG>(r.right, x + 1);
                    r.bottom = std::max<LONG>(r.bottom, y + 1);
                }
        if (r.right == 0)
            r = { 0, 0, 0, 0 };
        return r;
    }
    bool AllPixels(const RECT& area, const std::function<bool(COLORREF)>& test) const
    {
        for (int32_t y = area.top; y < area.bottom; ++y)
            for (int32_t x = area.left; x < area.right; ++x)
                if (!test(Pixel(x, y)))
                    return false;
        return true;
    }

private:
    size_t Stride() const { return (static_cast<size_t>(m_width) * 3 + 3) & ~size_t(3); }
    void Put(int32_t x, int32_t y, COLORREF c)
    {
        uint8_t* p = m_bits + y * Stride() + x * 3;
        p[0] = GetBValue(c);
        p[1] = GetGValue(c);
        p[2] = GetRValue(c);
    }

    int32_t m_width;
    int32_t m_height;
    HDC m_dc = nullptr;
    HBITMAP m_bitmap = nullptr;
    HGDIOBJ m_previous = nullptr;
    uint8_t* m_bits = nullptr;
};

// Writes a 24-bit BMP whose pixel (x, y) is colour(x, y).
inline void WriteBmp(
    const std::string& path, int32_t width, int32_t height, const std::function<COLORREF(int32_t, int32_t)>& colour)
{
    const std::vector<uint8_t> data = bmptest::EncodeBmp(width, height, [&](int32_t x, int32_t y) {
        const COLORREF c = colour(x, y);
        return uint32_t { GetRValue(c) } << 16 | uint32_t { GetGValue(c) } << 8 | GetBValue(c);
    });
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), file);
    std::fclose(file);
}

inline void WriteText(const std::string& path, const std::string& text)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

// A fresh folder under the temporary folder, removed with its files at the end.
class TTempFolder {
public:
    explicit TTempFolder(const std::string& name)
    {
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        m_path = std::string(temp) + name + "-" + std::to_string(GetCurrentProcessId());
        Remove();
        CreateDirectoryA(m_path.c_str(), nullptr);
    }
    ~TTempFolder() { Remove(); }
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "\\" + name; }

private:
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
            FindClose(search);
        }
        RemoveDirectoryA(m_path.c_str());
    }
    std::string m_path;
};

// One plugin object of the real DLL, initialised on a host surface.
class TPaintSession {
public:
    explicit TPaintSession(THostSurface& surface)
        : m_plugin(m_module.CreatePlugin())
    {
        if (m_plugin)
            m_plugin->Initialize(surface.DC());
    }
    ~TPaintSession()
    {
        if (m_plugin) {
            m_plugin->Finalize();
            m_plugin->Release();
        }
    }
    TPaintSession(const TPaintSession&) = delete;
    TPaintSession& operator=(const TPaintSession&) = delete;

    bool Ready() const { return m_plugin != nullptr; }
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
    TPluginModule m_module;
    IDT2VisPlugin* m_plugin;
};
