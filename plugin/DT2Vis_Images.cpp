/*
 * Answers the host's calls on the plugin object: it hands out interface pointers, copies fixed
 * texts and table rows to the caller, and stores the display context, bounds and settings that a
 * later Paint draws with. Initialize resets the settings and creates the picture container, so it
 * comes before painting; Finalize releases the container together with the kept files and the
 * composed frame. Calls that run fallible work swallow exceptions and still return S_OK, while a
 * bad table index returns E_FAIL and leaves its message in FLastError for GetLastErrorText.
 */
#include "plugin/DT2Vis_Images.h"
#include "gif/GIFImage.h"
#include "platform/Bitmap.h"
#include "plugin/PluginTexts.h"
#include "plugin/Settings.h"
#include "plugin/TextFunctions.h"
#include "png/pngimage.h"
#include <string>
#include <vector>

// Defined here, where platform/Bitmap.h completes TBitmap; the header only declares that class,
// and destroying the unique_ptr FFrame needs the full type.
TDT2Vis_Images::TDT2Vis_Images() = default;
TDT2Vis_Images::~TDT2Vis_Images() = default;

// Each cast selects a different base subobject, and its address must be fixed before it becomes a
// void*, which can no longer be adjusted. No reference is counted here, so
// InterfaceSupportsErrorInfo can use it as a plain test.
void* TDT2Vis_Images::InterfaceFor(const IID& iid)
{
    // IUnknown shares the IDT2VisPlugin pointer, the same one Unknown() returns, because COM
    // identifies an object by a single IUnknown address.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDT2VisPlugin))
        return static_cast<IDT2VisPlugin*>(this);
    if (IsEqualIID(iid, IID_IDT2EditorSupport))
        return static_cast<IDT2EditorSupport*>(this);
    if (IsEqualIID(iid, IID_IDT2AutoUpdate))
        return static_cast<IDT2AutoUpdate*>(this);
    if (IsEqualIID(iid, IID_ISupportErrorInfo))
        return static_cast<ISupportErrorInfo*>(this);
    return nullptr;
}

HRESULT STDMETHODCALLTYPE TDT2Vis_Images::InterfaceSupportsErrorInfo(REFIID iid)
{
    return InterfaceFor(iid) ? S_OK : S_FALSE;
}

HRESULT STDMETHODCALLTYPE TDT2Vis_Images::GetName(const char** name)
{
    *name = PluginName;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE TDT2Vis_Images::GetVersion(WORD* version)
{
    *version = PluginVersion;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE TDT2Vis_Images::GetLevel(WORD* level)
{
    *level = PluginLevel;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE TDT2Vis_Images::GetLastErrorText(const char** text)
{
    // The pointer is null until something sets a message; reading the text does not clear it.
    if (!FLastError)
        FLastError = NoErrorText;
    *text = FLastError;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE TDT2Vis_Images::GetInfoCount(LONG* count)
{
    *count = static_cast<LONG>(InfoRows.size());
    return S_OK;
}

// Indexes are compared as unsigned numbers, so a negative index is out of range.
template <typename Table> static bool InRange(const Table& table, LONG index)
{
    // For example, -1 converts to 4294967295, which is not below the table size; an index equal to
    // the size fails too.
    return static_cast<uint32_t>(index) < table.size();
}

HRESULT STDMETHODCALLTYPE TDT2Vis_Images::GetInfo(LONG index, const char** name, const char** value)
{
    // On failure both outputs stay untouched, so the caller must check the result before reading
    // them.
    if (!InRange(InfoRows, index)) {
        FLastError = GetInfoIndexError;
        return E_FAIL;
    }
    *name = InfoRows[index].Name;
    *value = InfoRows[index].Value;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE TDT2Vis_Images::SetDC(HDC dc)
{
    FDC = dc;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE TDT2Vis_Images::SetBounds(LONG left, LONG top, LONG width, LONG height)
{
    // Width and height are part of the frame key, so changing them composes the frame again; left
    // and top are not, so a move alone can reuse it.
    FLeft = left;
    FTop = top;
    FWidth = width;
    FHeight = height;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE TDT2Vis_Images::SetSettings(const char* settings)
{
    try {
        // A null string is applied as empty text.
        ApplySettings(*this, settings ? settings : "");
    } catch (...) {
        // Settings never fail; a string that cannot be applied simply changes less.
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE TDT2Vis_Images::Paint()
{
    // Replaces any message left by an earlier index failure.
    FLastError = EmptyErrorText;
    try {
        PaintPicture();
    } catch (...) {
        // No error reaches the host; the host's DC keeps whatever was drawn so far.
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE TDT2Vis_Images::ReservedA(LONG, LONG, LONG, LONG)
{
    return S_OK;
}

HRESULT STDMETHODCALLTYPE TDT2Vis_Images::Initialize(HDC dc)
{
    try {
        ResetSettings();
        FDC = dc;
        FBusy = 0;
        // A second Initialize without Finalize replaces the container; the old one is released.
        ForgetKeptPicture();
        FPicture = std::make_unique<TPicture>();
        TPicture::RegisterFileFormat("png", "Portable Network Graphic", &CreateGraphic<TPNGObject>);
        TPicture::RegisterFileFormat("gif", "Graphic Interchange Format", &CreateGraphic<TGIFImage>);
    } catch (...) {
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE TDT2Vis_Images::Finalize()
{
    try {
        ForgetKeptPicture();
        FPicture.reset();
    } catch (...) {
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE TDT2Vis_Images::ReservedB()
{
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE TDT2Vis_Images::GetBasicSettingCount(LONG* count)
{
    *count = static_cast<LONG>(BasicSettings.size());
    return S_OK;
}

// Shared by the basic and advanced tables. FLastError comes in by reference because a free
// function cannot reach the object's private state.
template <typename Table>
static HRESULT GiveSettingRow(const Table& table, LONG index, const char** name, const char** defaultValue,
    const char** description, const char*& lastError)
{
    if (!InRange(table, index)) {
        lastError = SettingIndexError;
        return E_FAIL;
    }
    *name = table[index].Name;
    *defaultValue = table[index].Default;
    *description = table[index].Description;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE TDT2Vis_Images::GetBasicSetting(
    LONG index, const char** name, const char** defaultValue, const char** description)
{
    return GiveSettingRow(BasicSettings, index, name, defaultValue, description, FLastError);
}

HRESULT STDMETHODCALLTYPE TDT2Vis_Images::GetAdvancedSettingCount(LONG* count)
{
    *count = static_cast<LONG>(AdvancedSettings.size());
    return S_OK;
}

HRESULT STDMETHODCALLTYPE TDT2Vis_Images::GetAdvancedSetting(
    LONG index, const char** name, const char** defaultValue, const char** description)
{
    return GiveSettingRow(AdvancedSettings, index, name, defaultValue, description, FLastError);
}

HRESULT STDMETHODCALLTYPE TDT2Vis_Images::GetSettingValues(const char* name, BYTE* kind, const char** values)
{
    try {
        // Upper-casing makes the lookup ignore the case of ASCII letters; a null name is looked up
        // as empty text.
        const std::string key = UpperCaseAscii(name ? name : "");
        const int32_t code = IndexOfName(key, SettingKeys, false);
        // The index found in SettingKeys also selects the row of SettingValueLists, so both tables
        // must keep the same order. An unknown name leaves the outputs untouched yet still returns
        // S_OK.
        if (code >= 0) {
            *kind = SettingValueLists[code].Kind;
            *values = SettingValueLists[code].Values;
        }
    } catch (...) {
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE TDT2Vis_Images::GetUpdateURL(const char** url)
{
    *url = UpdateURL;
    return S_OK;
}
