// The module side of activation: a module's class table, its class factories and lock count, and
// the work of its four standard exports (DllGetClassObject, DllCanUnloadNow, DllRegisterServer,
// DllUnregisterServer). A module keeps one ComServer for its lifetime; its members are safe from
// any thread.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/com/dispatch.h"
#include "platform/com/object.h"

// One registry value a class's registration writes; value null makes an empty key. "%MODULE%"
// in a value stands for the module's full path.
struct RegistryEntry {
    const char* key;
    const char* name;
    const char* value;
};

// What registration of a class does: the first owned key (the class's key under CLSID) is removed
// whole and written fresh, then every entry is written; unregistration removes every owned key
// with everything in it.
struct RegistryScript {
    std::span<const RegistryEntry> entries;
    std::span<const char* const> owned;
    GUID clsid;
};

struct ComClassEntry {
    GUID clsid;
    const char* name;
    ComCreateFunction create;  // null: the class is registered but not available
    ClassFactory::Kind factory;
    RegistryScript script;
};

class ComServer {
  public:
    // classes and typelib are constant tables that outlive the server.
    ComServer(std::span<const ComClassEntry> classes, const TypeLibDesc& typelib);
    ~ComServer();

    ComModule& module() { return module_; }
    // The class factory of a class in the table (made on first request), asked for iid.
    // CLASS_E_CLASSNOTAVAILABLE for a class that is not in the table or has no implementation.
    HRESULT get_class_object(const CLSID& clsid, const IID& iid, void** out);
    // S_OK when no object or server lock of the module exists, else S_FALSE.
    HRESULT can_unload_now() const;
    // Writes every class's entries (in table order) and the type library's, with module_path for
    // "%MODULE%"; the first failure's HRESULT.
    HRESULT register_server(const std::string& module_path);
    // Removes what register_server wrote.
    HRESULT unregister_server();

  private:
    std::span<const ComClassEntry> classes_;
    const TypeLibDesc& typelib_;
    ComModule module_;
    std::mutex lock_;
    std::vector<std::unique_ptr<ClassFactory>> factories_;  // by table index, made on demand
};

// Marks a module's export (modules are built with hidden visibility and a version script).
#define COM_EXPORT extern "C" __attribute__((visibility("default")))

// The full path of the shared object that holds address (a function of the module).
std::string com_module_path(const void* address);
