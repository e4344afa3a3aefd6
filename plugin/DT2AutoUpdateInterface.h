#pragma once
// The host's update interface: where the plugin's update file lives.
#include <objbase.h>
#include <windows.h>

// {164E31E4-CD60-4E78-A0A4-CD28178B1899}
inline constexpr IID IID_IDT2AutoUpdate
    = { 0x164E31E4, 0xCD60, 0x4E78, { 0xA0, 0xA4, 0xCD, 0x28, 0x17, 0x8B, 0x18, 0x99 } };

struct IDT2AutoUpdate : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetUpdateURL(const char** url) = 0;
};
