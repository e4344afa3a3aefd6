#pragma once
// The in-process COM server machinery: a server with its object and factory counters, class
// factories that make one class each, and the base of the objects they make. Windows only.
#include <atomic>
#include <functional>
#include <memory>
#include <objbase.h>
#include <string>
#include <vector>
#include <windows.h>

class TComObjectFactory;

// What a factory writes to the registry, as data.
struct TClassRegistration {
    CLSID ClassID;
    const char* ClassName;
    const char* Description;
    const char* ThreadingModel;
};

class TComServer {
public:
    static TComServer& Instance();

    // Live objects (plus LockServer locks) and factory references.
    LONG ObjectCount() const { return m_objectCount.load(); }
    LONG FactoryCount() const { return m_factoryCount.load(); }
    void CountObject(bool created);
    void CountFactory(bool added);
    bool CanUnloadNow() const { return m_objectCount.load() == 0 && m_factoryCount.load() == 0; }

    void SetModule(HINSTANCE module) { m_module = module; }
    HINSTANCE Module() const { return m_module; }
    // The module's full path, long form.
    std::string ModuleFileName() const;
    // The module's file name without path and extension.
    std::string ServerName() const;
    // What InprocServer32 names: the long path, or its short form when it holds a space.
    std::string ServerFileName() const;

    void AddFactory(TComObjectFactory* factory);
    void RemoveFactory(TComObjectFactory* factory);
    TComObjectFactory* FindFactory(const CLSID& classID);

    HRESULT GetClassObject(const CLSID& classID, const IID& iid, void** object);
    HRESULT RegisterServer() { return UpdateRegistry(true); }
    HRESULT UnregisterServer() { return UpdateRegistry(false); }

private:
    TComServer() = default;
    // Writes or removes every factory's entries; E_FAIL when any write or removal fails.
    HRESULT UpdateRegistry(bool registering);
    std::atomic<LONG> m_objectCount = 0;
    std::atomic<LONG> m_factoryCount = 0;
    HINSTANCE m_module = nullptr;
    SRWLOCK m_factoriesLock = SRWLOCK_INIT;
    std::vector<TComObjectFactory*> m_factories;
};

// The base of every object a factory makes: counts itself with the server for the unload rule.
class TComObject {
public:
    TComObject() { TComServer::Instance().CountObject(true); }
    virtual ~TComObject() { TComServer::Instance().CountObject(false); }
    TComObject(const TComObject&) = delete;
    TComObject& operator=(const TComObject&) = delete;

    // The object's IUnknown (its first interface).
    virtual IUnknown* Unknown() = 0;
    // The interface for iid, or null; IUnknown is answered by every object.
    virtual void* InterfaceFor(const IID& iid) = 0;

protected:
    ULONG ObjAddRef() { return ++m_refCount; }
    ULONG ObjRelease()
    {
        const ULONG count = --m_refCount;
        if (count == 0)
            delete this;
        return count;
    }
    HRESULT ObjQueryInterface(const IID& iid, void** object);

private:
    std::atomic<ULONG> m_refCount = 0;
};

// A class factory for one class; created once when the module loads and never freed before unload.
class TComObjectFactory : public IClassFactory {
public:
    using TCreateObject = std::function<TComObject*()>;
    TComObjectFactory(const TClassRegistration& registration, TCreateObject create);
    ~TComObjectFactory();
    TComObjectFactory(const TComObjectFactory&) = delete;
    TComObjectFactory& operator=(const TComObjectFactory&) = delete;

    const TClassRegistration& Registration() const { return m_registration; }
    std::string ProgID() const;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

    // Writes (register) or removes (unregister) the class's registry entries.
    void UpdateRegistry(bool registering);

private:
    TClassRegistration m_registration;
    TCreateObject m_create;
};

// A CLSID as registry text, with braces and upper-case digits.
std::string GuidToString(const GUID& guid);
