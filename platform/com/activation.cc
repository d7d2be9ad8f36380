/*
 * Finds the factory for a class id and creates objects through it. Lookup goes through the classes
 * registered in this process first, then the registry, which gives the path of a module to load.
 * Both the registered classes and the loaded modules sit in one process-wide State behind a single
 * mutex. Creation then weighs the class's threading model against the caller's apartment, and
 * either makes the object on the spot or makes it in the host apartment and returns a proxy.
 */
#include "platform/com/activation.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/apartment.h"
#include "platform/com/bstr.h"
#include "platform/com/proxy.h"
#include "platform/com/registry.h"

namespace {

struct Builtin {
    CLSID clsid;
    std::string progid;
    IClassFactory* factory;
    std::string threading;
};

// can_unload_now is null for a module without that export; such a module stays loaded.
struct LoadedModule {
    void* handle;
    DllGetClassObjectFunction get_class_object;
    DllCanUnloadNowFunction can_unload_now;
};

struct State {
    std::mutex lock;
    std::vector<Builtin> builtins;
    std::map<std::string, LoadedModule> modules;  // by path
};

void free_unused_at_last_apartment() {
    CoFreeUnusedLibraries();
}

// The first call builds the State and installs the hook, once even when threads race. It is never
// deleted, so it outlasts static destructors.
State& state() {
    static State* s = [] {
        com_set_last_apartment_hook(free_unused_at_last_apartment);
        return new State;
    }();
    return *s;
}

// The lock is held across dlopen, so threads asking for one path at once share a single load. The
// mutex is not recursive: a module's initialisers must not call back into functions here that lock
// it.
HRESULT load_module(const std::string& path, DllGetClassObjectFunction& get) {
    State& s = state();
    std::lock_guard guard(s.lock);
    auto found = s.modules.find(path);
    if (found != s.modules.end()) {
        get = found->second.get_class_object;
        return S_OK;
    }
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return CO_E_DLLNOTFOUND;
    auto g = reinterpret_cast<DllGetClassObjectFunction>(dlsym(handle, "DllGetClassObject"));
    auto c = reinterpret_cast<DllCanUnloadNowFunction>(dlsym(handle, "DllCanUnloadNow"));
    if (!g) {
        dlclose(handle);
        return CO_E_ERRORINDLL;
    }
    s.modules.emplace(path, LoadedModule{handle, g, c});
    get = g;
    return S_OK;
}

struct ClassLocation {
    IClassFactory* builtin = nullptr;
    std::string module;
    std::string threading;
};

HRESULT locate(const CLSID& clsid, ClassLocation& where) {
    {
        State& s = state();
        std::lock_guard guard(s.lock);
        // In order of registration, so the first of two entries with one class id wins.
        for (const Builtin& b : s.builtins)
            if (b.clsid == clsid) {
                where.builtin = b.factory;
                where.threading = b.threading;
                return S_OK;
            }
    }
    Registry registry;
    HRESULT h = com_registry_read(registry);
    if (FAILED(h)) return h;
    std::string key = "CLSID\\" + guid_to_string(clsid) + "\\InprocServer32";
    std::optional<std::string> path = registry.get(key);
    if (!path || path->empty()) return REGDB_E_CLASSNOTREG;
    where.module = *path;
    where.threading = registry.get(key, "ThreadingModel").value_or("");
    return S_OK;
}

HRESULT class_object(const ClassLocation& where, const CLSID& clsid, const IID& iid, void** out) {
    if (where.builtin) return where.builtin->QueryInterface(iid, out);
    DllGetClassObjectFunction get = nullptr;
    HRESULT h = load_module(where.module, get);
    if (FAILED(h)) return h;
    return get(&clsid, &iid, out);
}

}  // namespace

HRESULT CLSIDFromProgID(const char16_t* progid, CLSID* clsid) {
    if (!progid || !clsid) return E_INVALIDARG;
    std::string name = utf16_to_utf8(progid);
    // A ProgID names one key: a path separator would let it name another key of the registry.
    if (name.empty() || name.find('\\') != std::string::npos) return CO_E_CLASSSTRING;
    {
        State& s = state();
        std::lock_guard guard(s.lock);
        // Equal ignoring case means neither name sorts before the other; classes without a ProgID
        // are passed over.
        for (const Builtin& b : s.builtins)
            if (!b.progid.empty() && !CaseInsensitiveLess()(b.progid, name) &&
                !CaseInsensitiveLess()(name, b.progid)) {
                *clsid = b.clsid;
                return S_OK;
            }
    }
    Registry registry;
    HRESULT h = com_registry_read(registry);
    if (FAILED(h)) return h;
    std::optional<std::string> text = registry.get(name + "\\CLSID");
    if (!text || !guid_from_string(*text, *clsid)) return CO_E_CLASSSTRING;
    return S_OK;
}

HRESULT ProgIDFromCLSID(const CLSID& clsid, char16_t** progid) {
    if (!progid) return E_INVALIDARG;
    *progid = nullptr;
    Registry registry;
    HRESULT h = com_registry_read(registry);
    if (FAILED(h)) return h;
    std::optional<std::string> name = registry.get("CLSID\\" + guid_to_string(clsid) + "\\ProgID");
    if (!name) return REGDB_E_CLASSNOTREG;
    *progid = bstr_from_utf8(*name);
    return *progid ? S_OK : E_OUTOFMEMORY;
}

HRESULT CoGetClassObject(const CLSID& clsid, uint32_t, void*, const IID& iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    ClassLocation where;
    HRESULT h = locate(clsid, where);
    if (FAILED(h)) return h;
    return class_object(where, clsid, iid, out);
}

HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, uint32_t, const IID& iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    ClassLocation where;
    HRESULT h = locate(clsid, where);
    if (FAILED(h)) return h;
    auto create = [&](const IID& asked, void** made) -> HRESULT {
        ComPtr<IClassFactory> factory;
        HRESULT r = class_object(where, clsid, IClassFactory::iid, factory.out_void());
        if (FAILED(r)) return r;
        return factory->CreateInstance(outer, asked, made);
    };
    // Checked after the lookup, so an unknown class id reports REGDB_E_CLASSNOTREG even outside an
    // apartment.
    ApartmentPtr current = com_current_apartment();
    if (!current) return CO_E_NOTINITIALIZED;
    // A class without a threading model counts as Apartment: asked for from an STA it is made in
    // place, from the MTA in the host apartment. "Both" and "Free" are made in place from either.
    bool wants_sta = where.threading.empty() || where.threading == "Apartment";
    if (!wants_sta || com_is_sta(*current)) return create(iid, out);
    ApartmentPtr host = com_host_apartment();
    IUnknown* made = nullptr;
    h = com_apartment_call(host, [&] { return create(IID_IUnknown, reinterpret_cast<void**>(&made)); });
    if (FAILED(h)) return h;
    h = com_make_proxy(host, made, iid, out);
    // Gives up the creation reference in the host apartment, whether or not the proxy was made.
    com_release_in(host, made);
    return h;
}

void CoFreeUnusedLibraries() {
    State& s = state();
    std::vector<void*> unload;
    {
        std::lock_guard guard(s.lock);
        for (auto it = s.modules.begin(); it != s.modules.end();) {
            // Compares with S_OK exactly, because S_FALSE, the answer of a module in use, also
            // counts as success.
            if (it->second.can_unload_now && it->second.can_unload_now() == S_OK) {
                unload.push_back(it->second.handle);
                it = s.modules.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Outside the lock, since dlclose can run a module's destructors, which may need it.
    for (void* handle : unload) dlclose(handle);
}

// The factory pointer is stored without AddRef. A null threading is stored as "" and treated as
// Apartment, unlike an omitted one, which gives "Both".
void com_register_builtin_class(const CLSID& clsid, const char* progid, IClassFactory* factory,
                                const char* threading) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.builtins.push_back({clsid, progid ? progid : "", factory, threading ? threading : ""});
}
