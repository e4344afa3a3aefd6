/*
 * Loads the plugin DLL from a path taken from the environment and reaches its exported functions
 * by name, so that no import library or registry entry is needed. The module object owns the DLL
 * handle, and each call looks its export up afresh. Objects are made through the class factory and
 * belong to the caller, who must release them before the module object is destroyed, since their
 * code lives in the DLL.
 */
#pragma once
// Loads the real plugin DLL the way the host does, for tests that go through COM.
#include "plugin/DT2AutoUpdateInterface.h"
#include "plugin/DT2EditorSupportInterface.h"
#include "plugin/DT2VISInterface.h"
#include <cstdlib>
#include <string>
#include <windows.h>

// {A3FAE5EE-B02F-4B5D-B940-AD1E26F8C7BA}
inline constexpr CLSID PluginClassID
    = { 0xA3FAE5EE, 0xB02F, 0x4B5D, { 0xB9, 0x40, 0xAD, 0x1E, 0x26, 0xF8, 0xC7, 0xBA } };

// A path the build gives as a Unix path, as Wine's drive Z: sees it.
inline std::string WindowsPathFromEnvironment(const char* variable)
{
    // An unset variable gives an empty path. Loading then fails and Handle() is null, which
    // callers have to check before using the other methods.
    const char* value = std::getenv(variable);
    std::string path = value ? value : "";
    if (!path.empty() && path[0] == '/') {
        for (char& c : path)
            if (c == '/')
                c = '\\';
        path = "Z:" + path;
    }
    return path;
}

inline std::string PluginDllPath()
{
    return WindowsPathFromEnvironment("DT2VIS_PLUGIN_DLL");
}

using TDllGetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
using TDllEntry = HRESULT(STDAPICALLTYPE*)();

class TPluginModule {
public:
    explicit TPluginModule(const std::string& path = PluginDllPath())
        : m_module(LoadLibraryA(path.c_str()))
    {
    }
    ~TPluginModule()
    {
        if (m_module)
            FreeLibrary(m_module);
    }
    // A copy would free the same library handle a second time.
    TPluginModule(const TPluginModule&) = delete;
    TPluginModule& operator=(const TPluginModule&) = delete;

    HMODULE Handle() const { return m_module; }
    template <typename T> T Entry(const char* name) const
    {
        // The detour through void* avoids the compiler warning about casting between unrelated
        // function types.
        return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(m_module, name)));
    }
    HRESULT GetClassObject(REFCLSID classID, REFIID iid, void** object) const
    {
        return Entry<TDllGetClassObject>("DllGetClassObject")(classID, iid, object);
    }
    HRESULT CanUnloadNow() const { return Entry<TDllEntry>("DllCanUnloadNow")(); }
    HRESULT Register() const { return Entry<TDllEntry>("DllRegisterServer")(); }
    HRESULT Unregister() const { return Entry<TDllEntry>("DllUnregisterServer")(); }

    // A new plugin object through the module's class factory.
    IDT2VisPlugin* CreatePlugin() const
    {
        IClassFactory* factory = nullptr;
        if (FAILED(GetClassObject(PluginClassID, IID_IClassFactory, reinterpret_cast<void**>(&factory))))
            return nullptr;
        IDT2VisPlugin* plugin = nullptr;
        // The result is not looked at: on failure the pointer is expected to be null still, and
        // callers test for that.
        factory->CreateInstance(nullptr, IID_IDT2VisPlugin, reinterpret_cast<void**>(&plugin));
        // The new object holds its own reference, so the factory can go at once.
        factory->Release();
        return plugin;
    }

private:
    HMODULE m_module;
};
