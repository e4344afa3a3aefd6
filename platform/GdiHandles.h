#pragma once
// Owning wrappers for GDI objects and device contexts, so that every object made inside a drawing
// routine is released on every way out.
#include <utility>
#include <windows.h>

template <typename Handle, typename Traits> class TUniqueHandle {
public:
    TUniqueHandle() = default;
    explicit TUniqueHandle(Handle handle)
        : m_handle(handle)
    {
    }
    ~TUniqueHandle() { Reset(); }
    TUniqueHandle(TUniqueHandle&& other) noexcept
        : m_handle(other.Release())
    {
    }
    TUniqueHandle& operator=(TUniqueHandle&& other) noexcept
    {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    TUniqueHandle(const TUniqueHandle&) = delete;
    TUniqueHandle& operator=(const TUniqueHandle&) = delete;

    Handle Get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }
    Handle Release() { return std::exchange(m_handle, nullptr); }
    void Reset(Handle handle = nullptr)
    {
        if (m_handle)
            Traits::Close(m_handle);
        m_handle = handle;
    }

private:
    Handle m_handle = nullptr;
};

struct TGdiObjectTraits {
    static void Close(HGDIOBJ object) { DeleteObject(object); }
};
struct TMemoryDCTraits {
    static void Close(HDC dc) { DeleteDC(dc); }
};
struct TIconTraits {
    static void Close(HICON icon) { DestroyIcon(icon); }
};
struct TEnhMetafileTraits {
    static void Close(HENHMETAFILE metafile) { DeleteEnhMetaFile(metafile); }
};
struct TMetafileTraits {
    static void Close(HMETAFILE metafile) { DeleteMetaFile(metafile); }
};
struct TKernelHandleTraits {
    static void Close(HANDLE handle) { CloseHandle(handle); }
};

using TBitmapHandle = TUniqueHandle<HBITMAP, TGdiObjectTraits>;
using TPaletteHandle = TUniqueHandle<HPALETTE, TGdiObjectTraits>;
using TBrushHandle = TUniqueHandle<HBRUSH, TGdiObjectTraits>;
using TGdiPenHandle = TUniqueHandle<HPEN, TGdiObjectTraits>;
using TRegionHandle = TUniqueHandle<HRGN, TGdiObjectTraits>;
using TMemoryDC = TUniqueHandle<HDC, TMemoryDCTraits>;
using TIconHandle = TUniqueHandle<HICON, TIconTraits>;
using TEnhMetafileHandle = TUniqueHandle<HENHMETAFILE, TEnhMetafileTraits>;
using TMetafileHandle = TUniqueHandle<HMETAFILE, TMetafileTraits>;
using TKernelHandle = TUniqueHandle<HANDLE, TKernelHandleTraits>;

// A screen DC borrowed for the scope (GetDC / ReleaseDC).
class TScreenDC {
public:
    TScreenDC()
        : m_dc(GetDC(nullptr))
    {
    }
    ~TScreenDC()
    {
        if (m_dc)
            ReleaseDC(nullptr, m_dc);
    }
    TScreenDC(const TScreenDC&) = delete;
    TScreenDC& operator=(const TScreenDC&) = delete;
    HDC Get() const { return m_dc; }

private:
    HDC m_dc;
};

// A DC's state kept for a scope: what a drawing changes in it is undone on every way out.
class TSavedDC {
public:
    explicit TSavedDC(HDC dc)
        : m_dc(dc)
        , m_saved(SaveDC(dc))
    {
    }
    ~TSavedDC()
    {
        if (m_saved)
            RestoreDC(m_dc, m_saved);
    }
    TSavedDC(const TSavedDC&) = delete;
    TSavedDC& operator=(const TSavedDC&) = delete;

private:
    HDC m_dc;
    int m_saved;
};

// Selects an object into a DC for the scope and puts the previous one back.
class TSelectObject {
public:
    TSelectObject(HDC dc, HGDIOBJ object)
        : m_dc(dc)
        , m_previous(object ? SelectObject(dc, object) : nullptr)
    {
    }
    ~TSelectObject()
    {
        if (m_previous)
            SelectObject(m_dc, m_previous);
    }
    TSelectObject(const TSelectObject&) = delete;
    TSelectObject& operator=(const TSelectObject&) = delete;

private:
    HDC m_dc;
    HGDIOBJ m_previous;
};

// Selects a palette into a DC for the scope (and realizes it) and puts the previous one back.
class TSelectPalette {
public:
    TSelectPalette(HDC dc, HPALETTE palette, bool background = true)
        : m_dc(dc)
        , m_previous(palette ? SelectPalette(dc, palette, background) : nullptr)
    {
        if (palette)
            RealizePalette(dc);
    }
    ~TSelectPalette()
    {
        if (m_previous)
            SelectPalette(m_dc, m_previous, TRUE);
    }
    TSelectPalette(const TSelectPalette&) = delete;
    TSelectPalette& operator=(const TSelectPalette&) = delete;

private:
    HDC m_dc;
    HPALETTE m_previous;
};

// Sets a DC's stretch mode for the scope and puts the previous one back.
class TStretchBltMode {
public:
    TStretchBltMode(HDC dc, int mode)
        : m_dc(dc)
        , m_previous(SetStretchBltMode(dc, mode))
    {
    }
    ~TStretchBltMode()
    {
        if (m_previous)
            SetStretchBltMode(m_dc, m_previous);
    }
    TStretchBltMode(const TStretchBltMode&) = delete;
    TStretchBltMode& operator=(const TStretchBltMode&) = delete;

private:
    HDC m_dc;
    int m_previous;
};

// For the scope, a DC that would stretch colour pictures by ANDing or ORing neighbouring pixels
// together (a new DC's BLACKONWHITE, or WHITEONBLACK) drops or repeats whole pixels instead
// (COLORONCOLOR). A mode the DC's owner chose, such as HALFTONE, stays.
class TColorStretchMode {
public:
    explicit TColorStretchMode(HDC dc)
        : m_dc(dc)
        , m_previous(GetStretchBltMode(dc))
    {
        if (m_previous == BLACKONWHITE || m_previous == WHITEONBLACK)
            SetStretchBltMode(dc, COLORONCOLOR);
        else
            m_previous = 0;
    }
    ~TColorStretchMode()
    {
        if (m_previous)
            SetStretchBltMode(m_dc, m_previous);
    }
    TColorStretchMode(const TColorStretchMode&) = delete;
    TColorStretchMode& operator=(const TColorStretchMode&) = delete;

private:
    HDC m_dc;
    int m_previous;
};
