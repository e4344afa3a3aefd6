#pragma once
// The plugin object the host creates: one picture in one rectangle of the host's display.
#include "platform/ComObject.h"
#include "platform/DebugLine.h"
#include "platform/Picture.h"
#include "plugin/DT2AutoUpdateInterface.h"
#include "plugin/DT2EditorSupportInterface.h"
#include "plugin/DT2VISInterface.h"
#include "plugin/Frame.h"
#include "plugin/KeptPicture.h"
#include "plugin/NetImageRefresh.h"
#include "plugin/PluginFields.h"
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class TBitmap;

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
    TDT2Vis_Images();
    ~TDT2Vis_Images() override;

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
    // The file a paint shows, as the settings name it; it may be missing when its download failed.
    struct TChosenFile {
        std::string Name;
        bool Exists = false;
    };
    // What a paint draws: the graphic (null: the background only), and whether it is the fallback.
    struct TShownGraphic {
        TGraphic* Graphic = nullptr;
        bool FallingBack = false;
    };

    // The paint (Paint_win32.cpp), step by step: the file, its graphic (or what a failed load
    // shows), the frame composed from it, the frame copied into the host's DC.
    void PaintPicture();
    // The local file, or the network picture's cache with its refresh started; nullopt when
    // nothing is drawn.
    std::optional<TChosenFile> ChooseFile();
    // The file's graphic, or what its failed load shows; nullopt when nothing is drawn.
    std::optional<TShownGraphic> GraphicToShow(const TChosenFile& file);
    // Composes the frame for what is shown; a picture that fails when first drawn gives way to
    // what a failed load shows.
    void ComposeShown(const TShownGraphic& shown, const std::string& fileName);
    // After the main picture failed to draw: the fallback, or the background when that fails too.
    void ComposeAfterDrawFailure();
    // Copies the composed frame into the host's DC, opaquely: the picture's own transparency
    // shows the background colour, never the host's surface.
    void ShowFrame();

    // The kept picture (KeptPicture_win32.cpp).
    // The container's graphic for the file, loaded only when the hash of its bytes differs from
    // that of the last read; null when it does not load.
    TGraphic* AcquireGraphic(TKeptFile& kept, TKeptFile& other, const std::string& fileName);
    // What a failed load shows: nullopt to draw nothing, null for the background only, or the
    // fallback picture.
    std::optional<TGraphic*> GraphicAfterFailure();
    void ForgetKeptPicture();

    // The composed frame (Frame_win32.cpp).
    // Composes the frame for the graphic (null: the background only); false when drawing failed.
    bool Compose(TGraphic* graphic, const TFrameKey& key);
    // The key of the frame this paint composes for the graphic (null: the background only).
    TFrameKey FrameKeyFor(const TGraphic* graphic) const;

    std::unique_ptr<TPicture> FPicture;
    TKeptFile FKeptMain;
    TKeptFile FKeptFallback;
    uint64_t FGraphicGeneration = 0;
    std::unique_ptr<TBitmap> FFrame;
    TFrameKey FFrameKey;
    bool FFrameValid = false;
    std::vector<uint8_t> FReadBuffer; // hashes files off fixed disks piece by piece

    // The network picture's downloads: the one running beside the paint (FBusy is 1 while it
    // runs), the validators of the last whole picture, the back-off of a failing server and its
    // reason line. A running download is let go, never waited for, when the object goes.
    TNetImageRefresh FNetRefresh;

    // Failures by their cause, and the reason each says. A failure of the bytes is kept with the
    // file's hash (TKeptFile::Failed), so the same bytes are not decoded again; a failure of the
    // system is forgotten, so the next paint tries again. Why the main picture or the fallback
    // does not show goes once per change to the debug output.
    void FailedToShow(TKeptFile& kept, const std::exception_ptr& error);
    void SayWhy(TReasonLine& line, const std::string& fileName, const std::string& reason);
    TReasonLine FMainReason;
    TReasonLine FFallbackReason;
    std::exception_ptr FDrawError; // what the last composition that failed raised
};

// The module's class factory, made when the module loads.
void CreatePluginClassFactory();
void DestroyPluginClassFactory();
