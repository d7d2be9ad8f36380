/*
 * Serves a module's class factories and writes or removes its registration, driven by constant
 * tables. Activation looks a class up in the table and makes its factory under lock_ on first use;
 * factories_ runs parallel to classes_, so one index serves both. Registration and unregistration
 * each run as one callback passed to com_registry_update, handling the classes first and the type
 * library after them.
 */
#include "platform/com/server.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>

#include "platform/com/registry.h"

namespace {

std::string expand(std::string_view value, const std::string& module_path) {
    std::string out(value);
    const std::string_view token = "%MODULE%";
    // The search resumes after the inserted path, so a path that itself contains the token is not
    // expanded again. With path "/a/b.so", "%MODULE%,1" becomes "/a/b.so,1" and the search goes on
    // at offset 7.
    for (size_t at = out.find(token); at != std::string::npos; at = out.find(token, at + module_path.size()))
        out.replace(at, token.size(), module_path);
    return out;
}

std::string folder_of(const std::string& path) {
    size_t cut = path.rfind('/');
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

// The type library's own keys: its description, path and flags under TypeLib\{LIBID}\M.m, and
// each interface's key naming the library.
void write_typelib(Registry& r, const TypeLibDesc& lib, const std::string& module_path) {
    std::string libid = guid_to_string(lib.libid);
    std::string version = std::to_string(lib.major) + "." + std::to_string(lib.minor);
    std::string key = "TypeLib\\" + libid + "\\" + version;
    r.set(key, "", lib.help);
    r.set(key + "\\0\\linux64", "", module_path);
    r.set(key + "\\FLAGS", "", "0");
    r.set(key + "\\HELPDIR", "", folder_of(module_path));
    for (const TypeDesc& t : lib.types) {
        if (t.kind != TKIND_DISPATCH && t.kind != TKIND_INTERFACE) continue;
        std::string ikey = "Interface\\" + guid_to_string(t.guid);
        // Clearing the key first keeps values of an earlier registration from surviving beside the
        // new ones.
        r.remove_tree(ikey);
        r.set(ikey, "", t.name);
        r.set(ikey + "\\TypeLib", "", libid);
        r.set(ikey + "\\TypeLib", "Version", version);
    }
}

// Removes the library's whole LIBID key, so other versions registered under it go too.
void remove_typelib(Registry& r, const TypeLibDesc& lib) {
    r.remove_tree("TypeLib\\" + guid_to_string(lib.libid));
    for (const TypeDesc& t : lib.types)
        if (t.kind == TKIND_DISPATCH || t.kind == TKIND_INTERFACE)
            r.remove_tree("Interface\\" + guid_to_string(t.guid));
}

}  // namespace

// factories_ gets its full size here, with null slots, and is never resized. It is declared after
// module_, so the factories are destroyed before the module they were given.
ComServer::ComServer(std::span<const ComClassEntry> classes, const TypeLibDesc& typelib)
    : classes_(classes), typelib_(typelib), factories_(classes.size()) {}

ComServer::~ComServer() = default;

HRESULT ComServer::get_class_object(const CLSID& clsid, const IID& iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    for (size_t i = 0; i < classes_.size(); ++i) {
        const ComClassEntry& entry = classes_[i];
        if (!(entry.clsid == clsid)) continue;
        if (!entry.create) return CLASS_E_CLASSNOTAVAILABLE;
        // Held across both the check and the creation, so two threads asking at once share one
        // factory.
        std::lock_guard guard(lock_);
        if (!factories_[i]) {
            factories_[i] = std::make_unique<ClassFactory>(module_, entry.create, entry.factory);
        }
        return factories_[i]->QueryInterface(iid, out);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT ComServer::can_unload_now() const {
    return module_.lock_count() == 0 ? S_OK : S_FALSE;
}

HRESULT ComServer::register_server(const std::string& module_path) {
    return com_registry_update([&](Registry& r) {
        for (const ComClassEntry& entry : classes_) {
            const RegistryScript& script = entry.script;
            // Runs inside the loop, just before this class's own entries. An entry that an earlier
            // class wrote under this key would therefore be lost, which makes table order matter.
            if (!script.owned.empty()) r.remove_tree(script.owned[0]);
            for (const RegistryEntry& e : script.entries) {
                if (e.value)
                    r.set(e.key, e.name, expand(e.value, module_path));
                else
                    r.create_key(e.key);
            }
        }
        write_typelib(r, typelib_, module_path);
        return S_OK;
    });
}

HRESULT ComServer::unregister_server() {
    return com_registry_update([&](Registry& r) {
        for (const ComClassEntry& entry : classes_)
            for (const char* key : entry.script.owned) r.remove_tree(key);
        remove_typelib(r, typelib_);
        return S_OK;
    });
}

std::string com_module_path(const void* address) {
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fname) return {};
    char resolved[PATH_MAX];
    // realpath makes the path absolute and resolves symbolic links; if it fails, the name the
    // loader knows is used instead.
    return realpath(info.dli_fname, resolved) ? std::string(resolved) : std::string(info.dli_fname);
}
