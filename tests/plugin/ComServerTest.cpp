// The COM server through the real DLL: exports, class factory, unload rule, registration and the
// version resource.
#include "tests/plugin/PluginModule.h"
#include <atomic>
#include <gtest/gtest.h>
#include <objbase.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// Registry path of the plugin's class. HKEY_CLASSES_ROOT is a merged view of the machine and user
// classes, so reads find an entry in either place.
const std::string ClassKey = "CLSID\\{A3FAE5EE-B02F-4B5D-B940-AD1E26F8C7BA}";

// The default (or named) text value of a key under HKEY_CLASSES_ROOT; nullopt-like "<missing>".
std::string ReadClassesValue(const std::string& key, const char* name = nullptr, DWORD* type = nullptr)
{
    HKEY handle = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return "<missing>";
    char value[1024] = {};
    // One byte is held back from the zeroed buffer, so the text stays terminated even if the
    // registry data has no terminator. A value that does not fit makes the query fail and reads as
    // "<missing>".
    DWORD size = sizeof value - 1;
    DWORD valueType = 0;
    const LONG status = RegQueryValueExA(handle, name, nullptr, &valueType, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(handle);
    // Written once the key has been opened, even if the value is absent; if the key cannot be
    // opened, the caller's variable keeps its old content.
    if (type)
        *type = valueType;
    return status == ERROR_SUCCESS ? std::string(value) : "<missing>";
}

// Any failure to open counts as absence, including a refused access.
bool KeyExists(const std::string& key)
{
    HKEY handle = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return false;
    RegCloseKey(handle);
    return true;
}

// Puts the test thread in a single-threaded apartment for one scope. Interface pointers must be
// released before the scope ends, so declare this ahead of them.
struct ComApartment {
    ComApartment() { CoInitialize(nullptr); }
    ~ComApartment() { CoUninitialize(); }
};

} // namespace

TEST(ComServer, ClassFactoryAnswersOnlyItsClassAndInterfaces)
{
    TPluginModule module;
    ASSERT_NE(module.Handle(), nullptr) << PluginDllPath();

    // A non-null start value proves that the refused call itself clears the output pointer.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(module.GetClassObject(IID_IUnknown, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);

    // The class id is right here, but the factory is not a plugin: the plugin interface is reached
    // only through CreateInstance.
    EXPECT_EQ(module.GetClassObject(PluginClassID, IID_IDT2VisPlugin, &object), E_NOINTERFACE);

    IClassFactory* factory = nullptr;
    ASSERT_EQ(module.GetClassObject(PluginClassID, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    // With no place to store the result, the call must report E_POINTER instead of writing through
    // null.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDT2VisPlugin, nullptr), E_POINTER);
    void* created = reinterpret_cast<void*>(1);
    IUnknown* outer = factory; // any object will do as an outer one
    EXPECT_EQ(factory->CreateInstance(outer, IID_IDT2VisPlugin, &created), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(created, nullptr);
    // The reverse of the earlier check: a plugin object does not answer for the factory interface.
    // The object is made before its interface is asked for, so this path has something to clean
    // up.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &created), E_NOINTERFACE);
    EXPECT_EQ(created, nullptr);
    // The refused object was destroyed at once: only the factory keeps the module.
    factory->Release();
    EXPECT_EQ(module.CanUnloadNow(), S_OK);
}

// Takes the three kinds of hold on the module in overlapping steps and drops them one by one.
// CanUnloadNow has to stay S_FALSE until the last is gone.
TEST(ComServer, UnloadWaitsForObjectsLocksAndFactoryReferences)
{
    TPluginModule module;
    ASSERT_NE(module.Handle(), nullptr);
    EXPECT_EQ(module.CanUnloadNow(), S_OK);

    IClassFactory* factory = nullptr;
    ASSERT_EQ(module.GetClassObject(PluginClassID, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    EXPECT_EQ(module.CanUnloadNow(), S_FALSE) << "a factory reference keeps the module";

    IDT2VisPlugin* plugin = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDT2VisPlugin, reinterpret_cast<void**>(&plugin)), S_OK);
    // The lock is taken before the factory reference is dropped, and it must outlast that
    // reference.
    factory->LockServer(TRUE);
    factory->Release();
    EXPECT_EQ(module.CanUnloadNow(), S_FALSE) << "an object and a lock keep the module";

    IDT2EditorSupport* editor = nullptr;
    // QueryInterface adds a reference of its own, so the object survives the release of the plugin
    // pointer that follows.
    ASSERT_EQ(plugin->QueryInterface(IID_IDT2EditorSupport, reinterpret_cast<void**>(&editor)), S_OK);
    plugin->Release();
    EXPECT_EQ(module.CanUnloadNow(), S_FALSE) << "the object lives while any interface is referenced";
    editor->Release();
    EXPECT_EQ(module.CanUnloadNow(), S_FALSE) << "the lock still holds";

    // The earlier factory reference was given up, so a new one is fetched to undo the lock. This
    // works because the lock counts for the module, not for one reference.
    ASSERT_EQ(module.GetClassObject(PluginClassID, IID_IUnknown, reinterpret_cast<void**>(&factory)), S_OK);
    factory->LockServer(FALSE);
    factory->Release();
    EXPECT_EQ(module.CanUnloadNow(), S_OK);
}

TEST(ComServer, FirstExportCallsFromSeveralThreadsStartTheModuleOnce)
{
    {
        // Loaded and freed without any export call: nothing was started, nothing is undone.
        TPluginModule untouched;
        // CanUnloadNow is itself an export, so it is called only after the load has been checked.
        ASSERT_NE(untouched.Handle(), nullptr);
        EXPECT_EQ(untouched.CanUnloadNow(), S_OK);
    }
    TPluginModule module;
    ASSERT_NE(module.Handle(), nullptr);
    constexpr int kThreads = 8;
    // Both vectors have their full size before the threads start. Each thread writes only its own
    // element, so no lock is needed, and the joins make the results visible here.
    std::vector<IClassFactory*> factories(kThreads, nullptr);
    // Starting from E_FAIL, a slot that was never filled cannot pass for success.
    std::vector<HRESULT> results(kThreads, E_FAIL);
    std::atomic<int> waiting = kThreads;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // All threads make their first call together.
            --waiting;
            // A spinning barrier: each thread lowers the counter from 8 and goes on only at 0.
            // Without it, the first thread could finish the start-up before the others exist.
            while (waiting.load() > 0)
                std::this_thread::yield();
            results[i]
                = module.GetClassObject(PluginClassID, IID_IClassFactory, reinterpret_cast<void**>(&factories[i]));
        });
    for (std::thread& thread : threads)
        thread.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(results[i], S_OK) << i;
        EXPECT_EQ(factories[i], factories[0]) << "one factory for every caller";
    }
    // The module must still be usable after the contested start, not merely hand out a factory.
    IDT2VisPlugin* plugin = module.CreatePlugin();
    ASSERT_NE(plugin, nullptr);
    plugin->Release();
    // The pointers are equal, but each successful call added a reference, so eight releases are
    // due before the module can be unloaded.
    for (IClassFactory* factory : factories)
        if (factory)
            factory->Release();
    EXPECT_EQ(module.CanUnloadNow(), S_OK);
}

TEST(ComServer, RegistrationWritesTheSixEntriesAndUnregistrationRemovesThem)
{
    TPluginModule module;
    ASSERT_NE(module.Handle(), nullptr);
    // This also clears a registration left on the machine, so the checks below start from a known
    // state.
    ASSERT_EQ(module.Unregister(), S_OK) << "unregistering what was never registered is no error";
    EXPECT_FALSE(KeyExists(ClassKey));

    // The second round registers over existing entries, which must succeed and leave the same
    // values.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(module.Register(), S_OK);
        DWORD type = 0;
        EXPECT_EQ(ReadClassesValue(ClassKey, nullptr, &type), "Dialtop2 Visual Images Plugin");
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
        char path[MAX_PATH];
        GetModuleFileNameA(module.Handle(), path, MAX_PATH);
        char longPath[MAX_PATH];
        // The loader may report the path in its short form, so it is expanded before comparing.
        // Case is ignored because Windows paths do not depend on it.
        GetLongPathNameA(path, longPath, MAX_PATH);
        EXPECT_STRCASEEQ(ReadClassesValue(ClassKey + "\\InprocServer32").c_str(), longPath);
        EXPECT_EQ(ReadClassesValue(ClassKey + "\\InprocServer32", "ThreadingModel"), "Apartment");
        EXPECT_EQ(ReadClassesValue("DT2Vis_Images.DT2Vis_Images"), "Dialtop2 Visual Images Plugin");
        EXPECT_EQ(ReadClassesValue("DT2Vis_Images.DT2Vis_Images\\Clsid"), "{A3FAE5EE-B02F-4B5D-B940-AD1E26F8C7BA}");
        EXPECT_EQ(ReadClassesValue(ClassKey + "\\ProgID"), "DT2Vis_Images.DT2Vis_Images");
    }

    {
        // Created through the registry by class id, as the host does.
        ComApartment apartment;
        IDT2VisPlugin* plugin = nullptr;
        // COM finds the DLL through the InprocServer32 path just written, so this proves that the
        // entries work together.
        ASSERT_EQ(CoCreateInstance(PluginClassID, nullptr, CLSCTX_INPROC_SERVER, IID_IDT2VisPlugin,
                      reinterpret_cast<void**>(&plugin)),
            S_OK);
        const char* name = nullptr;
        // The name is compared before Release, while the object that supplied the pointer is still
        // alive.
        plugin->GetName(&name);
        EXPECT_STREQ(name, "Images");
        plugin->Release();
    }

    ASSERT_EQ(module.Unregister(), S_OK);
    // Five keys hold the six entries: ThreadingModel is a second value inside InprocServer32 and
    // goes with that key.
    for (const std::string& key : { ClassKey, ClassKey + "\\InprocServer32", ClassKey + "\\ProgID",
             std::string("DT2Vis_Images.DT2Vis_Images"), std::string("DT2Vis_Images.DT2Vis_Images\\Clsid") })
        EXPECT_FALSE(KeyExists(key)) << key;
}

TEST(ComServer, ModuleInAFolderWithASpaceRegistersItsShortPathAndItsOwnProgID)
{
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    // GetTempPathA returns a path ending in a backslash, so the folder name is appended directly.
    const std::string folder = std::string(temp) + "dt2vis plugin test";
    // The result is not checked because the folder may remain from an earlier run; the copy then
    // overwrites the old file.
    CreateDirectoryA(folder.c_str(), nullptr);
    const std::string copy = folder + "\\My Images.dll";
    ASSERT_TRUE(CopyFileA(PluginDllPath().c_str(), copy.c_str(), FALSE));
    {
        // The inner scope frees the module before the cleanup, since Windows does not delete a DLL
        // that is still loaded.
        TPluginModule module(copy);
        ASSERT_NE(module.Handle(), nullptr);
        ASSERT_EQ(module.Register(), S_OK);
        const std::string server = ReadClassesValue(ClassKey + "\\InprocServer32");
        char shortPath[MAX_PATH];
        // Needs a volume that creates short 8.3 names. Elsewhere the call returns the path with
        // its spaces and the next check fails.
        ASSERT_GT(GetShortPathNameA(copy.c_str(), shortPath, MAX_PATH), 0u);
        EXPECT_EQ(server.find(' '), std::string::npos) << server;
        EXPECT_STRCASEEQ(server.c_str(), shortPath);
        // The ProgID comes from the module's own file name.
        EXPECT_EQ(ReadClassesValue(ClassKey + "\\ProgID"), "My Images.DT2Vis_Images");
        EXPECT_EQ(module.Unregister(), S_OK);
        EXPECT_FALSE(KeyExists("My Images.DT2Vis_Images"));
    }
    DeleteFileA(copy.c_str());
    RemoveDirectoryA(folder.c_str());
}

TEST(ComServer, RegsvrRegistersAndUnregisters)
{
    const std::string dll = PluginDllPath();
    // Runs a command to its end and returns its exit code, where 0 means success.
    const auto run = [](const std::string& command) {
        STARTUPINFOA startup {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process = {};
        // CreateProcess takes a writable command line, so the text is copied into a terminated
        // buffer.
        std::vector<char> line(command.begin(), command.end());
        line.push_back('\0');
        // A failed start becomes 0xFFFFFFFF, which cannot be mistaken for success.
        if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
            return static_cast<DWORD>(-1);
        // After a minute the wait gives up. The exit code then reads STILL_ACTIVE, 259, so a
        // hanging process also fails the test.
        WaitForSingleObject(process.hProcess, 60000);
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
        return code;
    };
    // The /s switch suppresses message boxes, which would otherwise block an unattended run. The
    // quotes keep a path with spaces in one piece.
    EXPECT_EQ(run("regsvr32 /s \"" + dll + "\""), 0u);
    EXPECT_EQ(ReadClassesValue(ClassKey + "\\InprocServer32", "ThreadingModel"), "Apartment");
    EXPECT_EQ(run("regsvr32 /s /u \"" + dll + "\""), 0u);
    EXPECT_FALSE(KeyExists(ClassKey));
}

TEST(ComServer, VersionResource)
{
    const std::string dll = PluginDllPath();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(dll.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> data(size);
    ASSERT_TRUE(GetFileVersionInfoA(dll.c_str(), 0, size, data.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The returned pointer leads into data, so that buffer must stay alive and unchanged while it
    // is used.
    ASSERT_TRUE(VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
    // Each 16-bit half holds one part of the version: 0x00000002 is 0.2 and 0x00020004 is 2.4,
    // together 0.2.2.4.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00000002u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00020004u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00000002u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00020004u);

    struct {
        WORD language;
        WORD codePage;
    }* translation = nullptr;
    ASSERT_TRUE(
        VerQueryValueA(data.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length));
    char block[64];
    const auto text = [&](const char* name) {
        // The text table is named by language and code page in four hex digits each: 0x0409 with
        // 0x04e4 would give 040904e4. The longest name used here needs 41 bytes with its
        // terminator.
        std::snprintf(
            block, sizeof block, "\\StringFileInfo\\%04x%04x\\%s", translation->language, translation->codePage, name);
        char* value = nullptr;
        UINT valueLength = 0;
        if (!VerQueryValueA(data.data(), block, reinterpret_cast<void**>(&value), &valueLength))
            return std::string("<missing>");
        return std::string(value);
    };
    EXPECT_EQ(text("FileVersion"), "0.2.2.4");
    EXPECT_EQ(text("ProductVersion"), "1.0.0.0");
    for (const char* name : { "CompanyName", "FileDescription", "InternalName", "LegalCopyright", "ProductName" })
        EXPECT_EQ(text(name), "") << name;
}
