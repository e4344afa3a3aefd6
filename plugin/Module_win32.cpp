// The DLL's entry points. Module start-up runs in dependency order: the format rooms (metafiles,
// JPEG, WebP, AVIF, GIF, PNG) register their file formats, then the class factory is made.
//
// The loader calls DllMain under its lock, where user32 and gdi32 calls can deadlock the process
// (the GIF reader asks the screen DC for its depth and registers a clipboard format). DllMain only
// records the module and its loading thread (by the system's thread id, which makes nothing per
// thread); the start-up runs once, on the first export call that needs the factory. Nothing of
// the module runs between the load and that call, so the host sees the same module it would see
// had the start-up run at load.
#include "avif/AVIFImage.h"
#include "gif/GIFImage.h"
#include "jpeg/JPEGImage.h"
#include "metafile/Metafile.h"
#include "platform/ComObject.h"
#include "platform/Thread.h"
#include "plugin/DT2Vis_Images.h"
#include "plugin/NetImage.h"
#include "png/pngimage.h"
#include "webp/WebPImage.h"
#include <atomic>
#include <memory>
#include <windows.h>

// The standard library's release of its own blocks, for leak checkers (and a module unloaded).
namespace __gnu_cxx {
void __freeres() noexcept;
}

namespace {

std::unique_ptr<TComObjectFactory>& PluginFactory()
{
    static std::unique_ptr<TComObjectFactory> factory;
    return factory;
}

constexpr TClassRegistration PluginRegistration = {
    CLASS_DT2Vis_Images,
    "DT2Vis_Images",
    "Dialtop2 Visual Images Plugin",
    "Apartment",
};

INIT_ONCE StartUpOnce = INIT_ONCE_STATIC_INIT;
// Set when the start-up has run to its end, so that unloading undoes only what was done.
std::atomic<bool> StartedUp = false;

void ModuleStartUp()
{
    MetafileModuleInitialize();
    JPEGModuleInitialize();
    WebPModuleInitialize();
    AVIFModuleInitialize();
    GIFModuleInitialize();
    PNGModuleInitialize();
    CreatePluginClassFactory();
    StartedUp = true;
}

void ModuleShutDown()
{
    if (!StartedUp.exchange(false))
        return;
    DestroyPluginClassFactory();
    PNGModuleFinalize();
    GIFModuleFinalize();
    AVIFModuleFinalize();
    WebPModuleFinalize();
    JPEGModuleFinalize();
    MetafileModuleFinalize();
    TPicture::ReleaseFileFormats();
}

BOOL CALLBACK RunModuleStartUp(PINIT_ONCE, PVOID, PVOID*)
{
    try {
        ModuleStartUp();
        return TRUE;
    } catch (...) {
        // Not marked done: the next export call tries again.
        return FALSE;
    }
}

// Runs the start-up on the first call from any thread; a concurrent first call waits for it.
bool EnsureModuleStarted()
{
    return InitOnceExecuteOnce(&StartUpOnce, RunModuleStartUp, nullptr, nullptr) != FALSE;
}

// The thread library under the standard library (mingw-w64's POSIX layer) keeps a record for
// every thread that uses it (a thread id, a guarded static, a thrown exception), with an event and
// a handle of the thread, and frees it when the thread ends; the standard library keeps a block
// for exceptions thrown when memory runs out. A module unloaded under a thread that lives on (the
// host's, which loads, paints and frees it) would leave both behind at every unload. This gives
// the library the end of the calling thread that it would otherwise never see, and gives back the
// exceptions' block; it runs when the module is freed, after every other static object of the
// module is gone.
void ReleaseThreadState(HMODULE module)
{
    const auto* base = reinterpret_cast<const BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& entry = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_TLS];
    if (entry.VirtualAddress != 0) {
        const auto* tls = reinterpret_cast<const IMAGE_TLS_DIRECTORY*>(base + entry.VirtualAddress);
        for (auto* callback = reinterpret_cast<const PIMAGE_TLS_CALLBACK*>(tls->AddressOfCallBacks);
             callback && *callback; ++callback)
            (*callback)(module, DLL_THREAD_DETACH, nullptr);
    }
    __gnu_cxx::__freeres();
}

struct TThreadStateRelease {
    HMODULE Module = nullptr; // set while the module is loaded; left null at process exit
    ~TThreadStateRelease()
    {
        if (Module)
            ReleaseThreadState(Module);
    }
};

// Made before, and so destroyed after, every other static object of the module.
__attribute__((init_priority(101))) TThreadStateRelease ThreadStateRelease;

} // namespace

void CreatePluginClassFactory()
{
    PluginFactory() = std::make_unique<TComObjectFactory>(PluginRegistration, [] { return new TDT2Vis_Images; });
}

void DestroyPluginClassFactory()
{
    PluginFactory().reset();
}

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved)
{
    try {
        // Thread calls are not disabled: the thread library frees a thread's record when it is
        // told that the thread ends.
        if (reason == DLL_PROCESS_ATTACH) {
            TComServer::Instance().SetModule(module);
            SetMainThreadId(CurrentThreadId());
            ThreadStateRelease.Module = module;
        } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
            // At process exit (reserved != null) other threads are gone; the system frees the rest.
            // The shut-down only frees memory, which is allowed under the loader lock.
            ModuleShutDown();
        } else if (reason == DLL_PROCESS_DETACH) {
            ThreadStateRelease.Module = nullptr;
        }
    } catch (...) {
        return FALSE;
    }
    return TRUE;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID classID, REFIID iid, void** object)
{
    if (!EnsureModuleStarted()) {
        if (object)
            *object = nullptr;
        return E_UNEXPECTED;
    }
    return TComServer::Instance().GetClassObject(classID, iid, object);
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllCanUnloadNow()
{
    // Needs no start-up: before it nothing of the module is alive. A painter thread that was just
    // released, or a download let go by its object, may still be running the module's code:
    // unloading under it would crash the host.
    return TComServer::Instance().CanUnloadNow() && TThread::LiveThreadCount() == 0 && RunningNetImageThreads() == 0
        ? S_OK
        : S_FALSE;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllRegisterServer()
{
    if (!EnsureModuleStarted())
        return E_FAIL;
    return TComServer::Instance().RegisterServer();
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllUnregisterServer()
{
    if (!EnsureModuleStarted())
        return E_FAIL;
    return TComServer::Instance().UnregisterServer();
}
