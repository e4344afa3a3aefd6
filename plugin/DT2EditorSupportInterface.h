#pragma once
// The host's settings-editor interface: the value lists its editor offers for each setting.
#include <objbase.h>
#include <windows.h>

// {7A17F3E7-64F5-43AB-BF77-B4278D74653B}
inline constexpr IID IID_IDT2EditorSupport
    = { 0x7A17F3E7, 0x64F5, 0x43AB, { 0xBF, 0x77, 0xB4, 0x27, 0x8D, 0x74, 0x65, 0x3B } };

// How the host's editor edits a setting.
enum TEditorKind : BYTE { ekText = 0, ekList = 1, ekColor = 3, ekFile = 5 };

struct IDT2EditorSupport : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetSettingValues(const char* name, BYTE* kind, const char** values) = 0;
};
