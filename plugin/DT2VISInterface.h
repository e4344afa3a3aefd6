/*
 * Declares the COM interface through which the host sets up the plugin, has it paint and asks for
 * its tables. Results leave through pointer parameters, while the HRESULT tells success from
 * failure. Strings pass as bare char pointers, with no length and no call to release them.
 */
#pragma once
// The host's plugin interface. The host calls by vtable slot, so the order of the methods, their
// argument types and the standard calling convention are binding.
#include <objbase.h>
#include <windows.h>

// {E68EB965-D026-4646-B527-B0B3B11C057A}
inline constexpr IID IID_IDT2VisPlugin
    = { 0xE68EB965, 0xD026, 0x4646, { 0xB5, 0x27, 0xB0, 0xB3, 0xB1, 0x1C, 0x05, 0x7A } };

// IUnknown's three methods take the first slots, so GetName is the fourth.
struct IDT2VisPlugin : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetName(const char** name) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetVersion(WORD* version) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetLevel(WORD* level) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetLastErrorText(const char** text) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInfoCount(LONG* count) = 0;
    // The index counts from 0 and must stay below the count from GetInfoCount.
    virtual HRESULT STDMETHODCALLTYPE GetInfo(LONG index, const char** name, const char** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDC(HDC dc) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetBounds(LONG left, LONG top, LONG width, LONG height) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSettings(const char* settings) = 0;
    virtual HRESULT STDMETHODCALLTYPE Paint() = 0;
    // Does nothing in TDT2Vis_Images, but must stay to hold the slots after it in place.
    virtual HRESULT STDMETHODCALLTYPE ReservedA(LONG a, LONG b, LONG c, LONG d) = 0;
    virtual HRESULT STDMETHODCALLTYPE Initialize(HDC dc) = 0;
    virtual HRESULT STDMETHODCALLTYPE Finalize() = 0;
    virtual HRESULT STDMETHODCALLTYPE ReservedB() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetBasicSettingCount(LONG* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetBasicSetting(
        LONG index, const char** name, const char** defaultValue, const char** description)
        = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAdvancedSettingCount(LONG* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAdvancedSetting(
        LONG index, const char** name, const char** defaultValue, const char** description)
        = 0;
};
