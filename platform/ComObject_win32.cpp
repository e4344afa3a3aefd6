/*
 * Keeps the bookkeeping of an in-process COM server, hands out its class factories and writes
 * their registry entries. Each factory puts itself on the single server's list when constructed
 * and takes itself off when destroyed; a class request searches that list, and the factory found
 * makes the objects. Objects, locks and factory references feed two counters on the server, and
 * both must be zero before it reports that it can unload. Registration walks the same list, so it
 * covers just the factories that exist when it runs.
 */
#include "platform/ComObject.h"
#include "platform/Exceptions.h"
#include <algorithm>
#include <cstdio>
#include <new>

TComServer& TComServer::Instance()
{
    // Built on the first call, so a factory constructed during static initialisation finds the
    // server ready whatever the order of the source files.
    static TComServer server;
    return server;
}

void TComServer::CountObject(bool created)
{
    if (created)
        ++m_objectCount;
    else
        --m_objectCount;
}

void TComServer::CountFactory(bool added)
{
    if (added)
        ++m_factoryCount;
    else
        --m_factoryCount;
}

std::string TComServer::ModuleFileName() const
{
    char path[MAX_PATH * 2] = {};
    const DWORD length = GetModuleFileNameA(m_module, path, sizeof path);
    std::string shortForm(path, length);
    char longPath[MAX_PATH * 2] = {};
    const DWORD longLength = GetLongPathNameA(shortForm.c_str(), longPath, sizeof longPath);
    // The call returns 0 on failure and the size it needs when the buffer is too short; both cases
    // fall back to the path as Windows reported it.
    if (longLength > 0 && longLength < sizeof longPath)
        return std::string(longPath, longLength);
    return shortForm;
}

// Cuts the directory first, so that a dot in a folder name is not taken for the extension. Just
// the last dot counts: "C:\v1.2\My.Server.dll" gives "My.Server".
std::string TComServer::ServerName() const
{
    std::string name = ModuleFileName();
    const size_t slash = name.find_last_of("\\/:");
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos)
        name.erase(dot);
    return name;
}

std::string TComServer::ServerFileName() const
{
    const std::string path = ModuleFileName();
    if (path.find(' ') == std::string::npos)
        return path;
    char shortPath[MAX_PATH * 2] = {};
    const DWORD length = GetShortPathNameA(path.c_str(), shortPath, sizeof shortPath);
    // As with the long form, 0 or a size that does not fit means there is no usable short path,
    // and the long one is returned with its space.
    if (length > 0 && length < sizeof shortPath)
        return std::string(shortPath, length);
    return path;
}

void TComServer::AddFactory(TComObjectFactory* factory)
{
    AcquireSRWLockExclusive(&m_factoriesLock);
    m_factories.push_back(factory);
    ReleaseSRWLockExclusive(&m_factoriesLock);
}

void TComServer::RemoveFactory(TComObjectFactory* factory)
{
    AcquireSRWLockExclusive(&m_factoriesLock);
    std::erase(m_factories, factory);
    ReleaseSRWLockExclusive(&m_factoriesLock);
}

// The loop does not stop at a match, so if two factories share a class ID, the one added last is
// returned.
TComObjectFactory* TComServer::FindFactory(const CLSID& classID)
{
    AcquireSRWLockShared(&m_factoriesLock);
    TComObjectFactory* found = nullptr;
    for (TComObjectFactory* factory : m_factories)
        if (IsEqualCLSID(factory->Registration().ClassID, classID))
            found = factory;
    ReleaseSRWLockShared(&m_factoriesLock);
    return found;
}

HRESULT TComServer::GetClassObject(const CLSID& classID, const IID& iid, void** object)
{
    if (!object)
        return E_POINTER;
    TComObjectFactory* factory = FindFactory(classID);
    if (!factory) {
        *object = nullptr;
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    // QueryInterface takes the reference that the caller must later release.
    return factory->QueryInterface(iid, object);
}

HRESULT TComServer::UpdateRegistry(bool registering)
{
    try {
        // A copy, so that no registry call runs under the lock.
        AcquireSRWLockShared(&m_factoriesLock);
        // Just the pointers are copied, so the factories themselves must stay alive until the loop
        // ends.
        const auto factories = m_factories;
        ReleaseSRWLockShared(&m_factoriesLock);
        for (TComObjectFactory* factory : factories)
            factory->UpdateRegistry(registering);
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT TComObject::ObjQueryInterface(const IID& iid, void** object)
{
    if (!object)
        return E_POINTER;
    void* found = InterfaceFor(iid);
    if (!found) {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    *object = found;
    // Counted only once the interface is found; a failed query leaves the count alone and the
    // caller's pointer null.
    ObjAddRef();
    return S_OK;
}

std::string GuidToString(const GUID& guid)
{
    // The text takes 38 characters, braces and hyphens included, and its terminator makes 39.
    char text[40];
    std::snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
        static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
        guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

TComObjectFactory::TComObjectFactory(const TClassRegistration& registration, TCreateObject create)
    : m_registration(registration)
    , m_create(std::move(create))
{
    TComServer::Instance().AddFactory(this);
}

TComObjectFactory::~TComObjectFactory()
{
    TComServer::Instance().RemoveFactory(this);
}

std::string TComObjectFactory::ProgID() const
{
    return TComServer::Instance().ServerName() + "." + m_registration.ClassName;
}

HRESULT STDMETHODCALLTYPE TComObjectFactory::QueryInterface(REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
        *object = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

// References to every factory share the server's one counter, so the result is a total, not this
// factory's own count, and Release never deletes the factory.
ULONG STDMETHODCALLTYPE TComObjectFactory::AddRef()
{
    TComServer::Instance().CountFactory(true);
    return static_cast<ULONG>(TComServer::Instance().FactoryCount());
}

ULONG STDMETHODCALLTYPE TComObjectFactory::Release()
{
    TComServer::Instance().CountFactory(false);
    return static_cast<ULONG>(TComServer::Instance().FactoryCount());
}

HRESULT STDMETHODCALLTYPE TComObjectFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (outer && !IsEqualIID(iid, IID_IUnknown))
        return CLASS_E_NOAGGREGATION;
    TComObject* created = nullptr;
    // A C++ exception must not cross the COM boundary, so it becomes a result code.
    try {
        created = m_create();
    } catch (...) {
        return E_UNEXPECTED;
    }
    if (!created)
        return E_UNEXPECTED;
    // The object lives by its references; asking for an unsupported interface destroys it at once.
    IUnknown* unknown = created->Unknown();
    // A new object's count starts at 0. This temporary reference keeps it alive during the query:
    // a successful query leaves the caller holding the one reference that remains after Release.
    unknown->AddRef();
    const HRESULT result = unknown->QueryInterface(iid, object);
    unknown->Release();
    return result;
}

HRESULT STDMETHODCALLTYPE TComObjectFactory::LockServer(BOOL lock)
{
    // A lock counts as one more live object, so the server cannot unload until it is matched by an
    // unlock.
    TComServer::Instance().CountObject(lock != FALSE);
    return S_OK;
}

namespace {

// Registry writes raise "Error creating system registry entry".
void CreateRegKey(const std::string& key, const char* valueName, const std::string& value)
{
    HKEY handle = nullptr;
    DWORD disposition = 0;
    // Opens the key if it already exists, so registering again overwrites the values. A null value
    // name sets the key's default value.
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
            &handle, &disposition)
        != ERROR_SUCCESS)
        throw Exception("Error creating system registry entry");
    const LONG status = RegSetValueExA(handle, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
        static_cast<DWORD>(value.size() + 1));
    // Closed before the status is tested, so the throw below does not leak the handle.
    RegCloseKey(handle);
    if (status != ERROR_SUCCESS)
        throw Exception("Error creating system registry entry");
}

void DeleteRegKey(const std::string& key)
{
    RegDeleteKeyA(HKEY_CLASSES_ROOT, key.c_str());
}

} // namespace

void TComObjectFactory::UpdateRegistry(bool registering)
{
    const std::string classKey = "CLSID\\" + GuidToString(m_registration.ClassID);
    const std::string progID = ProgID();
    if (registering) {
        CreateRegKey(classKey, nullptr, m_registration.Description);
        CreateRegKey(classKey + "\\InprocServer32", nullptr, TComServer::Instance().ServerFileName());
        CreateRegKey(classKey + "\\InprocServer32", "ThreadingModel", m_registration.ThreadingModel);
        CreateRegKey(progID, nullptr, m_registration.Description);
        CreateRegKey(progID + "\\Clsid", nullptr, GuidToString(m_registration.ClassID));
        CreateRegKey(classKey + "\\ProgID", nullptr, progID);
    } else {
        // RegDeleteKey refuses a key that still has subkeys, so children go before their parents.
        DeleteRegKey(classKey + "\\ProgID");
        DeleteRegKey(progID + "\\Clsid");
        DeleteRegKey(progID);
        DeleteRegKey(classKey + "\\InprocServer32");
        DeleteRegKey(classKey);
    }
}
