/*
 * Obtains the image plugin as a COM object and drives it from the command line: it prints what the
 * plugin reports about itself, registers its module, renders into an off-screen bitmap or hands
 * the plugin to the live window. Except for registration, each command opens a local TPluginHost,
 * which keeps COM, the module and the object alive until the command returns. The plugin is
 * initialized first, then configured or queried, and finalized before the host goes away. Commands
 * return an error text, empty on success.
 */
#include "host/PluginHost.h"
#include "host/ImageWriter.h"
#include "platform/DibHeader.h"
#include "plugin/DT2AutoUpdateInterface.h"
#include "plugin/DT2EditorSupportInterface.h"
#include "plugin/DT2VISInterface.h"
#include <cstdio>
#include <objbase.h>
#include <string>
#include <vector>

namespace {

// {A3FAE5EE-B02F-4B5D-B940-AD1E26F8C7BA}
constexpr CLSID PluginClassID = { 0xA3FAE5EE, 0xB02F, 0x4B5D, { 0xB9, 0x40, 0xAD, 0x1E, 0x26, 0xF8, 0xC7, 0xBA } };

// Reads the thread's last Win32 error, so it suits calls such as LoadLibrary; COM failures carry
// their code in the HRESULT instead.
std::string LastErrorText(const std::string& what)
{
    return what + " (error " + std::to_string(GetLastError()) + ")";
}

// Replaces the executable's file name: C:\x\dt2host.exe gives C:\x\DT2Vis_Images.dll. A path
// without a slash is erased whole, leaving the bare DLL name.
std::string DefaultDllPath()
{
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path);
    const size_t slash = folder.find_last_of("\\/");
    folder.erase(slash == std::string::npos ? 0 : slash + 1);
    return folder + "DT2Vis_Images.dll";
}

// Ties COM's lifetime to the host. As the first member of TPluginHost it is constructed first and
// destroyed last, after the plugin has been released.
struct TComApartment {
    TComApartment() { CoInitialize(nullptr); }
    ~TComApartment() { CoUninitialize(); }
};

// Owns one reference and releases it on destruction. Out passes the raw address without releasing
// what is held, so use it on an empty pointer only.
template <typename T> struct TComPtr {
    T* Pointer = nullptr;
    ~TComPtr() { Reset(); }
    void Reset()
    {
        if (Pointer)
            Pointer->Release();
        Pointer = nullptr;
    }
    T* operator->() const { return Pointer; }
    void** Out() { return reinterpret_cast<void**>(&Pointer); }
};

// The plugin module and one object of it, created through the module's class factory by class id
// (the module beside the host, as a user installs it), or through the registry when there is none.
class TPluginHost {
public:
    // Call once on a new host. A module path given in the options must exist; only when the
    // default path has no file does the registry come into play.
    std::string Open(const THostOptions& options)
    {
        const std::string dll = options.DllPath.empty() ? DefaultDllPath() : options.DllPath;
        if (GetFileAttributesA(dll.c_str()) == INVALID_FILE_ATTRIBUTES) {
            if (!options.DllPath.empty())
                return "no plugin module at " + dll;
            const HRESULT hr
                = CoCreateInstance(PluginClassID, nullptr, CLSCTX_INPROC_SERVER, IID_IDT2VisPlugin, m_plugin.Out());
            if (hr == REGDB_E_CLASSNOTREG)
                return "CoCreateInstance failed: " + HResultText(hr) + " (class not registered: put "
                    + "DT2Vis_Images.dll beside dt2host.exe, or register it first: dt2host register --dll PATH)";
            if (FAILED(hr))
                return "CoCreateInstance failed: " + HResultText(hr);
            return {};
        }
        // Stored in the member at once, so the destructor unloads the module if a later step
        // fails.
        m_module = LoadLibraryA(dll.c_str());
        if (!m_module)
            return LastErrorText("cannot load " + dll);
        using TGetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
        // GetProcAddress gives a generic function pointer; the export has the class-object signature.
        auto getClassObject
            = reinterpret_cast<TGetClassObject>(reinterpret_cast<void*>(GetProcAddress(m_module, "DllGetClassObject")));
        if (!getClassObject)
            return dll + " exports no DllGetClassObject";
        // The factory is released when Open returns, while the module is still loaded; the created
        // object holds its own reference.
        TComPtr<IClassFactory> factory;
        HRESULT hr = getClassObject(PluginClassID, IID_IClassFactory, factory.Out());
        if (FAILED(hr))
            return "DllGetClassObject failed: " + HResultText(hr);
        hr = factory->CreateInstance(nullptr, IID_IDT2VisPlugin, m_plugin.Out());
        if (FAILED(hr))
            return "CreateInstance failed: " + HResultText(hr);
        return {};
    }

    ~TPluginHost()
    {
        // The object's Release runs code inside the module, so it has to come before FreeLibrary.
        // Leaving it to the member's destructor would be too late, because that runs after this
        // body. When the object came through the registry, m_module is null and COM manages the
        // DLL.
        m_plugin.Reset();
        if (m_module)
            FreeLibrary(m_module);
    }

    // Borrowed pointer, without an added reference; it is valid only while the host lives.
    IDT2VisPlugin* Plugin() const { return m_plugin.Pointer; }
    HMODULE Module() const { return m_module; }

    // Eight upper-case hex digits, so E_FAIL reads 0x80004005. Static because RunRegister uses it
    // without a host.
    static std::string HResultText(HRESULT hr)
    {
        char text[32];
        std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
        return text;
    }

private:
    TComApartment m_apartment;
    HMODULE m_module = nullptr;
    TComPtr<IDT2VisPlugin> m_plugin;
};

// Passing null to printf's %s is undefined, and the output pointers start as null, so a plugin
// call that sets nothing must still print.
const char* Text(const char* text)
{
    return text ? text : "(null)";
}

} // namespace

std::string RunInfo(const THostOptions& options)
{
    TPluginHost host;
    if (std::string error = host.Open(options); !error.empty())
        return error;
    IDT2VisPlugin* plugin = host.Plugin();
    // No DC is needed here, as nothing is painted.
    plugin->Initialize(nullptr);
    const char* name = nullptr;
    WORD version = 0;
    WORD level = 0;
    plugin->GetName(&name);
    plugin->GetVersion(&version);
    plugin->GetLevel(&level);
    std::printf("Name: %s\nVersion: %u\nLevel: %u\n", Text(name), version, level);

    LONG count = 0;
    plugin->GetInfoCount(&count);
    std::printf("\nInformation (%ld):\n", static_cast<long>(count));
    for (LONG i = 0; i < count; ++i) {
        const char* key = nullptr;
        const char* value = nullptr;
        if (plugin->GetInfo(i, &key, &value) == S_OK)
            std::printf("  %s %s\n", Text(key), Text(value));
    }

    // Editor support is optional: if the query fails the pointer stays null and the editor lines
    // are left out. Being declared after host, this reference is released before the module is
    // unloaded.
    TComPtr<IDT2EditorSupport> editor;
    plugin->QueryInterface(IID_IDT2EditorSupport, editor.Out());
    // The getter is a parameter because the basic and advanced catalogues share a layout but come
    // from different methods. Rows whose getter does not return S_OK are skipped, though the
    // heading still counts them.
    const auto printCatalogue = [&](const char* title, LONG rows, auto get) {
        std::printf("\n%s settings (%ld):\n", title, static_cast<long>(rows));
        for (LONG i = 0; i < rows; ++i) {
            const char* key = nullptr;
            const char* fallback = nullptr;
            const char* description = nullptr;
            if (get(i, &key, &fallback, &description) != S_OK)
                continue;
            std::printf("  %s = \"%s\"  %s\n", Text(key), Text(fallback), Text(description));
            if (editor.Pointer) {
                // Preset so that a call which fills in nothing shows up as kind 255 and "(null)".
                BYTE kind = 0xFF;
                const char* values = nullptr;
                editor->GetSettingValues(key, &kind, &values);
                std::printf("      editor kind %u, values \"%s\"\n", kind, Text(values));
            }
        }
    };
    plugin->GetBasicSettingCount(&count);
    printCatalogue("Basic", count,
        [&](LONG i, const char** a, const char** b, const char** c) { return plugin->GetBasicSetting(i, a, b, c); });
    plugin->GetAdvancedSettingCount(&count);
    printCatalogue("Advanced", count,
        [&](LONG i, const char** a, const char** b, const char** c) { return plugin->GetAdvancedSetting(i, a, b, c); });

    TComPtr<IDT2AutoUpdate> update;
    if (SUCCEEDED(plugin->QueryInterface(IID_IDT2AutoUpdate, update.Out()))) {
        const char* url = nullptr;
        update->GetUpdateURL(&url);
        std::printf("\nUpdate URL: %s\n", Text(url));
    }
    const char* lastError = nullptr;
    plugin->GetLastErrorText(&lastError);
    std::printf("Last error: %s\n", Text(lastError));
    plugin->Finalize();
    return {};
}

// Calls the module's own registration export directly, so neither a COM object nor an existing
// registration is needed.
std::string RunRegister(const THostOptions& options, bool registering)
{
    const std::string dll = options.DllPath.empty() ? DefaultDllPath() : options.DllPath;
    HMODULE module = LoadLibraryA(dll.c_str());
    if (!module)
        return LastErrorText("cannot load " + dll);
    using TEntry = HRESULT(STDAPICALLTYPE*)();
    auto entry
        = reinterpret_cast<TEntry>(GetProcAddress(module, registering ? "DllRegisterServer" : "DllUnregisterServer"));
    // A missing export is reported like a failed one, as E_FAIL. The module must stay loaded until
    // the entry has returned.
    const HRESULT hr = entry ? entry() : E_FAIL;
    FreeLibrary(module);
    if (FAILED(hr))
        return std::string(registering ? "DllRegisterServer" : "DllUnregisterServer")
            + " failed: " + TPluginHost::HResultText(hr);
    std::printf("%s %s\n", registering ? "registered" : "unregistered", dll.c_str());
    return {};
}

std::string RunRender(const THostOptions& options)
{
    if (options.OutFile.empty())
        return "render needs --out FILE";
    // Without an explicit canvas, the surface just reaches the right and bottom edges of the
    // plugin's bounds: Left 10 and Width 100 give 110.
    const int32_t canvasWidth = options.CanvasWidth > 0 ? options.CanvasWidth : options.Left + options.Width;
    const int32_t canvasHeight = options.CanvasHeight > 0 ? options.CanvasHeight : options.Top + options.Height;
    if (canvasWidth <= 0 || canvasHeight <= 0)
        return "render needs a --size (or --canvas) with an area";

    TPluginHost host;
    if (std::string error = host.Open(options); !error.empty())
        return error;

    // The host's surface: a top-down 24-bit DIB section in a memory DC.
    const BITMAPINFO info = BitmapInfo(canvasWidth, -canvasHeight, 24);
    // Points into memory owned by the DIB section, so it is valid only until the surface is
    // deleted.
    void* bits = nullptr;
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP surface = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!dc || !surface) {
        if (dc)
            DeleteDC(dc);
        return "cannot create a host surface of " + std::to_string(canvasWidth) + "x" + std::to_string(canvasHeight);
    }
    HGDIOBJ previous = SelectObject(dc, surface);
    if (options.HasFill) {
        HBRUSH brush = CreateSolidBrush(options.Fill);
        RECT all = { 0, 0, canvasWidth, canvasHeight };
        FillRect(dc, &all, brush);
        DeleteObject(brush);
    }

    IDT2VisPlugin* plugin = host.Plugin();
    // The plugin keeps this one DC for the whole run. Repeated paints go over the same surface
    // without clearing it, so the file shows their accumulated result.
    plugin->Initialize(dc);
    plugin->SetSettings(options.Settings.c_str());
    plugin->SetBounds(options.Left, options.Top, options.Width, options.Height);
    for (int i = 0; i < options.Paints; ++i)
        plugin->Paint();
    plugin->Finalize();
    // Completes batched GDI drawing before the pixels are read from memory.
    GdiFlush();

    THostImage image;
    image.Width = canvasWidth;
    image.Height = canvasHeight;
    image.Rgb.resize(static_cast<size_t>(canvasWidth) * canvasHeight * 3);
    // DIB rows are padded to a multiple of 4 bytes: width 5 needs 15 bytes, and (15 + 3) & ~3
    // gives 16. The output rows are packed without padding, hence the two separate index
    // calculations.
    const size_t stride = (static_cast<size_t>(canvasWidth) * 3 + 3) & ~size_t(3);
    for (int32_t y = 0; y < canvasHeight; ++y) {
        const auto* row = static_cast<const uint8_t*>(bits) + y * stride;
        for (int32_t x = 0; x < canvasWidth; ++x) {
            uint8_t* out = &image.Rgb[(static_cast<size_t>(y) * canvasWidth + x) * 3];
            out[0] = row[x * 3 + 2];
            out[1] = row[x * 3 + 1];
            out[2] = row[x * 3];
        }
    }
    // The surface has to be deselected before it can be deleted, and deleting it frees the bits,
    // so this follows the copy.
    SelectObject(dc, previous);
    DeleteObject(surface);
    DeleteDC(dc);
    return WriteHostImage(options.OutFile, image);
}

// Defined in host/HostWindow.cpp; both signatures must stay the same or the link fails.
std::string RunWindowWithPlugin(const THostOptions& options, IDT2VisPlugin* plugin);

std::string RunWindow(const THostOptions& options)
{
    TPluginHost host;
    if (std::string error = host.Open(options); !error.empty())
        return error;
    // The call returns only after the message loop ends, so the host outlives every use of the
    // borrowed plugin.
    return RunWindowWithPlugin(options, host.Plugin());
}
