// The DLL's entry points. Module start-up runs in dependency order: the JPEG, GIF and PNG readers
// register their file formats, then the class factory is made.
#include "platform/ComObject.h"
#include "platform/JPEGImage.h"
#include "platform/Thread.h"
#include "plugin/DT2Vis_Images.h"
#include <memory>
#include <windows.h>
#ifdef DT2VIS_HAVE_PNG
#include "png/pngimage.h"
#endif
#ifdef DT2VIS_HAVE_GIF
#include "gif/GIFImage.h"
#endif
#ifdef DT2VIS_HAVE_WEBP
#include "platform/WebPImage.h"
#endif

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

void ModuleStartUp(HINSTANCE module)
{
    TComServer::Instance().SetModule(module);
    SetMainThreadId(std::this_thread::get_id());
    JPEGModuleInitialize();
#ifdef DT2VIS_HAVE_WEBP
    WebPModuleInitialize();
#endif
#ifdef DT2VIS_HAVE_GIF
    GIFModuleInitialize();
#endif
#ifdef DT2VIS_HAVE_PNG
    PNGModuleInitialize();
#endif
    CreatePluginClassFactory();
}

void ModuleShutDown()
{
    DestroyPluginClassFactory();
#ifdef DT2VIS_HAVE_PNG
    PNGModuleFinalize();
#endif
#ifdef DT2VIS_HAVE_GIF
    GIFModuleFinalize();
#endif
#ifdef DT2VIS_HAVE_WEBP
    WebPModuleFinalize();
#endif
    JPEGModuleFinalize();
    TPicture::ReleaseFileFormats();
}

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
        if (reason == DLL_PROCESS_ATTACH) {
            DisableThreadLibraryCalls(module);
            ModuleStartUp(module);
        } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
            // At process exit (reserved != null) other threads are gone; the system frees the rest.
            ModuleShutDown();
        }
    } catch (...) {
        return FALSE;
    }
    return TRUE;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID classID, REFIID iid, void** object)
{
    return TComServer::Instance().GetClassObject(classID, iid, object);
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllCanUnloadNow()
{
    // A painter thread that was just released may still be running the module's code: unloading
    // under it would crash the host.
    return TComServer::Instance().CanUnloadNow() && TThread::LiveThreadCount() == 0 ? S_OK : S_FALSE;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllRegisterServer()
{
    return TComServer::Instance().RegisterServer();
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllUnregisterServer()
{
    return TComServer::Instance().UnregisterServer();
}
