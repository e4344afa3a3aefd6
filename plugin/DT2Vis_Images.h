#pragma once
// The plugin object the host creates: one picture in one rectangle of the host's display.
#include "platform/ComObject.h"
#include "platform/Picture.h"
#include "plugin/DT2AutoUpdateInterface.h"
#include "plugin/DT2EditorSupportInterface.h"
#include "plugin/DT2VISInterface.h"
#include "plugin/PluginFields.h"
#include <memory>

// {A3FAE5EE-B02F-4B5D-B940-AD1E26F8C7BA}
inline constexpr CLSID CLASS_DT2Vis_Images
    = { 0xA3FAE5EE, 0xB02F, 0x4B5D, { 0xB9, 0x40, 0xAD, 0x1E, 0x26, 0xF8, 0xC7, 0xBA } };

class TDT2Vis_Images final : public TComObject,
                             public IDT2VisPlugin,
                             public IDT2EditorSupport,
                             public IDT2AutoUpdate,
                             public ISupportErrorInfo,
                             private TPluginFields {
public:
    TDT2Vis_Images() = default;
    ~TDT2Vis_Images() override = default;

    IUnknown* Unknown() override { return static_cast<IDT2VisPlugin*>(this); }
    void* InterfaceFor(const IID& iid) override;

    // IUnknown, shared by every interface of the object.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override
    {
        return ObjQueryInterface(iid, object);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ObjAddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return ObjRelease(); }

    // IDT2VisPlugin
    HRESULT STDMETHODCALLTYPE GetName(const char** name) override;
    HRESULT STDMETHODCALLTYPE GetVersion(WORD* version) override;
    HRESULT STDMETHODCALLTYPE GetLevel(WORD* level) override;
    HRESULT STDMETHODCALLTYPE GetLastErrorText(const char** text) override;
    HRESULT STDMETHODCALLTYPE GetInfoCount(LONG* count) override;
    HRESULT STDMETHODCALLTYPE GetInfo(LONG index, const char** name, const char** value) override;
    HRESULT STDMETHODCALLTYPE SetDC(HDC dc) override;
    HRESULT STDMETHODCALLTYPE SetBounds(LONG left, LONG top, LONG width, LONG height) override;
    HRESULT STDMETHODCALLTYPE SetSettings(const char* settings) override;
    HRESULT STDMETHODCALLTYPE Paint() override;
    HRESULT STDMETHODCALLTYPE ReservedA(LONG a, LONG b, LONG c, LONG d) override;
    HRESULT STDMETHODCALLTYPE Initialize(HDC dc) override;
    HRESULT STDMETHODCALLTYPE Finalize() override;
    HRESULT STDMETHODCALLTYPE ReservedB() override;
    HRESULT STDMETHODCALLTYPE GetBasicSettingCount(LONG* count) override;
    HRESULT STDMETHODCALLTYPE GetBasicSetting(
        LONG index, const char** name, const char** defaultValue, const char** description) override;
    HRESULT STDMETHODCALLTYPE GetAdvancedSettingCount(LONG* count) override;
    HRESULT STDMETHODCALLTYPE GetAdvancedSetting(
        LONG index, const char** name, const char** defaultValue, const char** description) override;

    // IDT2EditorSupport
    HRESULT STDMETHODCALLTYPE GetSettingValues(const char* name, BYTE* kind, const char** values) override;

    // IDT2AutoUpdate
    HRESULT STDMETHODCALLTYPE GetUpdateURL(const char** url) override;

    // ISupportErrorInfo
    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID iid) override;

private:
    void PaintPicture();

    std::unique_ptr<TPicture> FPicture;
};

// The module's class factory, made when the module loads.
void CreatePluginClassFactory();
void DestroyPluginClassFactory();
